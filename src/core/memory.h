// Memory: one database file and everything rebuilt from it.
//
// A memory owns its encoder, the archive index of sixteen feature drawers,
// the token store (the flush trigger), the working memory, the router, the
// texts of the documents inserted since it was opened, the exact-word index
// and the SQLite store.  Opening loads the index the last flush saved, when
// it checks out, and replays the write-ahead rows after it; else it replays
// every write-ahead row into the index, then files the `words` row of every
// document it filed (flushed_index.h).  Either way the index is the same.
//
// Writing.  A document's write-ahead row, its `docs` row and its `words`
// row are committed together; consecutive documents of one batch share a transaction, bounded
// by kChunkTime of writing, so another connection never waits long for the
// file.  A flush writes every drawer row in one transaction, right after the
// commit of the document that filled the token store.  When one transaction
// holds several such documents, only the last one's flush is written: the
// others would write rows that it writes again before any other connection
// could read them, so they only empty the token store.  Whatever fails, what stays persisted is
// what one commit per row would have left: the documents before a failing one, the failing
// document's write-ahead row when only its `docs` row failed, and the
// drawer rows of a flush written before the failing one.  When SQLite rolls
// a whole transaction back on an error, those rows are written again.
//
// Document ids.  Each transaction takes its first id from what the file
// holds: when write-ahead rows have appeared since this memory last looked
// (another memory writing the same file), ids continue after the largest
// of theirs.  So memories sharing a file hand out distinct ids, though
// neither files the other's documents until it is reopened.  The top of the
// range, 2^64 - 1, is never handed out: the replay cannot move its counter
// past that id, so a memory reopened on it would repeat it.  Once the ids
// below it are used up, inserts fail with kIdsExhausted and change nothing.
//
// Not thread-safe: callers serialise every call (the Python layer holds the
// interpreter lock and the object's borrow counter).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/batch_encoder.h"
#include "core/doc_texts.h"
#include "core/drawer_stats.h"
#include "core/flushed_index.h"
#include "core/insert_transaction.h"
#include "core/memory_error.h"
#include "core/memory_stats.h"
#include "core/precision.h"
#include "core/query.h"
#include "core/query_result.h"
#include "hsh/encoder.h"
#include "hsh/hsh_code.h"
#include "index/archive_index.h"
#include "index/doc_lengths.h"
#include "index/parallel_filer.h"
#include "index/token_store.h"
#include "index/word_filer.h"
#include "index/word_index.h"
#include "index/working_memory.h"
#include "router/router.h"
#include "store/sqlite_backend.h"
#include "util/result.h"

namespace quarnel_core {

// How a long change of a memory lets calls that read it run in between
// (Memory::insert_batch, Memory::merge): wanted() says whether any wait;
// run() lets them run and returns once they are done; let_in() lets them
// start, and shut() lets no more start and waits for those running.
struct MemoryPause {
  std::function<bool()> wanted;
  std::function<void()> run;
  std::function<void()> let_in;
  std::function<void()> shut;
};

struct MemoryConfig {
  std::string path;
  std::uint64_t max_context = 4096;
  std::uint32_t pos_threshold = 50;
  Precision precision = Precision::Light;
  // Whether the words of each document are kept: computed when encoding,
  // written as `words` rows, filed in the exact-word index and loaded at
  // open.  Only the benchmark that measures what they cost turns this off;
  // the Python module always keeps them.
  bool keep_words = true;
};

class Memory {
 public:
  // A transaction stops taking documents once it has been open this long
  // (at its next flush point, if it holds one).
  static constexpr std::chrono::milliseconds kChunkTime{250};

  // Opens or creates the database at `path` and builds the index of its
  // write-ahead rows (from the flushed index and the rows after it, or by
  // replaying them all): types 2 and 3 are skipped, every other row is filed
  // under its id and moves next_doc_id past it.  Fails with
  // MemoryError::Store when the file cannot be opened or a row cannot be
  // read; nothing stays open then.
  static quarnel::Result<std::unique_ptr<Memory>, MemoryError> open(std::string_view path,
                                                                    Precision precision,
                                                                    std::uint32_t pos_threshold,
                                                                    std::uint64_t max_context);

  // As above, with every setting taken from `config`, its path included.
  static quarnel::Result<std::unique_ptr<Memory>, MemoryError> open(MemoryConfig config);

  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory();

  // The text of the MemoryError::Index that an insert returns, changing
  // nothing, when no id below 2^64 - 1 is left.
  static constexpr char kIdsExhausted[] = "文档编号已用尽";

