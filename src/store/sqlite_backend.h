// SQLiteBackend: a memory's database file, through one SQLite connection.
//
// The file holds an append-only write-ahead table (`wal`) from which every
// open rebuilds the index, one row per document (`docs`), an unused `meta`
// table, one table per feature drawer (`index_drawer_00` .. `_0F`) with
// the encoded posting lists, and the words of each document (`words`).
// Only `wal` and `words` are read back.
//
// Every operation takes the connection lock for its statement(s) and
// releases it before returning.  Values always travel as bound parameters;
// the sixteen drawer table names are the only text formatted into SQL.
// Without begin() every statement commits on its own (SQLite autocommit).
//
// Prepared statements are kept for the backend's life and reset after each
// use, so no statement stays active between operations.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_error.h"
#include "store/wal_record.h"
#include "util/result.h"

namespace quarnel_store::sqlite {

// Payload of StoreError::Kind::Io for a call into the backend made while its
// snapshot statement runs.
inline constexpr char kInUseBySnapshotText[] = "connection in use by a running snapshot";

// Set at every open before the schema: the page size of a new database (a
// file that has pages keeps its own).  A batch's rows and the saved index
// take fewer, larger pages than SQLite's default of 4096 bytes gives them:
// insert_batch ran 10-20% faster with these.
inline constexpr std::uint32_t kPageSize = 16384;
// The journal ("-wal") is copied back into the database once it holds this
// many bytes: SQLite's own 1000 pages at its default page size, whatever
// the file's page size.
inline constexpr std::int64_t kJournalBytes = 1000 * 4096;

// Run at every open, statement by statement; 748 bytes.
inline constexpr std::string_view kSchemaBatch =
    "PRAGMA journal_mode = WAL;\n"
    "             PRAGMA synchronous = FULL;\n"
    "             CREATE TABLE IF NOT EXISTS meta (\n"
    "                 key TEXT PRIMARY KEY,\n"
    "                 value TEXT\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS wal (\n"
    "                 seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                 record_type INTEGER NOT NULL,\n"
    "                 timestamp_ms INTEGER NOT NULL,\n"
    "                 doc_id INTEGER NOT NULL,\n"
    "                 hsh_seq_bytes BLOB NOT NULL,\n"
    "                 checksum INTEGER NOT NULL\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS docs (\n"
    "                 id INTEGER PRIMARY KEY,\n"
    "                 hsh_seq_bytes BLOB NOT NULL,\n"
    "                 created_at INTEGER NOT NULL\n"
    "             );\n"
    "            ";

inline constexpr std::size_t kDrawerTables = 16;

// "index_drawer_" and the drawer number as two upper-case hex digits.
// REQUIRES: drawer < 16.
std::string drawer_table_name(std::uint8_t drawer);

// The statement creating drawer table `drawer`.  REQUIRES: drawer < 16.
std::string drawer_table_sql(std::uint8_t drawer);

// The words of each document: `word_codes` holds the 32-bit word code of the
// word at every position, four bytes big-endian each, in text order.  Run
// at every open after the drawer tables.
inline constexpr std::string_view kWordsTableSql =
    "CREATE TABLE IF NOT EXISTS words (\n"
    "    doc_id INTEGER PRIMARY KEY,\n"
    "    word_codes BLOB NOT NULL\n"
    ")";

// The saved in-memory index, written by a flush beside the drawer tables:
// the bodies of the exact-word index's lists, in rows numbered in the
// order they were written, each holding pieces of lists (word_index.h); the settled
// words of its bitmaps, in rows keyed by place << 8 | part; and the rest
// of the index (each drawer's tracked fields, skip entries and bitmaps,
// the word index's, the document lengths), one row per part.  Run at
// every open after the words table.
inline constexpr std::string_view kIndexWordsTableSql =
    "CREATE TABLE IF NOT EXISTS index_words (\n"
    "    row_key INTEGER PRIMARY KEY,\n"
    "    body BLOB NOT NULL\n"
    ")";
inline constexpr std::string_view kIndexBitmapsTableSql =
    "CREATE TABLE IF NOT EXISTS index_bitmaps (\n"
    "    row_key INTEGER PRIMARY KEY,\n"
    "    words BLOB NOT NULL\n"
    ")";
inline constexpr std::string_view kIndexStateTableSql =
    "CREATE TABLE IF NOT EXISTS index_state (\n"
    "    part TEXT PRIMARY KEY,\n"
    "    state BLOB NOT NULL\n"
    ")";

class SQLiteBackend {
 public:
  // Opens (creating if needed) the database at `path`, passed to SQLite
  // unchanged (":memory:", "" and "file:" URIs keep their SQLite meaning),
  // and creates any missing table.  Tables created before a failure stay.
  static quarnel::Result<std::unique_ptr<SQLiteBackend>, StoreError> open(std::string_view path);

