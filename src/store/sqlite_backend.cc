/*
 * Keeps one SQLite connection and offers typed reads and writes of the log table, the documents,
 * their word codes, the saved index and the metadata. Most operations take the same path: get the
 * guard, fetch a kept statement that is prepared on first use, bind, step, and reset it on
 * leaving. The guard serialises threads for one operation at a time, while a transaction belongs
 * to the connection, so calls made by several threads between begin() and commit() share it.
 * SQLite's failures come back as StoreError values. A snapshot goes another way: snapshot::write
 * deals with names and syncing and calls back here for the copy alone.
 */
#include "store/sqlite_backend.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/snapshot.h"
#include "util/crc32.h"
#include "util/interrupt.h"

namespace quarnel_store::sqlite {

using quarnel::err;
using quarnel::Result;
using quarnel::Status;
using quarnel::Unit;

namespace {

// Used twice: as SQLite's own busy timeout on the connection, and as the length of the retry
// period that open() gives its schema statements.
constexpr int kBusyTimeoutMs = 5000;

// visit_wal reads these columns by position, 0 to 3, so their order here and in kReplayAfterSql
// must stay the same.
constexpr char kReplaySql[] =
    "SELECT record_type, timestamp_ms, doc_id, hsh_seq_bytes FROM wal ORDER BY seq";
// seq is left out, so SQLite assigns it; append_insert_record reads the new rowid back after the
// step.
constexpr char kWalInsertSql[] =
    "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr char kDocUpsertSql[] =
    "INSERT OR REPLACE INTO docs (id, hsh_seq_bytes, created_at)\n"
    "             VALUES (?1, ?2, ?3)";
// doc_id is unsigned in the system and stored as its signed bit pattern:
// the negative values, when present, are the larger ones.
constexpr char kWalTailSql[] =
    "SELECT max(seq),"
    " max(CASE WHEN typeof(doc_id) = 'integer' AND doc_id >= 0 THEN doc_id END),"
    " max(CASE WHEN typeof(doc_id) = 'integer' AND doc_id < 0 THEN doc_id END)"
    " FROM wal WHERE seq > ?1";
// Answered from the end of the seq key, without reading the rows.
constexpr char kWalLastSeqSql[] = "SELECT max(seq) FROM wal";
// Not among the kept statements: copy_into prepares and finalizes it for each snapshot.
constexpr char kSnapshotSql[] = "VACUUM INTO ?1";
constexpr char kWordsUpsertSql[] =
    "INSERT OR REPLACE INTO words (doc_id, word_codes) VALUES (?1, ?2)";
constexpr char kWordsScanSql[] = "SELECT doc_id, word_codes FROM words ORDER BY doc_id";
constexpr char kWordsScanFromSql[] =
    "SELECT doc_id, word_codes FROM words WHERE doc_id >= ?1 ORDER BY doc_id";
// seq comes last, as column 4, so that the first four columns keep the positions they have in
// kReplaySql and visit_wal can serve both.
constexpr char kReplayAfterSql[] =
    "SELECT record_type, timestamp_ms, doc_id, hsh_seq_bytes, seq FROM wal WHERE seq > ?1 "
    "ORDER BY seq";
constexpr char kWalRowAtSql[] = "SELECT doc_id, hsh_seq_bytes FROM wal WHERE seq = ?1";
constexpr char kWordListUpsertSql[] =
    "INSERT OR REPLACE INTO index_words (row_key, body) VALUES (?1, ?2)";
constexpr char kWordListScanSql[] = "SELECT row_key, body FROM index_words ORDER BY row_key";
constexpr char kWordListClearSql[] = "DELETE FROM index_words";
constexpr char kBitmapUpsertSql[] =
    "INSERT OR REPLACE INTO index_bitmaps (row_key, words) VALUES (?1, ?2)";
constexpr char kBitmapScanSql[] = "SELECT row_key, words FROM index_bitmaps ORDER BY row_key";
constexpr char kBitmapClearSql[] = "DELETE FROM index_bitmaps";
constexpr char kStateUpsertSql[] =
    "INSERT OR REPLACE INTO index_state (part, state) VALUES (?1, ?2)";
constexpr char kStateScanSql[] = "SELECT part, state FROM index_state ORDER BY part";
constexpr char kMetaGetSql[] = "SELECT value FROM meta WHERE key = ?1";
constexpr char kMetaPutSql[] = "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)";
constexpr char kMetaDeleteSql[] = "DELETE FROM meta WHERE key = ?1";

// Resets a statement when the operation using it ends, so that it holds no
// lock and no reference to the caller's bound bytes afterwards.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* s) : s_(s) {}
  // sqlite3_reset alone keeps the bindings, and these may point at the caller's bytes
  // (SQLITE_STATIC), so both calls are needed. The methods declare this object after their Guard,
  // so it is destroyed first and the statement is reset while the mutex is still held.
  ~ResetOnExit() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* s_;
};

// Steps a schema statement of the open.  Turning a new file to write-ahead
// mode needs the file to itself, and SQLite answers SQLITE_BUSY at once
// rather than waiting when another connection is setting the same file up;
// such statements are tried again until the busy timeout has passed.
int step_when_free(sqlite3_stmt* s, std::chrono::steady_clock::time_point deadline) {
  // The first step is made even when the deadline has already passed; only the repeats depend on
  // the time left.
  int rc = sqlite3_step(s);
  // The mask drops the extended part of the code, which open() has switched on:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  while ((rc & 0xFF) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
    sqlite3_reset(s);
    sqlite3_sleep(2);
    rc = sqlite3_step(s);
  }
  return rc;
}