  // Inserts one text and returns its id.  Errors: MemoryError::Encode
  // (nothing changed), MemoryError::Index with kIdsExhausted (nothing
  // changed), MemoryError::Store from writing or from the flush that the
  // document triggers when the flush schedule says one is due
  // (index/flush_schedule.h).  A document whose rows failed is
  // still filed in this memory and keeps its id.
  quarnel::Result<std::uint64_t, MemoryError> insert(std::string_view text);

  // Inserts `texts` in order, appending each id to `ids` once its rows are
  // committed, and calling on_committed(number of texts committed so far)
  // after each commit.  Stops at the first failure, which it returns: every
  // text before the one it belongs to is inserted and durable, that text is
  // the first one not stored (still filed here when its id was used, as a
  // single insert's failure leaves it), and the texts after it are not
  // touched.  Ends the same way, with MemoryError::Interrupted, at the first
  // commit after interrupt_requested() says so or on_committed returns
  // false; MemoryError::NoMemory when a text cannot be encoded or copied
  // for want of memory.
  //
  // With `pause`, between two transactions, when pause.wanted() says so,
  // the memory is brought to rest (the committed documents filed, their
  // words too) and pause.run() is called: other threads may read and query
  // the memory while it runs, but not change it.  They are let in during
  // its flushes too (merge()).
  using CommitObserver = std::function<bool(std::size_t committed)>;
  using Pause = MemoryPause;
  quarnel::Status<MemoryError> insert_batch(std::span<const std::string_view> texts,
                                            std::vector<std::uint64_t>& ids,
                                            const CommitObserver& on_committed = {},
                                            const Pause* pause = nullptr);

  // The flush: empties the token store, then writes every posting list of
  // every drawer to the drawer tables in one transaction, with the saved
  // index and its claim when the index can be proven (flushed_index.h), or
  // else deleting any claim.
  //
  // With `readers`, once the token store is empty, calls waiting to read
  // the memory are let in while the rows are written (readers.let_in()),
  // and waited for at the end (readers.shut()): the flush only reads the
  // index.  A snapshot among them waits for the rows to be written.
  //
  // With `words`, the batch whose encoding thread may still be filing the
  // words of the documents flushed: the drawer rows are written meanwhile,
  // and the words waited for before the saved index (and the readers).
  quarnel::Status<MemoryError> merge(const struct MemoryPause* readers = nullptr,
                                     BatchEncoder* words = nullptr);

  // The ranked hits of `text`, encoded through the encoder's cache (so the
  // query fixes the codes of words it meets first), best first, at most
  // top_k: see Query.  Consults the working memory once per query code.
  // Errors: MemoryError::Encode, before anything is consulted.
  quarnel::Result<std::vector<QueryResult>, MemoryError> query(std::string_view text,
                                                               std::uint64_t top_k);

  // The text of document `doc_id` when it was inserted since the open.
  std::optional<std::string> decode(std::uint64_t doc_id) const;

  MemoryStats get_stats() const;

  // A complete copy of the database's committed content into the new file
  // `dst`.  Does not flush.
  quarnel::Status<MemoryError> snapshot(std::string_view dst);

  // Each word of `text` with its tag and code, as the encoder sees it
  // without its cache.  Views into `text`.
  quarnel::Result<std::vector<quarnel_hsh::encoder::TaggedCode>, MemoryError> encode_detail(
      std::string_view text) const;

  // Every key of drawer `feat` with its doc_freq and stored size.  Refuses a
  // feat above 15.
  quarnel::Result<DrawerStats, quarnel_hsh::hsh_code::RangeError> drawer_stats(
      std::uint8_t feat) const;

  // The distinct ids, ascending, of the documents filed under any key of
  // drawer `feat` whose sim is `sim`.  Refuses a feat above 15.
  quarnel::Result<std::vector<std::uint64_t>, quarnel_hsh::hsh_code::RangeError> scan_bucket(
      std::uint8_t feat, std::uint8_t sim) const;

  // What the query reads.
  const MemoryConfig& config() const { return config_; }
  const quarnel_hsh::encoder::Encoder& encoder() const { return encoder_; }
  const quarnel_index::archive_index::ArchiveIndex& index() const { return *index_; }
  const quarnel_index::word_index::WordIndex& words() const { return *words_; }
  const quarnel_index::doc_lengths::DocLengths& lengths() const { return lengths_; }
  const quarnel_router::Router& router() const { return router_; }
  quarnel_index::working_memory::WorkingMemory& working_memory() { return working_memory_; }
  // The text of a document inserted since the open.
  std::optional<std::string_view> doc_text(std::uint64_t id) const { return doc_texts_.find(id); }
  std::uint64_t next_doc_id() const { return next_doc_id_; }
  // The write-ahead row through which the open loaded the flushed index
  // (flushed_index.h); none when it replayed every row.
  std::optional<std::int64_t> loaded_through() const { return loaded_through_; }