  // Finalises the kept statements and closes the connection; an open
  // transaction is rolled back by SQLite.
  ~SQLiteBackend();
  SQLiteBackend(const SQLiteBackend&) = delete;
  SQLiteBackend& operator=(const SQLiteBackend&) = delete;

  const std::string& path() const { return path_; }

  // Exclusive use of the connection while alive.  If it is destroyed by an
  // exception unwinding through its holder, the backend is poisoned: every
  // later lock() fails with StoreError::Io(kPoisonedLockText) and the
  // connection stays unusable.  The lock is not recursive.
  //
  // While the snapshot statement runs, its interrupt check may run host
  // code (a signal handler) with the lock held, and that code may let other
  // threads run.  A lock() then, from the handler or from such a thread,
  // fails at once with StoreError::Io(kInUseBySnapshotText): waiting would
  // wait for a holder that may itself be waiting for the caller.
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard();
    sqlite3* connection() const { return backend_->db_; }

   private:
    friend class SQLiteBackend;
    Guard(SQLiteBackend* b, std::unique_lock<std::mutex> l)
        : backend_(b), lock_(std::move(l)), exceptions_(std::uncaught_exceptions()) {}
    SQLiteBackend* backend_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  quarnel::Result<Guard, StoreError> lock();

  // Every `wal` row in `seq` order.  The first row whose record_type is not
  // an integer 0..255, whose timestamp_ms or doc_id is not an integer, or
  // whose hsh_seq_bytes is not a blob fails the whole read.
  quarnel::Result<std::vector<WalRecord>, StoreError> read_wal();
  // read_wal() one row at a time: calls `visit` with each record in seq
  // order, as it is read, until it returns false.  The record is valid only
  // during the call, and `visit` must not call the backend (its lock is
  // held).  On a failing row the rows before it have been visited.
  quarnel::Status<StoreError> scan_wal(const std::function<bool(const WalRecord&)>& visit);

  // What other writers have added to `wal` since a reader last looked.
  struct WalTail {
    std::int64_t last_seq = 0;  // largest seq of the rows; after_seq when there are none
    // largest integer doc_id among the rows, compared as unsigned 64-bit;
    // none when no row holds an integer doc_id
    std::optional<std::uint64_t> max_doc_id;
  };
  // The rows of `wal` whose seq is greater than `after_seq`.  Run inside a
  // write transaction, the answer holds until it commits.
  quarnel::Result<WalTail, StoreError> wal_tail(std::int64_t after_seq);
  // The largest seq of `wal`, 0 when it is empty; unlike wal_tail(0) it
  // reads no row, so opening a large file does not wait on it.
  quarnel::Result<std::int64_t, StoreError> wal_last_seq();

  // One `wal` row of type 1 with the CRC-32 of `bytes`; returns its seq.
  quarnel::Result<std::int64_t, StoreError> append_insert_record(std::uint64_t doc_id,
                                                                 std::uint64_t timestamp_ms,
                                                                 std::string_view bytes);
  // The same with the CRC-32 of `bytes` computed by the caller.
  quarnel::Result<std::int64_t, StoreError> append_insert_record(std::uint64_t doc_id,
                                                                 std::uint64_t timestamp_ms,
                                                                 std::string_view bytes,
                                                                 std::uint32_t checksum);
  // Inserts or replaces the `docs` row of `doc_id`.
  quarnel::Status<StoreError> put_document(std::uint64_t doc_id, std::string_view bytes,
                                           std::uint64_t created_at);
  // Inserts or replaces the `words` row of `doc_id`: `word_codes` is the
  // stored form, four big-endian bytes per word.
  quarnel::Status<StoreError> put_words(std::uint64_t doc_id, std::string_view word_codes);
  // Every `words` row in ascending doc_id, taken as unsigned: calls
  // `visit(doc_id, word_codes)` as rows are read, until it returns false;
  // the bytes are valid only during the call, and `visit` must not call the
  // backend.  A row whose doc_id is not an integer is passed over; a
  // word_codes value that is not a blob is given as empty bytes.
  quarnel::Status<StoreError> scan_words(
      const std::function<bool(std::uint64_t, std::string_view)>& visit);
  // Inserts or replaces the row of `key` in the table of `drawer` (0..15).
  quarnel::Status<StoreError> put_drawer_entry(std::uint8_t drawer, std::uint16_t key,
                                               std::string_view bytes);