// Code 0 is SQLITE_OK, which no failed SQLite call returns, so it marks a value refused by this
// code and not by the library.
StoreError conversion_error(std::string what) { return StoreError::sqlite(0, std::move(what)); }

// Rejects text SQLite would cut at an embedded NUL.
bool has_nul(std::string_view s, std::string_view what, StoreError* out) {
  // Writes to `out` only when a NUL is found, so callers may pass a placeholder and use it only on
  // true. The position counts bytes from 0: "ab\0c" is reported at 2.
  const std::size_t at = s.find('\0');
  if (at == std::string_view::npos) return false;
  *out = conversion_error(std::string(what) + " contains a NUL byte at position " +
                          std::to_string(at));
  return true;
}

// A 64-bit unsigned value that must fit SQLite's signed integers.
Result<std::int64_t, StoreError> as_sql_integer(std::uint64_t v, const char* what) {
  // 9223372036854775807 passes and 9223372036854775808 is refused. Document ids do not go through
  // here when they are written: they are cast, so that the whole unsigned range can be stored.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return err(conversion_error(std::string(what) + " " + std::to_string(v) +
                                " does not fit a 64-bit signed integer"));
  }
  return static_cast<std::int64_t>(v);
}

// The default stands for SQLITE_NULL, the one column type not listed.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

StoreError column_type_error(int col, const char* name, const char* want, int got) {
  return conversion_error("wal column " + std::to_string(col) + " (" + name + "): expected " +
                          want + ", found " + type_name(got));
}

}  // namespace

// Drawer 10 gives "index_drawer_0A". SQL cannot bind a table name, so this text is joined into the
// statements; it holds nothing but the fixed prefix and two hex digits. Changing the format would
// make an existing file's drawer tables unreachable.
std::string drawer_table_name(std::uint8_t drawer) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "index_drawer_%02X", unsigned{drawer});
  return buf;
}

// IF NOT EXISTS lets open() run this on a new file and on one that already has the tables. An
// INTEGER PRIMARY KEY is SQLite's rowid itself, so a scan ordered by sim_abs follows the table
// without sorting.
std::string drawer_table_sql(std::uint8_t drawer) {
  return "CREATE TABLE IF NOT EXISTS " + drawer_table_name(drawer) +
         " (\n"
         "                        sim_abs INTEGER PRIMARY KEY,\n"
         "                        postings_bytes BLOB NOT NULL\n"
         "                    )";
}

// ---- connection and lock ---------------------------------------------------

SQLiteBackend::Guard::~Guard() {
  // Compares the exceptions in flight with the count kept in exceptions_, so leaving through a new
  // exception, such as one thrown by a visitor, poisons the backend, while returning an error does
  // not. The flag is set before lock_ releases the mutex, so the next lock() sees it. A moved-from
  // guard owns no lock and changes nothing.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) backend_->poisoned_ = true;
}

Result<SQLiteBackend::Guard, StoreError> SQLiteBackend::lock() {
  // Asked before the mutex is taken, because copy_into holds the mutex for the whole copy: a call
  // made meanwhile fails at once instead of waiting. A call that gets past this test just before
  // the flag is set waits for the mutex as usual.
  if (snapshot_running_.load()) return err(StoreError::io(kInUseBySnapshotText));
  std::unique_lock<std::mutex> l(mu_);
  if (poisoned_) return err(StoreError::io(kPoisonedLockText));
  return Guard(this, std::move(l));
}

// SQLite keeps the error of the latest call on the connection, so this must run under the lock and
// before another call, sqlite3_finalize included, can change it. `rc` matters only when there is
// no connection or no message.
StoreError SQLiteBackend::last_error(int rc) const {
  const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return StoreError::sqlite(code, msg != nullptr ? msg : sqlite3_errstr(rc));
}

