#include "core/memory.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "core/batch_encoder.h"
#include "index/background_filer.h"
#include "store/background_checkpoint.h"
#include "util/clock.h"
#include "util/huge_heap.h"
#include "util/interrupt.h"

namespace quarnel_core {

using quarnel::err;
using quarnel::Result;
using quarnel::Status;
using quarnel::Unit;
using quarnel_hsh::encoder::Encoder;
using quarnel_hsh::encoder::EncoderConfig;
using quarnel_hsh::encoder::TaggedCode;
using quarnel_hsh::hsh_code::RangeError;
using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::background_filer::BackgroundFiler;
using quarnel_index::parallel_filer::ParallelFiler;
using quarnel_index::posting::PostingList;
using quarnel_index::word_filer::WordFiler;
using quarnel_store::StoreError;
using quarnel_store::WalRecord;
using quarnel_store::sqlite::BackgroundCheckpoint;
using quarnel_store::sqlite::SQLiteBackend;

namespace {

// SQLite's own allocation failures are reported as ours: those of its heap,
// and those of mapping its journal's index (the "-shm" file, mapped a piece
// at a time as the journal grows), which fail only when the address space
// runs out.
MemoryError store_error(const StoreError& e) {
  if (e.kind() == StoreError::Kind::Sqlite &&
      ((e.sqlite_code() & 0xff) == SQLITE_NOMEM || e.sqlite_code() == SQLITE_IOERR_NOMEM ||
       e.sqlite_code() == SQLITE_IOERR_SHMMAP)) {
    return MemoryError::no_memory();
  }
  return MemoryError::store(e);
}

// The top of the id range: never a document's id, only the counter's value
// once every id below it is used.
constexpr std::uint64_t kNoIdLeft = std::numeric_limits<std::uint64_t>::max();

// The id after `id`, or kNoIdLeft at the top of the range.
std::uint64_t successor(std::uint64_t id) { return id == kNoIdLeft ? id : id + 1; }

}  // namespace

Memory::Memory(MemoryConfig config, Encoder encoder, std::unique_ptr<SQLiteBackend> store)
    : config_(std::move(config)),
      encoder_(std::move(encoder)),
      store_(std::move(store)),
      working_memory_(config_.max_context),
      index_(std::make_unique<ArchiveIndex>()),
      words_(std::make_unique<quarnel_index::word_index::WordIndex>()) {}

Memory::~Memory() = default;

// ---- open ------------------------------------------------------------------

Result<std::unique_ptr<Memory>, MemoryError> Memory::open(std::string_view path,
                                                          Precision precision,
                                                          std::uint32_t pos_threshold,
                                                          std::uint64_t max_context) {
  return open(MemoryConfig{std::string(path), max_context, pos_threshold, precision});
}

Result<std::unique_ptr<Memory>, MemoryError> Memory::open(MemoryConfig config) {
  EncoderConfig encoder_config;
  encoder_config.pos_threshold = config.pos_threshold;
  auto encoder = Encoder::with_config(std::move(encoder_config));
  if (!encoder) return err(MemoryError::encode(std::move(encoder).error()));

  auto store = SQLiteBackend::open(config.path);
  if (!store) return err(store_error(store.error()));

  std::unique_ptr<Memory> m(
      new Memory(std::move(config), std::move(encoder).value(), std::move(store).value()));
  auto loaded = m->load_index();
  if (!loaded) return err(std::move(loaded).error());
  return m;
}

Status<MemoryError> Memory::load_index() {
  // One read transaction: the rows another connection adds meanwhile are
  // left to the first write, which looks for them (wal_tail).
  auto began = store_->begin_read();
  if (!began) return err(store_error(began.error()));
  struct EndRead {
    SQLiteBackend& store;
    ~EndRead() { (void)store.commit(); }
  } end_read{*store_};

  auto last_seq = store_->wal_last_seq();
  if (!last_seq) return err(store_error(last_seq.error()));
  if (config_.keep_words) {
    // A meta row that cannot be read or parsed is no claim: replay.
    auto meta = store_->get_meta(flushed_index::kMetaKey);
    std::optional<flushed_index::Record> record;
    if (meta && *meta) record = flushed_index::Record::parse(**meta);
    if (record) {
      auto loaded = load_flushed(*record, *last_seq);
      if (!loaded) return err(std::move(loaded).error());
      if (*loaded) return Unit{};
      reset_index();
    }
  }
  bool fits = true;
  return replay(0, *last_seq, std::nullopt, fits);
}

Result<bool, MemoryError> Memory::load_flushed(const flushed_index::Record& record,
                                               std::int64_t last_seq) {
  if (record.cover.seq > last_seq) return false;
  bool interrupted = false;
  Result<bool, quarnel_store::StoreError> loaded = false;
  try {
    loaded =
        flushed_index::load(*store_, record, *index_, *words_, lengths_, saved_words_, interrupted);
  } catch (const std::bad_alloc&) {
    return err(MemoryError::no_memory());
  }
  if (interrupted) return err(MemoryError::interrupted());
  if (!loaded || !*loaded) return false;
  next_doc_id_ = record.next_doc_id;
  cover_ = record.cover;
  bool fits = true;
  auto replayed = replay(record.cover.seq, last_seq, record.next_doc_id, fits);
  if (!replayed) return err(std::move(replayed).error());
  if (fits) loaded_through_ = record.cover.seq;
  return fits;
}

Status<MemoryError> Memory::replay(std::int64_t after_seq, std::int64_t last_seq,
                                   std::optional<std::uint64_t> fresh_from, bool& fits) {
  // A failing row fails the open, which discards what was filed before it.
  // Rows are read here and filed on a second thread, on a machine of four
  // cores or more with more threads beside it.
  quarnel_index::background_filer::ArchiveTarget target(*index_, filing_helpers());
  BackgroundFiler<std::uint32_t> filer(target);
  bool interrupted = false;
  std::size_t rows = 0;
  std::optional<std::uint64_t> first_filed;
  std::uint64_t last_doc = cover_ ? cover_->doc_id : 0;  // of the last row read
  Status<StoreError> scanned = Unit{};
  std::vector<std::uint32_t> codes;  // of the row being filed
  auto visit = [&](const WalRecord& r) {
    if (++rows % kInterruptRows == 0 && quarnel::interrupt_requested()) {
      interrupted = true;
      return false;
    }
    last_doc = r.doc_id;
    if (r.record_type == 2 || r.record_type == 3) return true;
    if (fresh_from) {
      // Ids in the words table are read in signed order from the first one.
      if (r.doc_id < *fresh_from || r.doc_id >= (std::uint64_t{1} << 63)) {
        fits = false;
        return false;
      }
      fresh_from = r.doc_id + 1;
    }
    if (!first_filed) first_filed = r.doc_id;
    quarnel_hsh::hsh_code::decode_seq_into(r.hsh_seq_bytes, codes);  // none when it does not decode
    filer.add(r.doc_id, codes);
    lengths_.add(r.doc_id, codes.size());
    // An id at the top of the range cannot be passed; it leaves the counter.
    if (r.doc_id + 1 > next_doc_id_) next_doc_id_ = r.doc_id + 1;
    return true;
  };
  try {
    scanned = after_seq == 0 ? store_->scan_wal(visit) : store_->scan_wal_after(after_seq, visit);
  } catch (const std::bad_alloc&) {
    (void)filer.finish();
    return err(MemoryError::no_memory());
  }
  const bool filed = filer.finish();
  if (!scanned) return err(store_error(scanned.error()));
  if (interrupted) return err(MemoryError::interrupted());
  if (!filed) return err(MemoryError::no_memory());
  if (!fits) return Unit{};
  seen_seq_ = last_seq;
  if (config_.keep_words) {
    if (after_seq == 0) {
      auto words = load_words(0);
      if (!words) return words;
    } else if (first_filed) {
      auto words = load_words(*first_filed);
      if (!words) return words;
    }
  }
  cover_ = flushed_index::CoverPoint{last_seq, last_doc};
  if (!provable()) cover_.reset();
  return Unit{};
}

void Memory::reset_index() {
  index_ = std::make_unique<ArchiveIndex>();
  words_ = std::make_unique<quarnel_index::word_index::WordIndex>();
  lengths_ = quarnel_index::doc_lengths::DocLengths();
  next_doc_id_ = 1;
  cover_.reset();
  loaded_through_.reset();
  saved_words_ = flushed_index::SavedWords{};
}

bool Memory::provable() const {
  return cover_ && config_.keep_words && index_->ids_ascending() && words_->ids_ascending() &&
         lengths_.ordered();
}

// ---- insert ----------------------------------------------------------------

Result<std::uint64_t, MemoryError> Memory::insert(std::string_view text) {
  std::vector<std::uint64_t> ids;
  auto done = insert_batch(std::span<const std::string_view>(&text, 1), ids);
  if (!done) return err(std::move(done).error());
  return ids.front();
}

Status<MemoryError> Memory::insert_batch(std::span<const std::string_view> texts,
                                         std::vector<std::uint64_t>& ids,
                                         const CommitObserver& on_committed, const Pause* pause) {
  const std::size_t ids_before = ids.size();
  // False when the observer asks the batch to end here.
  auto report = [&] { return !on_committed || on_committed(ids.size() - ids_before); };
  // Room for the batch's texts (the table grows at least twofold).
  doc_texts_.reserve(doc_texts_.size() + texts.size());
  // Where the token store will fill is known ahead, so that a transaction
  // can end with the flush of the last flush point it holds.
  BatchEncoder batch(encoder_, texts, token_store_.len(), lengths_.size(), config_.keep_words);
  // The encoding thread's last job (filing words) ends before the batch does.
  struct WaitJob {
    BatchEncoder& b;
    ~WaitJob() { b.wait_job(); }
  } wait_job{batch};
  InsertTransaction tx(*store_, batch, config_.keep_words, seen_seq_);
  Inserting in{texts, batch, ids, tx, pause};
  // A large batch's commits leave copying the journal back into the
  // database to a thread of its own (background_checkpoint.h), and its
  // documents are filed in their drawers by several threads
  // (parallel_filer.h).
  const bool large = texts.size() >= BatchEncoder::kBackgroundTexts;
  std::optional<BackgroundCheckpoint> checkpoints;
  if (large) checkpoints.emplace(*store_);
  // Its transactions keep the pages they change in memory until they
  // commit (sqlite_backend.h); best effort, both ways.
  struct WideCache {
    SQLiteBackend* store = nullptr;
    ~WideCache() {
      if (store != nullptr) (void)store->set_cache_kib(SQLiteBackend::kCacheKib);
    }
  } wide_cache;
  if (large && store_->set_cache_kib(SQLiteBackend::kWideCacheKib)) wide_cache.store = &*store_;
  // The words are filed in a heap after those of the filing threads.
  words_heap_ = quarnel::huge_heap::thread_heap() + 1 + ParallelFiler::kMostHelpers;
  std::optional<ParallelFiler> filer;
  if (const unsigned helpers = filing_helpers(); large && helpers > 0) {
    // Without a helper, filed here one document after another.
    filer.emplace(*index_, helpers);
    if (filer->helpers() > 0) in.filer = &*filer;
  }
  // The words' helpers take the heaps after the words' own.
  std::optional<WordFiler> word_filer;
  struct ForgetWordFiler {
    BatchEncoder& batch;
    WordFiler*& filer;
    ~ForgetWordFiler() {
      batch.wait_job();
      filer = nullptr;
    }
  };
  if (const unsigned helpers = word_helpers(); large && config_.keep_words && helpers > 0) {
    word_filer.emplace(*words_, helpers, words_heap_ + 1);
    if (word_filer->helpers() > 0) word_filer_ = &*word_filer;
  }
  const ForgetWordFiler forget_word_filer{batch, word_filer_};
  if (words_failed_at_ != kNone) cover_.reset();
  words_failed_at_ = kNone;

  for (std::size_t from = 0; batch.get(from) != nullptr;) {
    bool interrupted = false;
    auto written = write_pending(in, from, interrupted);
    if (!written) {
      (void)report();
      return err(std::move(written).error());
    }
    from += *written;
    batch.release_before(from);
    if (!report() || interrupted) {
      return err(words_failed(batch) ? MemoryError::no_memory() : MemoryError::interrupted());
    }
    if (pause != nullptr && batch.get(from) != nullptr && pause->wanted()) {
      // At rest: the words of the last transaction filed.
      batch.wait_job();
      pause->run();
    }
  }
  if (words_failed(batch) || batch.out_of_memory()) return err(MemoryError::no_memory());
  if (batch.error()) return err(MemoryError::encode(*batch.error()));
  return Unit{};
}

Result<std::size_t, MemoryError> Memory::write_pending(Inserting& in, std::size_t from,
                                                       bool& interrupted) {
  BatchEncoder& batch = in.batch;
  // Until the words of the transaction before are known to be filed,
  // nothing of this one may last: every way out below asks first (recover()
  // for the failed writes).
  if (next_doc_id_ == kNoIdLeft) {
    if (words_failed(batch)) return err(abandon(in, from, from));
    return err(MemoryError::index(kIdsExhausted));
  }
  auto began = in.tx.begin();
  if (!began) return err(recover(in, from, from, kNone, std::nullopt, std::move(began).error()));
  // Rows of another writer: this memory's index no longer holds every row.
  if (began->others_wrote) cover_.reset();
  std::uint64_t id = next_doc_id_;
  if (began->their_largest_id && *began->their_largest_id >= id)
    id = successor(*began->their_largest_id);
  if (id == kNoIdLeft) {
    if (words_failed(batch)) return err(abandon(in, from, from));
    in.tx.rollback();
    return err(MemoryError::index(kIdsExhausted));
  }

  // A transaction that holds a flush point ends with the last one it
  // holds: it stops at a flush point once its time is up, and does not
  // take the documents after the batch's last one.  So the flush that
  // follows its commit is the one due after its last document.
  const auto started = std::chrono::steady_clock::now();
  const std::size_t last_flush = batch.last_flush();
  std::size_t end = from;
  std::size_t flush_at = kNone;  // the last flush point written
  // Why the transaction ended before its time, when a text could not be
  // taken: it is reported once what came before is committed and filed.
  std::optional<MemoryError> stopped;
  // The documents after the last free id are left to the next call, which
  // refuses them.
  while (id != kNoIdLeft) {
    const bool holds_flush = flush_at != kNone;
    if (holds_flush && (last_flush == kNone || end > last_flush)) break;
    // The write lock is not held waiting for the encoder past the time, but
    // for the documents up to the next flush point of a transaction that
    // holds one.
    if (!holds_flush && !batch.wait_for(end, started + kChunkTime)) break;
    EncodedText* p = batch.get(end);
    if (p == nullptr) break;
    if (quarnel::interrupt_requested()) {
      interrupted = true;
      break;
    }
    // The text is copied before its rows are written: once they are
    // committed the document must be filed, and filing then allocates
    // little.  The ids of this transaction are new, so nothing is replaced.
    try {
      doc_texts_.try_emplace(id, in.texts[end]);
    } catch (const std::bad_alloc&) {
      stopped = MemoryError::no_memory();
      break;
    }
    p->id = id;
    id = successor(id);
    if (auto failed = in.tx.write(end)) {
      return err(recover(in, from, end, flush_at, failed->step, std::move(failed->error)));
    }
    if (p->flush) flush_at = end;
    ++end;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if ((flush_at == kNone || p->flush) && elapsed >= kChunkTime) break;
    // Calls waiting to read the memory need not wait for the next flush
    // point: the flush runs at the last one held, the documents after it
    // are filed after it.
    if (elapsed >= kChunkTime / 5 && in.pause != nullptr && in.pause->wanted()) break;
  }

  if (words_failed(batch)) return err(abandon(in, from, end));
  const InsertTransaction::Durable durable = in.tx.make_durable(from, end, false);
  // Rows written again take other seqs than the ones the texts carry.
  if (durable.rewritten) cover_.reset();
  if (from + durable.texts < end) {
    // The texts before the first not durable are on disk; that one counts
    // as the one whose write-ahead row failed, and the others as not reached.
    // (The transaction was open, so the commit is what failed.)
    return err(keep_until(in, from, from + durable.texts, end,
                          store_error(durable.commit_error.value_or(
                              StoreError::sqlite(0, "the transaction ended before its commit")))));
  }
  for (std::size_t k = from; k < end; ++k) in.ids.push_back(batch.get(k)->id);
  // A transaction cut short (by an encoding failure, say) may hold
  // documents after its last flush point; the flush runs when that one is
  // filed.
  auto flushed = file(in, from, end, flush_at);
  if (!flushed) return err(std::move(flushed).error());
  if (stopped) return err(std::move(*stopped));
  return end - from;
}

MemoryError Memory::recover(Inserting& in, std::size_t from, std::size_t at, std::size_t flush_at,
                            std::optional<InsertTransaction::Step> step, StoreError error) {
  // What stays on disk and what stays filed part ways here.
  cover_.reset();
  if (words_failed(in.batch)) return abandon(in, from, !step ? from : at + 1);
  if (!step) {
    in.tx.rollback();
    in.batch.get(at)->id = next_doc_id_;
    (void)file(in, at, at + 1, kNone);
    return store_error(error);
  }
  // Only the failed statement was undone, or the whole transaction.
  const bool keep_wal_row = *step == InsertTransaction::Step::DocRow;
  const std::size_t stop = from + in.tx.make_durable(from, at, keep_wal_row).texts;
  // The flush due after the last committed flush point runs when that
  // document is filed; should it fail as well, the failing row is still what
  // the caller hears of, since the documents after the flush point are on
  // disk.
  if (stop == at) return keep_until(in, from, at, at + 1, store_error(error), flush_at);
  return keep_until(in, from, stop, at + 1, store_error(error));
}

MemoryError Memory::keep_until(Inserting& in, std::size_t from, std::size_t stop, std::size_t end,
                               MemoryError error, std::size_t flush_at) {
  cover_.reset();
  for (std::size_t k = from; k < stop; ++k) in.ids.push_back(in.batch.get(k)->id);
  // Texts after the failing one were never stored: not filed, their ids free.
  for (std::size_t k = stop + 1; k < end; ++k) doc_texts_.erase(in.batch.get(k)->id);
  if (flush_at == kNone || flush_at >= stop) {
    flush_at = kNone;
    for (std::size_t k = stop; k-- > from;) {
      if (in.batch.get(k)->flush) {
        flush_at = k;
        break;
      }
    }
  }
  // Without a durable copy the failing document still stays filed here: its
  // id is used, as after any failed write-ahead row.
  (void)file(in, from, stop + 1, flush_at);
  return error;
}

unsigned Memory::filing_helpers() {
  // Filing waits on memory more than it computes: a few threads give most
  // of what the drawers' shares allow (the largest holds a quarter of the
  // codes), and on a small machine the encoding threads need the cores.
  return std::min(3u, std::thread::hardware_concurrency() / 4);
}

template <class Fail>
void Memory::file_run(Inserting& in, std::size_t from, std::size_t end, Fail& fail) {
  BatchEncoder& batch = in.batch;
  // The document is stored but not wholly filed in this memory; the next
  // open files it from the write-ahead row.
  const auto not_filed = [&](std::size_t k) {
    cover_.reset();
    fail(k, MemoryError::no_memory());
  };
  // With a filer, the documents' drawers are filed together once the rest
  // of each document is; alone, each document whole before the next.
  bool together = in.filer != nullptr && end - from > 1;
  if (together) {
    try {
      run_docs_.clear();
      run_texts_.clear();
      run_docs_.reserve(end - from);
      run_texts_.reserve(end - from);
      run_failed_.resize(end - from);
    } catch (const std::bad_alloc&) {
      together = false;
    }
  }
  for (std::size_t k = from; k < end; ++k) {
    const EncodedText& p = *batch.get(k);
    // The id is used whatever fails below.
    next_doc_id_ = successor(p.id);
    try {
      // Present already when the document was written in this transaction.
      doc_texts_.try_emplace(p.id, in.texts[k]);
      token_store_.push(p.codes);
      if (together) {
        run_docs_.push_back({p.id, p.codes});  // reserved: cannot throw
        run_texts_.push_back(k);
        continue;
      }
      index_->merge_from_hsh_seq(p.id, p.codes);
      lengths_.add(p.id, p.codes.size());
      if (cover_) cover_ = flushed_index::CoverPoint{p.seq, p.id};
    } catch (const std::bad_alloc&) {
      not_filed(k);
    }
  }
  if (!together) return;
  in.filer->file(run_docs_, std::span<std::uint8_t>(run_failed_).first(run_docs_.size()));
  for (std::size_t i = 0; i < run_docs_.size(); ++i) {
    const std::size_t k = run_texts_[i];
    if (run_failed_[i] != 0) {
      not_filed(k);
      continue;
    }
    try {
      const EncodedText& p = *batch.get(k);
      lengths_.add(p.id, p.codes.size());
      if (cover_) cover_ = flushed_index::CoverPoint{p.seq, p.id};
    } catch (const std::bad_alloc&) {
      not_filed(k);
    }
  }
}

Status<MemoryError> Memory::file(Inserting& in, std::size_t from, std::size_t end,
                                 std::size_t flush_at) {
  BatchEncoder& batch = in.batch;
  std::optional<MemoryError> failure;
  std::size_t failed_at = kNone;  // the document that failure belongs to
  // The first document's failure is the one reported.
  auto fail = [&](std::size_t k, MemoryError e) {
    if (failure && failed_at <= k) return;
    failure = std::move(e);
    failed_at = k;
  };
  // The words of the documents up to the flush are filed on an encoding
  // thread while the documents are filed here; the words of any after it
  // once the flush is written, which must not see them.
  const std::size_t words_end = flush_at == kNone ? end : flush_at + 1;
  post_words(batch, from, words_end, end - from);
  // In runs that end at the flush points.
  for (std::size_t run = from; run < end;) {
    std::size_t k = run;
    while (k + 1 < end && !batch.get(k)->flush) ++k;
    file_run(in, run, k + 1, fail);
    run = k + 1;
    if (!batch.get(k)->flush) continue;
    if (k == flush_at) {
      // The flush saves the word index with the rest: its words are filed
      // first (where memory ran out the cover is lost), while it writes the
      // drawer rows.
      auto flushed = merge(in.pause, &batch);
      if (!flushed) fail(k, std::move(flushed).error());
    } else {
      // A later flush of this transaction writes every row again, and no
      // other connection sees the file in between: only the token store
      // empties here.
      token_store_.drain();
    }
  }
  post_words(batch, words_end, end, 0);
  if (failure) {
    // Filing a document's words comes before its flush: memory running out
    // there is what the caller hears of.
    batch.wait_job();
    if (words_failed_at_ <= failed_at) failure = MemoryError::no_memory();
    return err(std::move(*failure));
  }
  return Unit{};
}

void Memory::file_words(void* memory) {
  auto& m = *static_cast<Memory*>(memory);
  // On an encoding thread, or on the caller's when there is none.
  const unsigned heap = quarnel::huge_heap::thread_heap();
  quarnel::huge_heap::set_thread_heap(m.words_heap_);
  // Without a filer of the batch's, one without helpers files them here.
  const std::size_t failed = m.word_filer_ != nullptr
                                 ? m.word_filer_->file(m.words_to_file_)
                                 : WordFiler(*m.words_, 0, 0).file(m.words_to_file_);
  if (failed < m.words_to_file_.size() && m.words_failed_at_ == kNone) {
    m.words_failed_at_ = m.words_from_ + failed;
  }
  quarnel::huge_heap::set_thread_heap(heap);
}

unsigned Memory::word_helpers() {
  // As filing_helpers(): a machine of four cores or more has room for them.
  return std::min(quarnel_index::word_filer::WordFiler::kMostHelpers,
                  std::thread::hardware_concurrency() / 4);
}

bool Memory::words_failed(BatchEncoder& batch) {
  batch.wait_job();
  if (words_failed_at_ != kNone) cover_.reset();
  return words_failed_at_ != kNone;
}

void Memory::post_words(BatchEncoder& batch, std::size_t from, std::size_t end, std::size_t room) {
  batch.wait_job();  // words_to_file_ is free
  words_to_file_.clear();
  if (!config_.keep_words || from >= end) return;
  try {
    // Room for every document of the transaction, once: the words after
    // its flush then take none.
    words_to_file_.reserve(std::max(room, end - from));
    words_from_ = from;
    for (std::size_t k = from; k < end; ++k) {
      const EncodedText& p = *batch.get(k);
      words_to_file_.push_back({p.id, p.words});
    }
  } catch (const std::bad_alloc&) {
    words_to_file_.clear();
    if (words_failed_at_ == kNone) words_failed_at_ = from;
    return;
  }
  batch.post(&Memory::file_words, this);
}

MemoryError Memory::abandon(Inserting& in, std::size_t from, std::size_t until) {
  cover_.reset();
  in.tx.rollback();
  for (std::size_t k = from; k < until; ++k) doc_texts_.erase(in.batch.get(k)->id);
  return MemoryError::no_memory();
}

// ---- flush -----------------------------------------------------------------

Status<MemoryError> Memory::merge(const MemoryPause* readers, BatchEncoder* words) {
  token_store_.drain();
  // From here the flush only reads the index: reading calls may run.  They
  // are waited for once the connection is free again (a snapshot among them
  // needs it).
  struct LetIn {
    const MemoryPause* readers = nullptr;
    ~LetIn() {
      if (readers != nullptr) readers->shut();
    }
  } let_in;
  std::lock_guard<std::mutex> store(store_mu_);
  // Readers read the word index too: they come in once its words are filed.
  const auto words_filed = [&] {
    if (words != nullptr) {
      (void)words_failed(*words);
      words = nullptr;
    }
    if (readers != nullptr && let_in.readers == nullptr && readers->wanted()) {
      readers->let_in();
      let_in.readers = readers;
    }
  };
  if (words == nullptr || words->job_done()) words_filed();
  bool any = false;
  for (std::uint8_t n = 0; n < ArchiveIndex::kDrawers && !any; ++n)
    any = !index_->drawer(n)->empty();
  if (!any) {
    words_filed();
    // Nothing to write; a claim left in the file (every row deleted by
    // hand since) no longer holds.
    auto meta = flushed_index::current_meta(*store_);
    if (!meta) return err(store_error(meta.error()));
    if (!meta->empty()) {
      auto deleted = store_->delete_meta(flushed_index::kMetaKey);
      if (!deleted) return err(store_error(deleted.error()));
    }
    return Unit{};
  }

  auto began = store_->begin();
  if (!began) return err(store_error(began.error()));
  // Known again only once this flush commits.  Another writer's flush since
  // the last one here may have rewritten the word lists' rows.
  flushed_index::SavedWords saved = std::move(saved_words_);
  saved_words_ = flushed_index::SavedWords{};
  // Words that fail to file take the proof away (words_failed()).
  bool save = provable();
  Status<StoreError> wrote = Unit{};
  if (save) {
    auto meta = flushed_index::current_meta(*store_);
    if (!meta) {
      wrote = err(std::move(meta).error());
    } else if (*meta != saved.meta) {
      saved = flushed_index::SavedWords{};
    }
  }
  // The claim of the last flush goes next: a flush that stops midway
  // leaves none, and one that cannot prove its index writes none.
  if (wrote) wrote = store_->delete_meta(flushed_index::kMetaKey);
  std::size_t written = 0;
  bool interrupted = false;
  flushed_index::RowChecks checks;
  if (wrote) {
    wrote = write_drawers(std::numeric_limits<std::size_t>::max(), written, &interrupted,
                          save ? &checks : nullptr);
  }
  words_filed();
  save = save && provable();
  if (wrote && !interrupted && save) {
    wrote = flushed_index::save(*store_, *index_, *words_, lengths_, *cover_, next_doc_id_,
                                std::move(checks), saved, true, interrupted);
  }
  if (interrupted) {
    // Nothing reads the drawer rows back, and the next flush writes them
    // all again: stopping changes none of them, without waiting for a sync.
    (void)store_->rollback();
    return err(MemoryError::interrupted());
  }
  if (!wrote) {
    // The rows before the failing one stay written.
    bool durable = false;
    if (store_->in_transaction()) {
      durable = store_->commit().ok();
      if (!durable) (void)store_->rollback();
    }
    if (!durable && written > 0 && store_->begin()) {
      std::size_t again = 0;
      if (!store_->delete_meta(flushed_index::kMetaKey) ||
          !write_drawers(written, again, nullptr) || !store_->commit()) {
        (void)store_->rollback();
      }
    }
    return err(store_error(wrote.error()));
  }
  auto committed = store_->commit();
  if (!committed) {
    (void)store_->rollback();
    return err(store_error(committed.error()));
  }
  if (save) saved_words_ = std::move(saved);
  return Unit{};
}

Status<StoreError> Memory::write_drawers(std::size_t count, std::size_t& written, bool* interrupted,
                                         flushed_index::RowChecks* checks) {
  written = 0;
  std::optional<StoreError> failure;
  index_->for_each_key([&](std::uint8_t drawer, std::uint16_t key, const PostingList& list) {
    if (written == count) return false;
    if (interrupted != nullptr && quarnel::interrupt_requested()) {
      *interrupted = true;
      return false;
    }
    drawer_buf_.clear();
    list.append_bytes(drawer_buf_);
    auto put = store_->put_drawer_entry(drawer, key, drawer_buf_);
    if (!put) {
      failure = std::move(put).error();
      return false;
    }
    if (checks != nullptr) checks->add_drawer_row(drawer, key, drawer_buf_);
    ++written;
    return true;
  });
  if (failure) return err(std::move(*failure));
  return Unit{};
}

// ---- inspection ------------------------------------------------------------

MemoryStats Memory::get_stats() const {
  MemoryStats s;
  s.precision = std::string(precision_name(config_.precision));
  s.doc_count = doc_texts_.size();
  s.next_doc_id = next_doc_id_;
  s.working_memory_capacity = working_memory_.capacity();
  s.working_memory_used = working_memory_.len();
  s.token_store_buffer_size = token_store_.len();
  return s;
}

Status<MemoryError> Memory::snapshot(std::string_view dst) {
  const std::thread::id me = std::this_thread::get_id();
  bool mine = false;
  {
    std::unique_lock<std::mutex> l(snapshot_mu_);
    if (snapshot_owner_ != me) {
      snapshot_cv_.wait(l, [&] { return !snapshot_owner_; });
      snapshot_owner_ = me;
      mine = true;
    }
  }
  struct Done {
    Memory& m;
    bool mine;
    ~Done() {
      if (!mine) return;
      {
        std::lock_guard<std::mutex> l(m.snapshot_mu_);
        m.snapshot_owner_.reset();
      }
      m.snapshot_cv_.notify_all();
    }
  } done_guard{*this, mine};
  // Not when this thread's own snapshot runs: the connection refuses it.
  std::unique_lock<std::mutex> store(store_mu_, std::defer_lock);
  if (mine) store.lock();
  auto done = store_->vacuum_into(dst);
  if (!done) {
    return err(done.error().interrupted() ? MemoryError::interrupted() : store_error(done.error()));
  }
  return Unit{};
}

Result<std::vector<QueryResult>, MemoryError> Memory::query(std::string_view text,
                                                            std::uint64_t top_k) {
  std::unique_ptr<QueryScratch> scratch;
  {
    std::lock_guard<std::mutex> l(scratch_mu_);
    if (!spare_scratch_.empty()) {
      scratch = std::move(spare_scratch_.back());
      spare_scratch_.pop_back();
    }
  }
  if (!scratch) scratch = std::make_unique<QueryScratch>();
  // Kept for the next query, unless there is no room to keep it.
  struct GiveBack {
    Memory& m;
    std::unique_ptr<QueryScratch>& s;
    ~GiveBack() {
      std::lock_guard<std::mutex> l(m.scratch_mu_);
      try {
        m.spare_scratch_.push_back(std::move(s));
      } catch (const std::bad_alloc&) {
      }
    }
  } give_back{*this, scratch};

  scratch->words.clear();
  auto codes = encoder_.encode_with_words(text, scratch->words);
  if (!codes) return err(MemoryError::encode(std::move(codes).error()));
  std::unique_lock<std::mutex> working(working_mu_, std::defer_lock);
  if (working_memory_.len() != 0) working.lock();
  auto hits = scratch->query.run(*index_, router_, working_memory_, doc_texts_, *words_, lengths_,
                                 *codes, scratch->words, top_k);
  if (scratch->query.interrupted()) return err(MemoryError::interrupted());
  return hits;
}

std::optional<std::string> Memory::decode(std::uint64_t doc_id) const {
  if (auto text = doc_text(doc_id)) return std::string(*text);
  return std::nullopt;
}

Result<std::vector<TaggedCode>, MemoryError> Memory::encode_detail(std::string_view text) const {
  auto detail = encoder_.encode_detail(text);
  if (!detail) return err(MemoryError::encode(std::move(detail).error()));
  return std::move(detail).value();
}

Result<DrawerStats, RangeError> Memory::drawer_stats(std::uint8_t feat) const {
  const auto* drawer = index_->drawer(feat);
  if (drawer == nullptr) return err(RangeError{quarnel_hsh::hsh_code::kFeatRangeMessage});
  DrawerStats s;
  s.feat = feat;
  s.keys.reserve(drawer->len());
  for (const auto& item : drawer->iter()) {
    s.keys.emplace_back(item.key, item.list.doc_freq(), item.list.byte_size());
    s.total_doc_refs += item.list.doc_freq();
  }
  s.key_count = s.keys.size();
  return s;
}

Result<std::vector<std::uint64_t>, RangeError> Memory::scan_bucket(std::uint8_t feat,
                                                                   std::uint8_t sim) const {
  const auto* drawer = index_->drawer(feat);
  if (drawer == nullptr) return err(RangeError{quarnel_hsh::hsh_code::kFeatRangeMessage});
  std::vector<std::uint64_t> ids;
  if (drawer->empty()) return ids;
  for (unsigned a = 0; a < 256; ++a) {
    const PostingList* list = drawer->get(static_cast<std::uint16_t>(unsigned{sim} << 8 | a));
    if (list == nullptr) continue;
    for (const auto& entry : list->entries()) ids.push_back(entry.doc_id());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace quarnel_core