  // ---- the saved index (read back only by an open that trusts it) ----
  // A row visitor: the row's integer key (or its text key) and blob, valid
  // only during the call; returns false to stop.  `visit` must not call the
  // backend.  A row whose key has another type is passed over; a value that
  // is not a blob is given as empty bytes.
  using RowVisitor = std::function<bool(std::int64_t key, std::string_view bytes)>;
  using NamedRowVisitor = std::function<bool(std::string_view name, std::string_view bytes)>;
  // The rows of the table of `drawer`, ascending by key.
  quarnel::Status<StoreError> scan_drawer(std::uint8_t drawer, const RowVisitor& visit);
  quarnel::Status<StoreError> put_word_list(std::uint64_t row_key, std::string_view bytes);
  // Deletes every `index_words` row.
  quarnel::Status<StoreError> clear_word_lists();
  quarnel::Status<StoreError> put_bitmap_row(std::uint64_t row_key, std::string_view bytes);
  quarnel::Status<StoreError> clear_bitmap_rows();
  // The `index_bitmaps` rows, ascending by key.
  quarnel::Status<StoreError> scan_bitmap_rows(const RowVisitor& visit);
  // The `index_words` rows, ascending by key.
  quarnel::Status<StoreError> scan_word_lists(const RowVisitor& visit);
  quarnel::Status<StoreError> put_index_state(std::string_view part, std::string_view bytes);
  // The `index_state` rows, ascending by part.
  quarnel::Status<StoreError> scan_index_state(const NamedRowVisitor& visit);
  // The `meta` row of `key`: its value when it is text, an empty optional
  // when there is no row or its value is not text.
  quarnel::Result<std::optional<std::string>, StoreError> get_meta(std::string_view key);
  quarnel::Status<StoreError> put_meta(std::string_view key, std::string_view value);
  quarnel::Status<StoreError> delete_meta(std::string_view key);
  // The `wal` row `seq`: its doc_id and the CRC-32 of its hsh_seq_bytes as
  // they are now; none when there is no such row, or its doc_id is not an
  // integer or its hsh_seq_bytes not a blob.
  struct WalRow {
    std::uint64_t doc_id;
    std::uint32_t bytes_crc;
  };
  quarnel::Result<std::optional<WalRow>, StoreError> wal_row_at(std::int64_t seq);
  // scan_wal() of the rows after `after_seq` only, each record with its seq.
  quarnel::Status<StoreError> scan_wal_after(std::int64_t after_seq,
                                             const std::function<bool(const WalRecord&)>& visit);
  // scan_words() of the rows whose doc_id is at least `first` (below 2^63).
  quarnel::Status<StoreError> scan_words_from(
      std::uint64_t first, const std::function<bool(std::uint64_t, std::string_view)>& visit);
  // Opens a read transaction (BEGIN): the reads until commit() see one
  // state of the file, whatever other connections write meanwhile.
  quarnel::Status<StoreError> begin_read();
  // Writes a complete copy of the committed database to the new file `dst`
  // (store/snapshot.h: under a temporary name first, a plain file path only,
  // never replacing a file with content).  Asks interrupt_requested() while
  // the copy runs: true ends it with SQLITE_INTERRUPT (see
  // StoreError::interrupted()) and removes the partial copy.
  quarnel::Status<StoreError> vacuum_into(std::string_view dst);