Result<std::unique_ptr<SQLiteBackend>, StoreError> SQLiteBackend::open(std::string_view path) {
  StoreError nul = conversion_error("");
  if (has_nul(path, "path", &nul)) return err(std::move(nul));

  const std::string p(path);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI makes a path beginning with "file:" a URI. SQLITE_OPEN_NOMUTEX turns off
  // SQLite's own locking of the connection, so mu_ is what keeps two threads from using it at
  // once.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and it must be closed. The message is
    // read from that handle, so the error is built before the close. Closing a null handle does
    // nothing.
    StoreError e = db != nullptr
                       ? StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                       : StoreError::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close(db);
    return err(std::move(e));
  }
  // From here the backend owns the connection; returning an error destroys
  // it, which closes the connection.
  std::unique_ptr<SQLiteBackend> b(new SQLiteBackend(p, db));
  if ((rc = sqlite3_extended_result_codes(db, 1)) != SQLITE_OK) return err(b->last_error(rc));
  if ((rc = sqlite3_busy_timeout(db, kBusyTimeoutMs)) != SQLITE_OK) return err(b->last_error(rc));
  // One deadline serves the whole open: the time one statement spends retrying is taken from those
  // after it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);

  // Runs one statement under the lock: its error unless it is done, or
  // gave a row when `row` asks for its first column.
  const auto run_one = [&](std::string_view sql,
                           std::int64_t* row = nullptr) -> std::optional<StoreError> {
    // Locks for this statement alone. The mutex cannot be taken twice by one thread, so run_one
    // must not be called while a guard is held.
    auto g = b->lock();
    if (!g) return std::move(g).error();
    sqlite3_stmt* s = nullptr;
    int step = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (step != SQLITE_OK) return b->last_error(step);
    step = step_when_free(s, deadline);
    if (row != nullptr && step == SQLITE_ROW) *row = sqlite3_column_int64(s, 0);
    // Taken before sqlite3_finalize, after which the connection may no longer describe this step.
    // It is built on success too and then dropped.
    StoreError e = b->last_error(step);
    sqlite3_finalize(s);
    // With `row` given, success is a row, without it SQLITE_DONE; a statement that returns a row
    // nobody asked for therefore counts as failed.
    if (step == (row != nullptr ? SQLITE_ROW : SQLITE_DONE)) return std::nullopt;
    return e;
  };

  // Comes before the schema because SQLite fixes the page size when it first writes the file. An
  // existing file keeps the size it has, which is why the size is read back further down instead
  // of being taken as kPageSize.
  if (auto failed = run_one("PRAGMA page_size = " + std::to_string(kPageSize))) {
    return err(std::move(*failed));
  }
  {
    auto g = b->lock();
    if (!g) return err(std::move(g).error());
    const char* sql = kSchemaBatch.data();
    const char* const end = sql + kSchemaBatch.size();
    // Each pass prepares one statement and moves on to `tail`, the text after it. Preparing has to
    // wait until the statement before has run, since a later one may name a table that an earlier
    // one creates.
    while (sql < end) {
      sqlite3_stmt* s = nullptr;
      const char* tail = nullptr;
      rc = sqlite3_prepare_v2(db, sql, static_cast<int>(end - sql), &s, &tail);
      if (rc != SQLITE_OK) return err(b->last_error(rc));
      if (s == nullptr) break;           // only whitespace left
      rc = step_when_free(s, deadline);  // a pragma's result row is ignored
      StoreError e = b->last_error(rc);
      sqlite3_finalize(s);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err(std::move(e));
      sql = tail;
    }
  }
  for (std::uint8_t n = 0; n < kDrawerTables; ++n) {
    if (auto failed = run_one(drawer_table_sql(n))) return err(std::move(*failed));
  }
  for (std::string_view sql :
       {kWordsTableSql, kIndexWordsTableSql, kIndexBitmapsTableSql, kIndexStateTableSql}) {
    if (auto failed = run_one(sql)) return err(std::move(*failed));
  }
  // The journal's room, in this file's pages.
  std::int64_t page_size = 0;
  if (auto failed = run_one("PRAGMA page_size", &page_size)) return err(std::move(*failed));
  // Guards the division; without a usable size journal_pages_ keeps its initial value.
  if (page_size > 0) {
    // Pages larger than kJournalBytes would make the quotient 0, and SQLite takes 0 as switching
    // automatic checkpoints off, so at least 1 is used.
    b->journal_pages_ = static_cast<int>(std::max<std::int64_t>(1, kJournalBytes / page_size));
  }
  if ((rc = sqlite3_wal_autocheckpoint(db, b->journal_pages_)) != SQLITE_OK) {
    return err(b->last_error(rc));
  }
  return b;
}