 private:
  static constexpr std::size_t kNone = BatchEncoder::kNone;
  // Rows replayed between two questions whether to stop the open.
  static constexpr std::size_t kInterruptRows = 1024;

  Memory(MemoryConfig config, quarnel_hsh::encoder::Encoder encoder,
         std::unique_ptr<quarnel_store::sqlite::SQLiteBackend> store);

  // Opening: loads the flushed index when it checks out, else replays every
  // write-ahead row (all within one read transaction).
  quarnel::Status<MemoryError> load_index();
  // The flushed index described by `record`, then the rows after it.  False
  // when it does not check out or the rows after it are not all new ids in
  // ascending order; the index objects are then to be replaced.
  quarnel::Result<bool, MemoryError> load_flushed(const flushed_index::Record& record,
                                                  std::int64_t last_seq);
  // Replays the write-ahead rows after `after_seq` (every row when 0) and
  // files the words of the documents they file.  With `fresh_from`, every
  // filed id must be at least that and above the one before, or nothing is
  // decided: `fits` is set false and the caller starts over.
  quarnel::Status<MemoryError> replay(std::int64_t after_seq, std::int64_t last_seq,
                                      std::optional<std::uint64_t> fresh_from, bool& fits);
  // Files the `words` row of every document the replay filed whose id is at
  // least `first` (memory_words.cc).
  quarnel::Status<MemoryError> load_words(std::uint64_t first);
  // Empty index objects, replacing what a failed load left.
  void reset_index();
  // Whether the index may be saved for a fast open: it is exactly the
  // replay of the file's rows through cover_, and every part can be saved.
  bool provable() const;

  // A batch being inserted: its texts, their encodings, the ids handed back
  // so far, and the transaction writing them.
  struct Inserting {
    std::span<const std::string_view> texts;
    BatchEncoder& batch;
    std::vector<std::uint64_t>& ids;
    InsertTransaction& tx;
    const Pause* pause = nullptr;
    // Files the documents of a large batch on several threads.
    quarnel_index::parallel_filer::ParallelFiler* filer = nullptr;
  };

  // Writes the batch's texts from `from` on in one transaction, until
  // kChunkTime runs out (see the .cc), and files what it committed.  Returns the number
  // committed, or the error after filing what the failure leaves.
  quarnel::Result<std::size_t, MemoryError> write_pending(Inserting& in, std::size_t from,
                                                          bool& interrupted);
  // After a failure at text `at` (its `step`) in the transaction that
  // began at `from`: makes the surviving rows durable and files the texts,
  // with the flush of flush_at, the last flush point written before `at` (or
  // kNone); when the words of the transaction before failed, abandons this
  // one instead.  With no step, the transaction could not begin.
  MemoryError recover(Inserting& in, std::size_t from, std::size_t at, std::size_t flush_at,
                      std::optional<InsertTransaction::Step> step, quarnel_store::StoreError error);
  // After a failure that left texts [from, stop) durable and text `stop`
  // not: returns `error` once their ids are in `ids`, texts [from, stop]
  // are filed (stop in this memory only, its id used) with the flush of
  // flush_at (when below stop, else of the last flush point before stop),
  // and texts (stop, end) are forgotten, their ids free again.
  MemoryError keep_until(Inserting& in, std::size_t from, std::size_t stop, std::size_t end,
                         MemoryError error, std::size_t flush_at = kNone);
  // Files texts [from, end) in the index, the text map and the token
  // store.  The flush falling due at text flush_at runs right after
  // that document is filed; the flush points before it only empty the token
  // store.  Files every document even when the flush fails, and returns its
  // error then.
  quarnel::Status<MemoryError> file(Inserting& in, std::size_t from, std::size_t end,
                                    std::size_t flush_at);
  // Files texts [from, end), which hold no flush point but maybe the last,
  // calling fail(k, error) for each text k that could not be filed whole.
  template <class Fail>
  void file_run(Inserting& in, std::size_t from, std::size_t end, Fail& fail);
  // Threads beside the caller's that file a large batch's documents.
  static unsigned filing_helpers();