  // The most the connection's page cache holds, in KiB (SQLite's
  // cache_size).  A write larger than the cache spills the pages it has
  // changed into the journal before its commit, and changes many of them
  // again after, reading them back; a large batch therefore writes with a
  // wide cache, and sets it back after.  Narrowing it frees the pages
  // beyond at once (to the allocator, which keeps them for the program's
  // next blocks).
  static constexpr int kCacheKib = 2000;  // SQLite's own default
  static constexpr int kWideCacheKib = 64 * 1024;
  quarnel::Status<StoreError> set_cache_kib(int kib);

  // The pages of kJournalBytes in this file's page size: the journal's size
  // at which a commit copies it back (SQLite's autocheckpoint).
  int journal_pages() const { return journal_pages_; }

  // Groups the following writes into one transaction (BEGIN IMMEDIATE, so
  // the write lock is taken, or waited for, at once).
  quarnel::Status<StoreError> begin();
  quarnel::Status<StoreError> commit();
  // Rolls back the open transaction; does nothing when none is open (SQLite
  // may already have rolled it back after a failed statement).
  quarnel::Status<StoreError> rollback();
  // True while a transaction is open.  After a failed statement inside a
  // transaction, false means SQLite rolled the whole transaction back.
  bool in_transaction();

 private:
  enum StatementId : std::size_t {
    kWalInsert,
    kDocUpsert,
    kReplay,
    kWalTail,
    kWalLastSeq,
    kBegin,
    kCommit,
    kRollback,
    kWordsUpsert,
    kWordsScan,
    kWordsScanFrom,
    kReplayAfter,
    kWalRowAt,
    kWordListUpsert,
    kWordListScan,
    kWordListClear,
    kBitmapUpsert,
    kBitmapScan,
    kBitmapClear,
    kStateUpsert,
    kStateScan,
    kMetaGet,
    kMetaPut,
    kMetaDelete,
    kBeginRead,
    kDrawerScan0,                                   // followed by the other fifteen drawers
    kDrawerUpsert0 = kDrawerScan0 + kDrawerTables,  // followed by the other fifteen
    kStatementCount = kDrawerUpsert0 + kDrawerTables,
  };

  explicit SQLiteBackend(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

  int journal_pages_ = kJournalBytes / 4096;

  // The kept statement `id`, preparing it on first use.  REQUIRES: the lock.
  quarnel::Result<sqlite3_stmt*, StoreError> statement(StatementId id);
  // Runs a kept statement that returns no rows.
  quarnel::Status<StoreError> run(StatementId id);
  // A value bound to a statement's parameter.
  struct Param {
    enum class Kind { Integer, Text, Blob } kind;
    std::int64_t integer = 0;
    std::string_view bytes;  // of Text and Blob
    static Param of(std::int64_t v) { return {Kind::Integer, v, {}}; }
    static Param text(std::string_view v) { return {Kind::Text, 0, v}; }
    static Param blob(std::string_view v) { return {Kind::Blob, 0, v}; }
  };
  // Runs a kept statement that returns no rows, with `params` bound to ?1, ?2...
  quarnel::Status<StoreError> run_with(StatementId id, std::initializer_list<Param> params);
  // Steps a kept statement (with ?1 = `bound` when given) and hands each row's
  // column 0 and blob column 1 to `visit`.
  quarnel::Status<StoreError> scan_rows(StatementId id, std::optional<std::int64_t> bound,
                                        const RowVisitor* visit, const NamedRowVisitor* named);
  // The rows of a replay statement, checked as scan_wal() checks them.
  quarnel::Status<StoreError> visit_wal(sqlite3_stmt* s, bool with_seq,
                                        const std::function<bool(const WalRecord&)>& visit);
  // VACUUM INTO `file`, an empty file.
  quarnel::Status<StoreError> copy_into(const std::string& file);
  StoreError last_error(int rc) const;

  std::string path_;
  sqlite3* db_;
  std::mutex mu_;
  std::atomic<bool> snapshot_running_{false};                // set while holding mu_
  bool poisoned_ = false;                                    // guarded by mu_
  std::array<sqlite3_stmt*, kStatementCount> statements_{};  // guarded by mu_
};

}  // namespace quarnel_store::sqlite