// Finalizes the kept statements first, because sqlite3_close refuses with SQLITE_BUSY and leaves
// the connection open while any remain. No lock is taken: no other thread may still be using the
// backend.
SQLiteBackend::~SQLiteBackend() {
  for (sqlite3_stmt*& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  sqlite3_close(db_);
}

// Call with the guard held, since statements_ has no other protection. The backend owns the
// result: callers reset it but never finalize it. A failed preparation is not stored, so the next
// call tries again.
Result<sqlite3_stmt*, StoreError> SQLiteBackend::statement(StatementId id) {
  if (statements_[id] != nullptr) return statements_[id];
  // The text of each kept statement but the drawers', in StatementId order.
  struct Kept {
    StatementId id;
    std::string_view sql;
  };
  static constexpr Kept kKept[] = {
      {kWalInsert, kWalInsertSql},
      {kDocUpsert, kDocUpsertSql},
      {kReplay, kReplaySql},
      {kWalTail, kWalTailSql},
      {kWalLastSeq, kWalLastSeqSql},
      {kBegin, "BEGIN IMMEDIATE"},
      {kCommit, "COMMIT"},
      {kRollback, "ROLLBACK"},
      {kWordsUpsert, kWordsUpsertSql},
      {kWordsScan, kWordsScanSql},
      {kWordsScanFrom, kWordsScanFromSql},
      {kReplayAfter, kReplayAfterSql},
      {kWalRowAt, kWalRowAtSql},
      {kWordListUpsert, kWordListUpsertSql},
      {kWordListScan, kWordListScanSql},
      {kWordListClear, kWordListClearSql},
      {kBitmapUpsert, kBitmapUpsertSql},
      {kBitmapScan, kBitmapScanSql},
      {kBitmapClear, kBitmapClearSql},
      {kStateUpsert, kStateUpsertSql},
      {kStateScan, kStateScanSql},
      {kMetaGet, kMetaGetSql},
      {kMetaPut, kMetaPutSql},
      {kMetaDelete, kMetaDeleteSql},
      {kBeginRead, "BEGIN"},
  };
  // The table is indexed by id below, so a new statement needs its enumerator and its row at the
  // same place. This assertion catches a differing count, the next one a differing order.
  static_assert(std::size(kKept) == kDrawerScan0);
  static_assert([] {
    for (std::size_t i = 0; i < std::size(kKept); ++i) {
      if (kKept[i].id != i) return false;
    }
    return true;
  }());
  std::string sql;
  // Ids fall into three ranges: the table above, then one scan per drawer, then one upsert per
  // drawer. The table has 25 rows, so kDrawerScan0 is 25 and id 35 is the scan of drawer 10,
  // reading index_drawer_0A.
  if (id < kDrawerScan0) {
    sql = kKept[id].sql;
  } else if (id < kDrawerUpsert0) {
    sql = "SELECT sim_abs, postings_bytes FROM " +
          drawer_table_name(static_cast<std::uint8_t>(id - kDrawerScan0)) + " ORDER BY sim_abs";
  } else {
    sql = "INSERT OR REPLACE INTO " +
          drawer_table_name(static_cast<std::uint8_t>(id - kDrawerUpsert0)) +
          " (sim_abs, postings_bytes) VALUES (?1, ?2)";
  }
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return err(last_error(rc));
  statements_[id] = s;
  return s;
}

// ---- reading ---------------------------------------------------------------

Status<StoreError> SQLiteBackend::scan_wal(const std::function<bool(const WalRecord&)>& visit) {
  // The guard is held until the last row has been visited, so `visit` must not call a method of
  // this backend that locks: the same thread would wait for itself. This holds for the other scans
  // too.
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kReplay);
  if (!st) return err(std::move(st).error());
  ResetOnExit reset(*st);
  return visit_wal(*st, false, visit);
}

Status<StoreError> SQLiteBackend::scan_wal_after(
    std::int64_t after_seq, const std::function<bool(const WalRecord&)>& visit) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kReplayAfter);
  if (!st) return err(std::move(st).error());
  ResetOnExit reset(*st);
  const int rc = sqlite3_bind_int64(*st, 1, after_seq);
  if (rc != SQLITE_OK) return err(last_error(rc));
  // Rows with seq equal to after_seq are not visited, so passing the last seq seen continues a
  // scan without repeating a record.
  return visit_wal(*st, true, visit);
}

// The caller holds the lock, has bound the statement and resets it afterwards. A row with an
// unexpected type ends the scan with an error, by which time the rows before it have already been
// visited. One WalRecord is refilled for every row, so a visitor that keeps it must copy it, as
// read_wal does. Without `with_seq` the seq field is left untouched.
Status<StoreError> SQLiteBackend::visit_wal(sqlite3_stmt* s, bool with_seq,
                                            const std::function<bool(const WalRecord&)>& visit) {
  WalRecord r;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err(last_error(rc));

    // The type is asked before the value is read, because SQLite converts silently: the text "abc"
    // read as an integer would arrive as 0.
    int t = sqlite3_column_type(s, 0);
    if (t != SQLITE_INTEGER) return err(column_type_error(0, "record_type", "INTEGER", t));
    const std::int64_t type = sqlite3_column_int64(s, 0);
    // Checked before the cast to eight bits further down, which would turn 256 into 0.
    if (type < 0 || type > 255) {
      return err(conversion_error("wal column 0 (record_type): value " + std::to_string(type) +
                                  " out of range 0..255"));
    }
    t = sqlite3_column_type(s, 1);
    if (t != SQLITE_INTEGER) return err(column_type_error(1, "timestamp_ms", "INTEGER", t));
    r.timestamp_ms = sqlite3_column_int64(s, 1);
    t = sqlite3_column_type(s, 2);
    if (t != SQLITE_INTEGER) return err(column_type_error(2, "doc_id", "INTEGER", t));
    // Undoes the signed storage: a stored -1 is id 18446744073709551615.
    r.doc_id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
    t = sqlite3_column_type(s, 3);
    if (t != SQLITE_BLOB) return err(column_type_error(3, "hsh_seq_bytes", "BLOB", t));
    const void* blob = sqlite3_column_blob(s, 3);
    const int len = sqlite3_column_bytes(s, 3);
    if (blob != nullptr) {
      r.hsh_seq_bytes.assign(static_cast<const char*>(blob), static_cast<std::size_t>(len));
    } else {
      // SQLite returns a null pointer for an empty blob. As the record is reused, leaving this out
      // would hand on the bytes of the row before.
      r.hsh_seq_bytes.clear();
    }

    r.record_type = normalize_record_type(static_cast<std::uint8_t>(type));
    if (with_seq) r.seq = sqlite3_column_int64(s, 4);
    // Stopping early is a success to the caller, just like reaching the end.
    if (!visit(r)) break;
  }
  return Unit{};
}