  // The words of the documents filed by file() are filed in the word index
  // on an encoding thread, while their documents are filed here and the
  // next transaction is being written (file_words).  Waits for them; true when filing them ran out
  // of memory, which ends the batch as it would have ended at that filing.
  bool words_failed(BatchEncoder& batch);
  // Undoes a transaction that began after such a failure: rolls it back and
  // forgets the texts from `from` on that it gave ids below `until`, so the
  // batch ends with MemoryError::NoMemory as it would have before it.
  MemoryError abandon(Inserting& in, std::size_t from, std::size_t until);
  // The job: files words_to_file_, noting where memory ran out.
  static void file_words(void* memory);
  // Threads that help file the words of a large batch, beside the one the
  // job runs on.
  static unsigned word_helpers();

  // Writes the drawer rows of the first `count` keys (all when SIZE_MAX),
  // adding each to `checks` when given.  With `interrupted`, asks
  // interrupt_requested() before each row and stops there, setting it,
  // when told to.
  quarnel::Status<quarnel_store::StoreError> write_drawers(
      std::size_t count, std::size_t& written, bool* interrupted,
      flushed_index::RowChecks* checks = nullptr);
  // Once the job posted before has run, posts the job that files the words
  // of batch texts [from, end), with room for at least `room` of them.
  // Memory running out here counts as running out filing the first.
  void post_words(BatchEncoder& batch, std::size_t from, std::size_t end, std::size_t room);

  MemoryConfig config_;
  quarnel_hsh::encoder::Encoder encoder_;
  quarnel_index::token_store::TokenStore token_store_;
  quarnel_router::Router router_;
  std::unique_ptr<quarnel_store::sqlite::SQLiteBackend> store_;
  quarnel_index::working_memory::WorkingMemory working_memory_;
  DocTexts doc_texts_;
  std::unique_ptr<quarnel_index::archive_index::ArchiveIndex> index_;
  // The words of every document filed with a words row, and the number of
  // codes filed under every id.
  std::unique_ptr<quarnel_index::word_index::WordIndex> words_;
  quarnel_index::doc_lengths::DocLengths lengths_;
  std::uint64_t next_doc_id_ = 1;
  // Largest wal.seq this memory has accounted for in next_doc_id_.
  std::int64_t seen_seq_ = 0;
  // While the index is exactly the replay of the write-ahead rows through
  // this point (flushed_index.h).  Lost for the memory's life at anything
  // that breaks it: another writer's rows, a document filed without its
  // rows or its rows without the document, a failed rewrite.
  std::optional<flushed_index::CoverPoint> cover_;
  std::optional<std::int64_t> loaded_through_;
  // The file's saved word lists, as far as this memory knows them.
  flushed_index::SavedWords saved_words_;

  // The documents whose words file_words files, from batch index
  // words_from_ on: id and the stored words (in the batch encoder's blocks,
  // not reused before the job has run); and the batch index of the first
  // it could not file for want of memory.
  std::vector<quarnel_index::word_filer::WordFiler::StoredDocument> words_to_file_;
  std::size_t words_from_ = 0;
  // Files them on several threads, during a large batch.
  quarnel_index::word_filer::WordFiler* word_filer_ = nullptr;
  // The run of documents file_run() hands to the filer, and their texts.
  std::vector<quarnel_index::parallel_filer::ParallelFiler::Document> run_docs_;
  std::vector<std::size_t> run_texts_;
  std::vector<std::uint8_t> run_failed_;
  std::size_t words_failed_at_ = kNone;
  unsigned words_heap_ = 0;  // the heap file_words() takes its blocks from
  std::string drawer_buf_;
  // Each query takes scratch space of its own from here, so that queries
  // may run on several threads at once.
  struct QueryScratch {
    std::vector<std::uint32_t> words;
    Query query;
  };
  std::mutex scratch_mu_;
  std::vector<std::unique_ptr<QueryScratch>> spare_scratch_;  // guarded by scratch_mu_
  // The working memory changes only when a lookup finds its code (none is
  // ever remembered), and then only under this lock.
  std::mutex working_mu_;
  // Snapshots may be asked for by several threads at once; they take the
  // connection one at a time.  One asked for on the thread whose snapshot
  // runs (by a signal handler that snapshot ran) does not wait for itself:
  // the connection refuses it.
  std::mutex snapshot_mu_;
  std::condition_variable snapshot_cv_;
  std::optional<std::thread::id> snapshot_owner_;  // guarded by snapshot_mu_
  // Held by a flush and by a snapshot: they take the connection in turn.
  std::mutex store_mu_;
};

}  // namespace quarnel_core