// Holds the whole log in memory. On an error the records read so far are dropped and the error
// alone is returned.
Result<std::vector<WalRecord>, StoreError> SQLiteBackend::read_wal() {
  std::vector<WalRecord> out;
  auto scanned = scan_wal([&](const WalRecord& r) {
    out.push_back(r);
    return true;
  });
  if (!scanned) return err(std::move(scanned).error());
  return out;
}

// ---- writing ---------------------------------------------------------------

namespace {

// Binds without copying (SQLITE_STATIC), so `bytes` must stay valid until the statement is reset
// and its bindings cleared. Parameter numbers start at 1.
int bind_bytes(sqlite3_stmt* s, int i, std::string_view bytes) {
  // A null data pointer would bind NULL, not an empty blob.
  if (bytes.empty()) return sqlite3_bind_zeroblob(s, i, 0);
  return sqlite3_bind_blob64(s, i, bytes.data(), bytes.size(), SQLITE_STATIC);
}

}  // namespace

Result<SQLiteBackend::WalTail, StoreError> SQLiteBackend::wal_tail(std::int64_t after_seq) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kWalTail);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int rc = sqlite3_bind_int64(s, 1, after_seq);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_step(s);
  // An aggregate without GROUP BY gives exactly one row even when nothing matches, so anything
  // else here is an error.
  if (rc != SQLITE_ROW) return err(last_error(rc));
  WalTail tail;
  // With no row past after_seq the maximum is NULL, and the given position is returned unchanged.
  tail.last_seq = sqlite3_column_type(s, 0) == SQLITE_NULL ? after_seq : sqlite3_column_int64(s, 0);
  for (int col : {2, 1}) {  // negative ids first: as unsigned they are the larger
    if (sqlite3_column_type(s, col) != SQLITE_NULL) {
      // For stored ids 7, -3 and -1, column 1 holds 7 and column 2 holds -1, so the result is
      // 18446744073709551615. If both columns are NULL, max_doc_id keeps its initial value.
      tail.max_doc_id = static_cast<std::uint64_t>(sqlite3_column_int64(s, col));
      break;
    }
  }
  return tail;
}

// An empty log gives 0, the same result as a log whose highest seq is 0.
Result<std::int64_t, StoreError> SQLiteBackend::wal_last_seq() {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kWalLastSeq);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) return err(last_error(rc));
  return sqlite3_column_type(s, 0) == SQLITE_NULL ? std::int64_t{0} : sqlite3_column_int64(s, 0);
}

Result<std::int64_t, StoreError> SQLiteBackend::append_insert_record(std::uint64_t doc_id,
                                                                     std::uint64_t timestamp_ms,
                                                                     std::string_view bytes) {
  // Computes the checksum over exactly the bytes being stored. The other overload stores the
  // caller's checksum without comparing it with them.
  return append_insert_record(doc_id, timestamp_ms, bytes, quarnel::crc32(bytes));
}

Result<std::int64_t, StoreError> SQLiteBackend::append_insert_record(std::uint64_t doc_id,
                                                                     std::uint64_t timestamp_ms,
                                                                     std::string_view bytes,
                                                                     std::uint32_t checksum) {
  auto ts = as_sql_integer(timestamp_ms, "timestamp_ms");
  if (!ts) return err(std::move(ts).error());
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kWalInsert);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int rc = sqlite3_bind_int64(s, 1, kRecordInsert);
  // The binds form a chain that stops at the first failure, so the error reported below belongs to
  // the bind that failed.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, *ts);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(doc_id));
  if (rc == SQLITE_OK) rc = bind_bytes(s, 4, bytes);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 5, checksum);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return err(last_error(rc));
  // The rowid is kept per connection, so it is read while the guard still keeps other inserts out.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

Status<StoreError> SQLiteBackend::put_document(std::uint64_t doc_id, std::string_view bytes,
                                               std::uint64_t created_at) {
  // Refused before the lock is taken and before anything is written, so a time that is too large
  // leaves the stored document as it was.
  auto at = as_sql_integer(created_at, "created_at");
  if (!at) return err(std::move(at).error());
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kDocUpsert);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int rc = sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(doc_id));
  if (rc == SQLITE_OK) rc = bind_bytes(s, 2, bytes);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, *at);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return err(last_error(rc));
  return Unit{};
}

Status<StoreError> SQLiteBackend::put_words(std::uint64_t doc_id, std::string_view word_codes) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kWordsUpsert);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int rc = sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(doc_id));
  if (rc == SQLITE_OK) rc = bind_bytes(s, 2, word_codes);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return err(last_error(rc));
  return Unit{};
}

// Visits in unsigned order: for ids 3, 9 and 2^63, SQLite returns 2^63 first, as a negative
// number, but the visitor gets 3, 9, 2^63. Rows whose id is not an integer are skipped, and a
// value that is not a blob is passed as empty bytes. If a step fails, the ids held back are not
// visited.
Status<StoreError> SQLiteBackend::scan_words(
    const std::function<bool(std::uint64_t, std::string_view)>& visit) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kWordsScan);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  // SQLite orders the ids as signed: the ids of 2^63 and above come first
  // and are handed on after the others.
  std::vector<std::pair<std::uint64_t, std::string>> high;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err(last_error(rc));
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) continue;
    const auto doc_id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    std::string_view bytes;
    if (sqlite3_column_type(s, 1) == SQLITE_BLOB) {
      const void* blob = sqlite3_column_blob(s, 1);
      const int len = sqlite3_column_bytes(s, 1);
      if (blob != nullptr)
        bytes = std::string_view(static_cast<const char*>(blob), static_cast<std::size_t>(len));
    }
    if (static_cast<std::int64_t>(doc_id) < 0) {
      // Copied because SQLite's pointer is good only until the next step, and these rows are
      // visited after the loop. Their bytes are all in memory by then.
      high.emplace_back(doc_id, std::string(bytes));
    } else if (!visit(doc_id, bytes)) {
      // Returns instead of breaking out, since the held-back ids would otherwise still be visited
      // after the visitor asked to stop.
      return Unit{};
    }
  }
  for (const auto& [doc_id, bytes] : high) {
    if (!visit(doc_id, bytes)) break;
  }
  return Unit{};
}

Status<StoreError> SQLiteBackend::put_drawer_entry(std::uint8_t drawer, std::uint16_t key,
                                                   std::string_view bytes) {
  // The statement id is the first of its range plus the drawer, so a larger number would fall
  // outside the range of the drawer upserts.
  if (drawer >= kDrawerTables) {
    return err(conversion_error("drawer " + std::to_string(drawer) + " out of range 0..15"));
  }
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(static_cast<StatementId>(kDrawerUpsert0 + drawer));
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int rc = sqlite3_bind_int64(s, 1, key);
  if (rc == SQLITE_OK) rc = bind_bytes(s, 2, bytes);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return err(last_error(rc));
  return Unit{};
}

// ---- the saved index ----------------------------------------------------------

Status<StoreError> SQLiteBackend::run_with(StatementId id, std::initializer_list<Param> params) {
  // Runs one statement that yields no rows; a row counts as a failure because only SQLITE_DONE is
  // accepted below. The parameters are bound by their place in the list, the first to ?1, and
  // their bytes must outlive the call.
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(id);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int i = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.kind) {
      case Param::Kind::Integer:
        rc = sqlite3_bind_int64(s, i, p.integer);
        break;
      // A null data pointer would bind NULL, not an empty text.
      case Param::Kind::Text:
        rc = sqlite3_bind_text64(s, i, p.bytes.empty() ? "" : p.bytes.data(), p.bytes.size(),
                                 SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Param::Kind::Blob:
        rc = bind_bytes(s, i, p.bytes);
        break;
    }
    if (rc != SQLITE_OK) return err(last_error(rc));
    ++i;
  }
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return err(last_error(rc));
  return Unit{};
}

// Exactly one of `visit` and `named` must be given: it decides whether the key in column 0 is an
// integer or text. Rows with another kind of key are skipped without an error, unlike in
// visit_wal. The views handed to the visitor are valid only during that visit. `bound` is for
// statements that have a ?1.
Status<StoreError> SQLiteBackend::scan_rows(StatementId id, std::optional<std::int64_t> bound,
                                            const RowVisitor* visit, const NamedRowVisitor* named) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(id);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  if (bound) {
    const int rc = sqlite3_bind_int64(s, 1, *bound);
    if (rc != SQLITE_OK) return err(last_error(rc));
  }
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return err(last_error(rc));
    if (sqlite3_column_type(s, 0) != (named != nullptr ? SQLITE_TEXT : SQLITE_INTEGER)) continue;
    std::string_view bytes;
    if (sqlite3_column_type(s, 1) == SQLITE_BLOB) {
      const void* blob = sqlite3_column_blob(s, 1);
      if (blob != nullptr) {
        bytes = std::string_view(static_cast<const char*>(blob),
                                 static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
      }
    }
    bool go;
    if (named != nullptr) {
      // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 bytes
      // this pointer refers to.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      const std::string_view name(text != nullptr ? text : "",
                                  static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      go = (*named)(name, bytes);
    } else {
      go = (*visit)(sqlite3_column_int64(s, 0), bytes);
    }
    if (!go) break;
  }
  return Unit{};
}

Status<StoreError> SQLiteBackend::scan_drawer(std::uint8_t drawer, const RowVisitor& visit) {
  // Checked before the cast, so that only ids of the drawer scans can result.
  if (drawer >= kDrawerTables) {
    return err(conversion_error("drawer " + std::to_string(drawer) + " out of range 0..15"));
  }
  return scan_rows(static_cast<StatementId>(kDrawerScan0 + drawer), std::nullopt, &visit, nullptr);
}

// Keys of 2^63 and above are refused, not stored as negative numbers, so the keys written here
// come back from scan_word_lists in unsigned order.
Status<StoreError> SQLiteBackend::put_word_list(std::uint64_t row_key, std::string_view bytes) {
  auto key = as_sql_integer(row_key, "row_key");
  if (!key) return err(std::move(key).error());
  return run_with(kWordListUpsert, {Param::of(*key), Param::blob(bytes)});
}

// Outside a transaction the deletion is committed at once. To replace all rows as a unit, put this
// and the following put_word_list calls between begin() and commit().
Status<StoreError> SQLiteBackend::clear_word_lists() { return run(kWordListClear); }

Status<StoreError> SQLiteBackend::put_bitmap_row(std::uint64_t row_key, std::string_view bytes) {
  auto key = as_sql_integer(row_key, "row_key");
  if (!key) return err(std::move(key).error());
  return run_with(kBitmapUpsert, {Param::of(*key), Param::blob(bytes)});
}

Status<StoreError> SQLiteBackend::clear_bitmap_rows() { return run(kBitmapClear); }

Status<StoreError> SQLiteBackend::scan_bitmap_rows(const RowVisitor& visit) {
  return scan_rows(kBitmapScan, std::nullopt, &visit, nullptr);
}

Status<StoreError> SQLiteBackend::scan_word_lists(const RowVisitor& visit) {
  return scan_rows(kWordListScan, std::nullopt, &visit, nullptr);
}

// The part name is the key of the row, and scan_index_state returns it as text, so a name with an
// embedded NUL is refused before anything is written.
Status<StoreError> SQLiteBackend::put_index_state(std::string_view part, std::string_view bytes) {
  StoreError nul = conversion_error("");
  if (has_nul(part, "part", &nul)) return err(std::move(nul));
  return run_with(kStateUpsert, {Param::text(part), Param::blob(bytes)});
}

Status<StoreError> SQLiteBackend::scan_index_state(const NamedRowVisitor& visit) {
  return scan_rows(kStateScan, std::nullopt, nullptr, &visit);
}

// A missing key and a value that is not text both give an empty optional; an empty string means
// that the key exists with empty text.
Result<std::optional<std::string>, StoreError> SQLiteBackend::get_meta(std::string_view key) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kMetaGet);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int rc = sqlite3_bind_text64(s, 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return err(last_error(rc));
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return std::optional<std::string>();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  return std::optional<std::string>(std::string(
      text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
}

Status<StoreError> SQLiteBackend::put_meta(std::string_view key, std::string_view value) {
  return run_with(kMetaPut, {Param::text(key), Param::text(value)});
}

Status<StoreError> SQLiteBackend::delete_meta(std::string_view key) {
  return run_with(kMetaDelete, {Param::text(key)});
}

// The checksum is computed from the stored bytes, not read from the checksum column, so it
// describes what the row holds now. A missing seq, or a row whose columns have other types, gives
// an empty optional and no error.
Result<std::optional<SQLiteBackend::WalRow>, StoreError> SQLiteBackend::wal_row_at(
    std::int64_t seq) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  auto st = statement(kWalRowAt);
  if (!st) return err(std::move(st).error());
  sqlite3_stmt* s = *st;
  ResetOnExit reset(s);
  int rc = sqlite3_bind_int64(s, 1, seq);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<WalRow>();
  if (rc != SQLITE_ROW) return err(last_error(rc));
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 1) != SQLITE_BLOB) {
    return std::optional<WalRow>();
  }
  const void* blob = sqlite3_column_blob(s, 1);
  const std::string_view bytes =
      blob != nullptr ? std::string_view(static_cast<const char*>(blob),
                                         static_cast<std::size_t>(sqlite3_column_bytes(s, 1)))
                      : std::string_view();
  return std::optional<WalRow>(
      WalRow{static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)), quarnel::crc32(bytes)});
}

// Covers ids from `first` up to 2^63 - 1. Ids above that are stored as negative numbers and do not
// meet doc_id >= ?1, and a `first` in that range is refused. The visitor is wrapped only to turn
// the signed key back into an id.
Status<StoreError> SQLiteBackend::scan_words_from(
    std::uint64_t first, const std::function<bool(std::uint64_t, std::string_view)>& visit) {
  auto bound = as_sql_integer(first, "doc_id");
  if (!bound) return err(std::move(bound).error());
  RowVisitor rows = [&](std::int64_t doc_id, std::string_view bytes) {
    return visit(static_cast<std::uint64_t>(doc_id), bytes);
  };
  return scan_rows(kWordsScanFrom, *bound, &rows, nullptr);
}

// A plain BEGIN takes no lock by itself; the first read fixes the state that later reads see. End
// it with commit() or rollback().
Status<StoreError> SQLiteBackend::begin_read() { return run(kBeginRead); }

namespace {

// How many SQLite virtual-machine steps pass between two interrupt checks:
// a few hundred microseconds of copying.
constexpr int kInterruptCheckSteps = 1000;

// A nonzero result makes SQLite abandon the running statement, so sqlite3_step in copy_into
// returns SQLITE_INTERRUPT.
int stop_when_interrupted(void*) { return quarnel::interrupt_requested() ? 1 : 0; }

// The interrupt check is asked by the snapshot statement only, and is
// removed when it ends.  `running` is set meanwhile (see lock()).
class InterruptibleStatement {
 public:
  // Must be created with the backend's mutex held, as the handler belongs to the connection and
  // would otherwise act on another thread's statement.
  InterruptibleStatement(sqlite3* db, std::atomic<bool>& running) : db_(db), running_(running) {
    running_.store(true);
    sqlite3_progress_handler(db_, kInterruptCheckSteps, &stop_when_interrupted, nullptr);
  }
  // A step count of 0 removes the handler. Being a destructor, it also runs when the copy fails,
  // so the flag cannot stay set and block later calls. copy_into still holds the mutex here, so a
  // call arriving now waits briefly instead of being refused.
  ~InterruptibleStatement() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    running_.store(false);
  }
  InterruptibleStatement(const InterruptibleStatement&) = delete;
  InterruptibleStatement& operator=(const InterruptibleStatement&) = delete;

 private:
  sqlite3* db_;
  std::atomic<bool>& running_;
};

}  // namespace

// Takes no lock itself: copy_into locks for the copy alone, so syncing the file and moving it into
// place do not hold up other users of the connection. The NUL check meets the precondition of
// snapshot::write.
Status<StoreError> SQLiteBackend::vacuum_into(std::string_view dst) {
  StoreError nul = conversion_error("");
  if (has_nul(dst, "snapshot path", &nul)) return err(std::move(nul));
  return snapshot::write(dst, [this](const std::string& file) { return copy_into(file); });
}

// `file` is the empty temporary file made by snapshot::write; VACUUM INTO accepts an existing file
// if it is empty. SQLite refuses VACUUM inside a transaction, so one started with begin() or
// begin_read() must have ended.
Status<StoreError> SQLiteBackend::copy_into(const std::string& file) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, kSnapshotSql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return err(last_error(rc));
  rc = sqlite3_bind_text64(s, 1, file.data(), file.size(), SQLITE_STATIC, SQLITE_UTF8);
  // A failed bind skips the copy but takes the same way out, so the statement is finalized in
  // either case. The inner scope ends the interrupt check and the running flag as soon as the step
  // returns.
  if (rc == SQLITE_OK) {
    InterruptibleStatement interruptible(db_, snapshot_running_);
    rc = sqlite3_step(s);
  }
  StoreError e = last_error(rc);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return err(std::move(e));
  return Unit{};
}

// ---- transactions ----------------------------------------------------------

Status<StoreError> SQLiteBackend::run(StatementId id) { return run_with(id, {}); }

Status<StoreError> SQLiteBackend::set_cache_kib(int kib) {
  auto g = lock();
  if (!g) return err(std::move(g).error());
  std::string sql = "PRAGMA cache_size = -";
  sql += std::to_string(kib);
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return Unit{};
}

// BEGIN IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at
// the first write. SQLite does not nest transactions: a second begin() before the end of the first
// fails.
Status<StoreError> SQLiteBackend::begin() { return run(kBegin); }

// A commit that fails because the database is busy leaves the transaction open, so the caller has
// to try again or call rollback().
Status<StoreError> SQLiteBackend::commit() { return run(kCommit); }

Status<StoreError> SQLiteBackend::rollback() {
  // SQLite ends a transaction by itself after some errors, such as a full disk, and ROLLBACK would
  // then fail for want of one. The check makes rollback() harmless after any failure.
  if (!in_transaction()) return Unit{};
  return run(kRollback);
}

// Locks mu_ directly because a bool has no room for the errors of lock(). It therefore answers on
// a poisoned backend too, and during a snapshot copy it waits instead of failing. SQLite has
// autocommit off exactly while a transaction is open.
bool SQLiteBackend::in_transaction() {
  std::lock_guard<std::mutex> l(mu_);
  return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace quarnel_store::sqlite
