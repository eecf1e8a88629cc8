/*
 * Exercises the SQLite backend against real database files in temporary directories. A typical
 * test opens a backend with `open_ok`, writes through it, then reads the file with `Peek`, whose
 * separate connection sees committed data only. `Peek` also plants rows the backend would not
 * write itself, so the read paths can be tried on odd storage types and ids. Unsigned 64-bit ids
 * pass through SQLite's signed integers, and a good part of the checks is about keeping their
 * value and order. The later tests cover the lock, the interrupt check, transactions, cache size
 * and waiting between connections. `Check` works through static state and a process-wide hook, so
 * just one may be alive at a time.
 */
#include "store/sqlite_backend.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/crc32.h"
#include "util/interrupt.h"
#include "util/temp_dir.h"

namespace quarnel_store::sqlite {
namespace {

namespace fs = std::filesystem;

using quarnel::TempDir;

// A plain connection for looking at (and tampering with) the file.
class Peek {
 public:
  // sqlite3_open creates a database when the path names none, so a Peek can also prepare a file
  // before the backend first opens it.
  explicit Peek(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~Peek() { sqlite3_close(db_); }

  // Runs the whole string, which may hold several statements. A failure becomes an exception,
  // which gtest reports as a failed test, so callers need no result check.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message belongs to SQLite's allocator, so it is copied before being freed and the copy
      // is what gets thrown.
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(m);
    }
  }

  // Rows with each value rendered as SQL: 12, 'text', x'00FF', NULL.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // The separator goes before each column but the first, giving `7|x'00'|1` with no trailing
        // bar.
        if (i) row += "|";
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER:
            row += std::to_string(sqlite3_column_int64(s, i));
            break;
          case SQLITE_TEXT:
            row += '\'';
            row += reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            row += '\'';
            break;
          case SQLITE_BLOB: {
            static const char* d = "0123456789ABCDEF";
            // SQLite returns a null pointer for a blob of length zero. The loop below then runs
            // zero times and the value is rendered as `x''`, which stays distinct from NULL.
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
            row += "x'";
            for (int k = 0; k < sqlite3_column_bytes(s, i); ++k) {
              // High half first, then low half: byte 0x12 gives '1' and '2'. The pointer is to
              // unsigned char, so 0xFF shifts to 15 and not to a negative index.
              row += d[p[k] >> 4];
              row += d[p[k] & 15];
            }
            row += "'";
            break;
          }
          case SQLITE_NULL:
            row += "NULL";
            break;
          // The only storage class left is a floating-point number. It is shown as a bare mark
          // because its decimal text would be awkward to compare exactly.
          default:
            row += "?";
            break;
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }

  // First row of the result, or an empty string when the query yields none. A count(*) query
  // yields one row even for an empty table, so there "0" is the answer for no rows.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// ASSERT_* cannot be used in a function that returns a value, so a failed open is recorded here
// and null is returned. The caller has to stop on null with its own ASSERT_TRUE before using the
// backend.
std::unique_ptr<SQLiteBackend> open_ok(const std::string& path) {
  auto b = SQLiteBackend::open(path);
  if (!b.ok()) ADD_FAILURE() << b.error().display();
  return b.ok() ? std::move(b).value() : nullptr;
}

// Takes ints so that values above 127, such as 0xFF, can be written in braces without a narrowing
// error. Zero bytes are kept, since the string carries its length; a C string literal would end at
// the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The statement as sqlite_master keeps it. SQLite stores the text from the table name onwards
// behind a plain CREATE TABLE, so the IF NOT EXISTS of `drawer_table_sql` is absent here while the
// inner line breaks and spaces stay.
std::string drawer_sql_stored(const char* name) {
  return std::string("CREATE TABLE ") + name +
         " (\n"
         "                        sim_abs INTEGER PRIMARY KEY,\n"
         "                        postings_bytes BLOB NOT NULL\n"
         "                    )";
}

// Compares the stored schema text character for character, whitespace included. Changing even the
// indentation of a CREATE TABLE in the backend makes new files differ from existing ones and fails
// here.
TEST(SQLiteBackend, NewFileGetsTheExactSchemaInWalMode) {
  EXPECT_EQ(kSchemaBatch.size(), 748u);
  EXPECT_TRUE(kSchemaBatch.ends_with(");\n            "));

  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path(), path);

  Peek peek(path);
  // The expected rows stand in the order of the query's ORDER BY name, which compares bytes. A new
  // table has to be inserted at its sorted place, not appended at the end.
  std::vector<std::string> want = {
      "'table'|'docs'|'CREATE TABLE docs (\n"
      "                 id INTEGER PRIMARY KEY,\n"
      "                 hsh_seq_bytes BLOB NOT NULL,\n"
      "                 created_at INTEGER NOT NULL\n"
      "             )'",
  };
  want.push_back(
      "'table'|'index_bitmaps'|'CREATE TABLE index_bitmaps (\n"
      "    row_key INTEGER PRIMARY KEY,\n"
      "    words BLOB NOT NULL\n"
      ")'");
  const char* hex = "0123456789ABCDEF";
  // Digits sort before capital letters in byte order, so counting from 0 to 15 already gives
  // index_drawer_00 to index_drawer_0F in the query's order.
  for (int n = 0; n < 16; ++n) {
    std::string name = std::string("index_drawer_0") + hex[n];
    want.push_back("'table'|'" + name + "'|'" + drawer_sql_stored(name.c_str()) + "'");
  }
  want.push_back(
      "'table'|'index_state'|'CREATE TABLE index_state (\n"
      "    part TEXT PRIMARY KEY,\n"
      "    state BLOB NOT NULL\n"
      ")'");
  want.push_back(
      "'table'|'index_words'|'CREATE TABLE index_words (\n"
      "    row_key INTEGER PRIMARY KEY,\n"
      "    body BLOB NOT NULL\n"
      ")'");
  want.push_back(
      "'table'|'meta'|'CREATE TABLE meta (\n"
      "                 key TEXT PRIMARY KEY,\n"
      "                 value TEXT\n"
      "             )'");
  // The backend does not create this one: SQLite adds it by itself because the `wal` table uses
  // AUTOINCREMENT.
  want.push_back("'table'|'sqlite_sequence'|'CREATE TABLE sqlite_sequence(name,seq)'");
  want.push_back(
      "'table'|'wal'|'CREATE TABLE wal (\n"
      "                 seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "                 record_type INTEGER NOT NULL,\n"
      "                 timestamp_ms INTEGER NOT NULL,\n"
      "                 doc_id INTEGER NOT NULL,\n"
      "                 hsh_seq_bytes BLOB NOT NULL,\n"
      "                 checksum INTEGER NOT NULL\n"
      "             )'");
  want.push_back(
      "'table'|'words'|'CREATE TABLE words (\n"
      "    doc_id INTEGER PRIMARY KEY,\n"
      "    word_codes BLOB NOT NULL\n"
      ")'");
  EXPECT_EQ(
      peek.rows("SELECT type, name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      want);
  // WAL mode is recorded in the database file, so this second connection reports it without having
  // set it.
  EXPECT_EQ(peek.one("PRAGMA journal_mode"), "'wal'");
  EXPECT_EQ(peek.one("PRAGMA page_size"), std::to_string(kPageSize));
  // The journal is copied back at the same size as with SQLite's pages.
  EXPECT_EQ(std::int64_t{b->journal_pages()} * kPageSize, kJournalBytes);
  for (const char* t : {"meta", "wal", "docs", "index_drawer_00", "index_drawer_0F", "words"}) {
    EXPECT_EQ(peek.one(std::string("SELECT count(*) FROM ") + t), "0") << t;
  }
}

// SQLite fixes the page size once a database has content, so opening an existing file must work
// with the pages it has. The case is run for a file already in WAL mode and for one with a
// rollback journal.
TEST(SQLiteBackend, AFileWithOtherPagesKeepsThemAndItsRows) {
  for (const char* journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    const std::string path = dir.file("m.db");
    {
      Peek peek(path);
      // Must come before the journal mode and the first table, because either of them writes the
      // file's first page and so settles the page size.
      peek.exec("PRAGMA page_size = 4096");
      peek.exec(std::string("PRAGMA journal_mode = ") + journal);
      peek.exec(
          "CREATE TABLE docs (id INTEGER PRIMARY KEY, hsh_seq_bytes BLOB NOT NULL, "
          "created_at INTEGER NOT NULL)");
      peek.exec("INSERT INTO docs VALUES (7, x'00000000', 1)");
    }
    auto b = open_ok(path);
    ASSERT_TRUE(b);
    // The journal limit is counted in pages of the file's own size: 1000 pages of 4096 bytes are
    // 4,096,000 bytes.
    EXPECT_EQ(b->journal_pages(), 1000);
    // Writing through the backend after the open shows that the old table is used as it stands;
    // row 8 must land beside row 7, which was there before.
    ASSERT_TRUE(b->put_document(8, bytes({0, 0, 0, 0}), 2).ok());
    Peek peek(path);
    EXPECT_EQ(peek.one("PRAGMA page_size"), "4096");
    EXPECT_EQ(peek.rows("SELECT id FROM docs ORDER BY id"), (std::vector<std::string>{"7", "8"}));
    EXPECT_EQ(peek.one("PRAGMA integrity_check"), "'ok'");
  }
}

// The number is written as two hexadecimal digits in capitals, so 10 becomes 0A. The names are
// part of the file format: another spelling would make the backend create empty tables beside the
// filled ones.
TEST(SQLiteBackend, DrawerTableNames) {
  struct Case {
    std::uint8_t n;
    const char* want;
  } cases[] = {{0, "index_drawer_00"},
               {9, "index_drawer_09"},
               {10, "index_drawer_0A"},
               {15, "index_drawer_0F"}};
  for (const Case& c : cases) EXPECT_EQ(drawer_table_name(c.n), c.want);
  EXPECT_EQ(drawer_table_sql(10),
            "CREATE TABLE IF NOT EXISTS index_drawer_0A (\n"
            "                        sim_abs INTEGER PRIMARY KEY,\n"
            "                        postings_bytes BLOB NOT NULL\n"
            "                    )");
}

// The first and third cases differ in doc_id alone and have the same checksum, so the CRC covers
// the sequence bytes and not the id. The second case has zero bytes in the middle and 0xFF, which
// would be cut or altered if the value were treated as text.
TEST(SQLiteBackend, WalRowsCarryTheBytesAndTheirCrc) {
  struct Case {
    std::uint64_t doc_id;
    std::string bytes;
    const char* row;  // record_type|timestamp_ms|doc_id|hsh_seq_bytes|checksum
  } cases[] = {
      {1, bytes({0, 0, 0, 0}), "1|1700000000000|1|x'00000000'|558161692"},
      {2, bytes({0, 0, 0, 2, 3, 0x12, 5, 0, 0xFF, 0}),
       "1|1700000000000|2|x'0000000203120500FF00'|1281081939"},
      {UINT64_MAX, bytes({0, 0, 0, 0}), "1|1700000000000|-1|x'00000000'|558161692"},
  };
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  std::vector<std::string> want;
  for (const Case& c : cases) {
    auto r = b->append_insert_record(c.doc_id, 1700000000000, c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().display();
    want.push_back(c.row);
  }
  Peek peek(path);
  EXPECT_EQ(peek.rows("SELECT record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum FROM wal "
                      "ORDER BY seq"),
            want);

  // UINT64_MAX is stored as -1, the same 64 bits read as signed, and must come back as UINT64_MAX.
  auto wal = b->read_wal();
  ASSERT_TRUE(wal.ok());
  ASSERT_EQ(wal->size(), 3u);
  EXPECT_EQ((*wal)[1].hsh_seq_bytes, cases[1].bytes);
  EXPECT_EQ((*wal)[2].doc_id, UINT64_MAX);
  EXPECT_EQ((*wal)[2].timestamp_ms, 1700000000000);
  EXPECT_EQ((*wal)[2].record_type, 1);

  // A time stamp beyond SQLite's integers is refused, not wrapped.
  auto big = b->append_insert_record(4, UINT64_MAX, bytes({0, 0, 0, 0}));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind(), StoreError::Kind::Sqlite);
  // The refused append left no row behind.
  EXPECT_EQ(peek.one("SELECT count(*) FROM wal"), "3");
}

// Rows written by hand, as an old or edited file can hold them.
TEST(SQLiteBackend, ReadWalNormalisesOrRefusesOddRows) {
  // A case with `ok` false gives no `type` or `bytes` to compare; just the kind of error and the
  // start of its message are checked then. The column affinities leave 'insert', 1.5, 7.5 and
  // 'abcd' in the storage class they are written with, so the reader does meet those types.
  struct Case {
    const char* name;
    const char* values;  // record_type, timestamp_ms, doc_id, hsh_seq_bytes
    bool ok;
    std::uint8_t type;
    std::string bytes;  // as read back
  } cases[] = {
      {"type 2 kept", "2, 5, 7, x'0000000103120500'", true, 2, bytes({0, 0, 0, 1, 3, 0x12, 5, 0})},
      {"type 3 kept", "3, 5, 7, x'00000000'", true, 3, bytes({0, 0, 0, 0})},
      {"type 0 reads as 1", "0, 5, 7, x'00000000'", true, 1, bytes({0, 0, 0, 0})},
      {"type 200 reads as 1", "200, 5, 7, x'00000000'", true, 1, bytes({0, 0, 0, 0})},
      {"type 255 reads as 1", "255, 5, 7, x'00000000'", true, 1, bytes({0, 0, 0, 0})},
      {"three bytes are read as stored", "1, 5, 7, x'000000'", true, 1, bytes({0, 0, 0})},
      {"a cut sequence is read as stored", "1, 5, 7, x'00000002031205'", true, 1,
       bytes({0, 0, 0, 2, 3, 0x12, 5})},
      {"empty blob", "1, 5, 7, x''", true, 1, ""},
      {"type 300", "300, 5, 7, x'00000000'", false, 0, {}},
      {"type -1", "-1, 5, 7, x'00000000'", false, 0, {}},
      {"type text", "'insert', 5, 7, x'00000000'", false, 0, {}},
      {"type real", "1.5, 5, 7, x'00000000'", false, 0, {}},
      {"timestamp text", "1, 'now', 7, x'00000000'", false, 0, {}},
      {"doc id real", "1, 5, 7.5, x'00000000'", false, 0, {}},
      {"bytes as text", "1, 5, 7, 'abcd'", false, 0, {}},
  };
  // A new database for each case, because one refused row makes the whole read fail and would hide
  // the results of the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("m.db");
    auto b = open_ok(path);
    ASSERT_TRUE(b);
    Peek peek(path);
    // The checksum is set to 0 for each row, although four zero bytes have the CRC 558161692. The
    // rows that are expected to load therefore show that `read_wal` does not compare the checksum.
    peek.exec(std::string("INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, "
                          "checksum) VALUES (") +
              c.values + ", 0)");
    auto wal = b->read_wal();
    // Types 200 and 255 fit in a byte and are read as 1, while 300 and -1 do not fit and are
    // errors. Without that distinction 300 could be cut down to 44 unnoticed.
    ASSERT_EQ(wal.ok(), c.ok);
    if (c.ok) {
      ASSERT_EQ(wal->size(), 1u);
      EXPECT_EQ((*wal)[0].record_type, c.type);
      EXPECT_EQ((*wal)[0].doc_id, 7u);
      EXPECT_EQ((*wal)[0].timestamp_ms, 5);
      EXPECT_EQ((*wal)[0].hsh_seq_bytes, c.bytes);
    } else {
      EXPECT_EQ(wal.error().kind(), StoreError::Kind::Sqlite);
      EXPECT_TRUE(wal.error().display().starts_with("SQLite 错误: ")) << wal.error().display();
    }
  }
}

TEST(SQLiteBackend, ReadWalFollowsSeqAndFailsWholeOnOneBadRow) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  // The ids are out of numeric order on purpose: 5, 3, 9 must come back as appended, which an
  // ordering by doc_id would turn into 3, 5, 9.
  for (std::uint64_t d : {5, 3, 9})
    ASSERT_TRUE(b->append_insert_record(d, 1, bytes({0, 0, 0, 0})).ok());
  auto wal = b->read_wal();
  ASSERT_TRUE(wal.ok());
  std::vector<std::uint64_t> ids;
  for (const WalRecord& r : *wal) ids.push_back(r.doc_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 3, 9}));

  Peek(path).exec(
      "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
      "VALUES (300, 1, 10, x'00000000', 0)");
  // A good row after the bad one. It must not show up in the scan below, which proves that the
  // scan ends at the bad row and does not skip over it.
  ASSERT_TRUE(b->append_insert_record(11, 1, bytes({0, 0, 0, 0})).ok());
  EXPECT_FALSE(b->read_wal().ok());

  // Scanning visits the rows before the bad one, then fails.
  ids.clear();
  auto scanned = b->scan_wal([&](const WalRecord& r) {
    ids.push_back(r.doc_id);
    return true;
  });
  EXPECT_FALSE(scanned.ok());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 3, 9}));
}

TEST(SQLiteBackend, WalTailSeesRowsAfterAGivenSeqWithUnsignedIds) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);

  // An empty table is not an error: the last seq is 0, which also serves as the start value for
  // reading from the beginning, and there is no largest id.
  auto empty = b->wal_tail(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->last_seq, 0);
  EXPECT_FALSE(empty->max_doc_id.has_value());
  EXPECT_EQ(b->wal_last_seq().value(), 0);

  auto s1 = b->append_insert_record(7, 1, bytes({0, 0, 0, 0}));
  auto s2 = b->append_insert_record(3, 1, bytes({0, 0, 0, 0}));
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(*s2, *s1 + 1);

  // A second connection's rows, including ids only an unsigned reading
  // orders right, and a row whose doc_id is not an integer.
  Peek other(path);
  other.exec(
      "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) VALUES "
      "(1, 1, 40, x'00000000', 0), (1, 1, 'x', x'00000000', 0)");

  struct Case {
    const char* name;
    std::int64_t after;
    std::int64_t last_seq;
    std::optional<std::uint64_t> max_id;
  };
  // Counting from the first append, the rows are: base has id 7, base + 1 has id 3, base + 2 has
  // id 40, and base + 3 has the text 'x'.
  const std::int64_t base = *s1;
  // `last_seq` moves past the row with the text id although that row adds nothing to the maximum,
  // so a caller that continues from it does not meet the row again. With nothing new, the given
  // seq comes back unchanged.
  for (const Case& c : {
           Case{"all rows", 0, base + 3, 40},
           Case{"after the first", base, base + 3, 40},
           Case{"only the text id", base + 2, base + 3, std::nullopt},
           Case{"nothing new", base + 3, base + 3, std::nullopt},
       }) {
    auto t = b->wal_tail(c.after);
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ(t->last_seq, c.last_seq) << c.name;
    EXPECT_EQ(t->max_doc_id, c.max_id) << c.name;
  }

  // Read as unsigned, -1 is UINT64_MAX and -9223372036854775808 is 2^63. A signed maximum would
  // still answer 40, and taking the smallest signed value as the largest unsigned one would answer
  // 2^63.
  other.exec(
      "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) VALUES "
      "(1, 1, -1, x'00000000', 0), (1, 1, -9223372036854775808, x'00000000', 0)");
  auto t = b->wal_tail(0);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->max_doc_id, std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(b->wal_last_seq().value(), t->last_seq);
}

TEST(SQLiteBackend, ReopeningKeepsEveryRow) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  // UNION ALL needs the same number of columns in each part, so the shorter tables are padded with
  // zeros to the seven that the `wal` part has.
  const char* dump =
      "SELECT 'wal', seq, record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum FROM wal "
      "UNION ALL SELECT 'docs', id, hsh_seq_bytes, created_at, 0, 0, 0 FROM docs "
      "UNION ALL SELECT 'drawer', sim_abs, postings_bytes, 0, 0, 0, 0 FROM index_drawer_03";
  std::vector<std::string> before;
  {
    auto b = open_ok(path);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());
    ASSERT_TRUE(b->put_document(1, bytes({0, 0, 0, 0}), 11).ok());
    ASSERT_TRUE(b->put_drawer_entry(3, 0x1234, bytes({1, 1, 1, 0})).ok());
    // Taken while the backend is still open; leaving the block then closes it, so the comparison
    // below spans a real close and reopen.
    before = Peek(path).rows(dump);
  }
  // Guards the comparison: two empty dumps would be equal as well.
  ASSERT_EQ(before.size(), 3u);
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  EXPECT_EQ(Peek(path).rows(dump), before);
}

TEST(SQLiteBackend, DocumentAndDrawerRowsAreReplacedUnderTheirKey) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  // The largest id is stored as -1 and therefore comes first in the signed ORDER BY further down.
  ASSERT_TRUE(b->put_document(UINT64_MAX, bytes({0, 0, 0, 0}), 100).ok());
  ASSERT_TRUE(b->put_document(7, bytes({0, 0, 0, 0}), 100).ok());
  ASSERT_TRUE(b->put_document(7, bytes({0, 0, 0, 1, 3, 0x12, 5}), 200).ok());
  ASSERT_TRUE(b->put_drawer_entry(10, 0x1234, bytes({1, 1, 1, 0})).ok());
  // Same drawer and same key as the line before, so the earlier bytes must be gone and not
  // extended. Key 0x1234 appears as 4660 in the expected rows.
  ASSERT_TRUE(b->put_drawer_entry(10, 0x1234, bytes({2, 1, 1, 0, 1, 1, 0})).ok());
  ASSERT_TRUE(b->put_drawer_entry(10, 0xFFFF, bytes({1, 2, 1, 0})).ok());
  ASSERT_TRUE(b->put_drawer_entry(0, 0, bytes({1, 2, 1, 0})).ok());

  Peek peek(path);
  EXPECT_EQ(peek.rows("SELECT id, hsh_seq_bytes, created_at FROM docs ORDER BY id"),
            (std::vector<std::string>{"-1|x'00000000'|100", "7|x'00000001031205'|200"}));
  EXPECT_EQ(peek.rows("SELECT sim_abs, postings_bytes FROM index_drawer_0A ORDER BY sim_abs"),
            (std::vector<std::string>{"4660|x'02010100010100'", "65535|x'01020100'"}));
  EXPECT_EQ(peek.rows("SELECT sim_abs, postings_bytes FROM index_drawer_00"),
            (std::vector<std::string>{"0|x'01020100'"}));

  // Drawers are numbered 0 to 15. 16 has no table, and the call reports that as a result, not as
  // an exception.
  auto bad = b->put_drawer_entry(16, 1, bytes({1}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Sqlite);
  // A time above the signed 64-bit range is refused here as it is for write-ahead rows, and the
  // count below stays at 2.
  auto late = b->put_document(8, bytes({0, 0, 0, 0}), UINT64_MAX);
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(peek.one("SELECT count(*) FROM docs"), "2");
}

TEST(SQLiteBackend, WordRowsAreReplacedAndScannedInUnsignedIdOrder) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->put_words(UINT64_MAX, bytes({1, 2, 3, 4})).ok());
  ASSERT_TRUE(b->put_words(7, bytes({0, 0, 0, 9})).ok());
  ASSERT_TRUE(b->put_words(7, bytes({0, 0, 0, 8, 0xF0, 0, 0, 1})).ok());
  // No words is still a row: the column is NOT NULL, so an empty value has to be stored as `x''`
  // and not as NULL.
  ASSERT_TRUE(b->put_words(2, bytes({})).ok());
  Peek peek(path);
  EXPECT_EQ(peek.rows("SELECT doc_id, word_codes FROM words ORDER BY doc_id"),
            (std::vector<std::string>{"-1|x'01020304'", "2|x''", "7|x'00000008F0000001'"}));
  // A row written by hand with a text value reads as no bytes.
  peek.exec("INSERT INTO words (doc_id, word_codes) VALUES (3, 'text')");

  std::vector<std::string> seen;
  auto scanned = b->scan_words([&](std::uint64_t id, std::string_view w) {
    seen.push_back(std::to_string(id) + ":" + std::to_string(w.size()));
    return true;
  });
  ASSERT_TRUE(scanned.ok());
  // SQL order puts -1 first, as the query above shows, but the scan must give that id last as
  // 18446744073709551615. Callers that depend on rising ids would break if the scan simply used
  // ORDER BY doc_id.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:0", "3:0", "7:8", "18446744073709551615:4"}));
}

// The rows of the saved index: written under their keys, read back in key
// order with rows of other types passed over; the meta row; the read of
// one write-ahead row and of the rows after a seq.
TEST(SQLiteBackend, SavedIndexRowsRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  // The shift binds before the |, so the key is 268435455 * 256 + 3 = 68719476483. It needs more
  // than 32 bits, and being written first but read last it shows that the scan sorts by key.
  ASSERT_TRUE(b->put_word_list(std::uint64_t{0x0FFFFFFF} << 8 | 3, bytes({9})).ok());
  ASSERT_TRUE(b->put_word_list(5, bytes({1, 2})).ok());
  ASSERT_TRUE(b->put_word_list(5, bytes({1, 2, 3})).ok());
  ASSERT_TRUE(b->put_bitmap_row(0x101, bytes({1, 0, 0, 0, 0, 0, 0, 0})).ok());
  ASSERT_TRUE(b->put_index_state("drawer_0A", bytes({7})).ok());
  ASSERT_TRUE(b->put_index_state("archive", bytes({})).ok());
  // 2^63 is one more than the largest signed 64-bit integer, so the key is refused; stored as a
  // negative number it would sort before all others.
  EXPECT_FALSE(b->put_word_list(std::uint64_t{1} << 63, bytes({1})).ok());
  Peek peek(path);
  // An integer key with a value of the wrong type: the row is still visited, with no bytes, hence
  // "6:0" below.
  peek.exec("INSERT INTO index_words VALUES (6, 'text')");
  peek.exec("INSERT INTO index_state VALUES (5, x'01')");      // stored as the text '5'
  peek.exec("INSERT INTO index_state VALUES (x'00', x'01')");  // a blob key: passed over

  std::vector<std::string> seen;
  auto collect = [&](std::int64_t key, std::string_view v) {
    seen.push_back(std::to_string(key) + ":" + std::to_string(v.size()));
    return true;
  };
  ASSERT_TRUE(b->scan_word_lists(collect).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"5:3", "6:0", "68719476483:1"}));
  seen.clear();
  ASSERT_TRUE(b->scan_bitmap_rows(collect).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"257:8"}));
  seen.clear();
  ASSERT_TRUE(b->scan_index_state([&](std::string_view name, std::string_view v) {
                 seen.push_back(std::string(name) + ":" + std::to_string(v.size()));
                 return true;
               }).ok());
  // The names are in byte order, so the digit comes before the letters. `archive` was stored with
  // no bytes and is still reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"5:1", "archive:0", "drawer_0A:1"}));
  ASSERT_TRUE(b->clear_word_lists().ok());
  ASSERT_TRUE(b->clear_bitmap_rows().ok());
  // The two counts are joined as text, so "00" means that both tables are empty.
  EXPECT_EQ(
      peek.one("SELECT count(*) FROM index_words") + peek.one("SELECT count(*) FROM index_bitmaps"),
      "00");

  // This lambda returns a value and so cannot use ASSERT_*. On an error it returns a filled
  // optional, because an empty one would pass for a missing key in the EXPECT_FALSE checks below.
  auto meta = [&](const char* key) {
    auto got = b->get_meta(key);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::optional<std::string>("<error>");
  };
  EXPECT_FALSE(meta("flushed_index"));
  ASSERT_TRUE(b->put_meta("flushed_index", "v1 a").ok());
  ASSERT_TRUE(b->put_meta("flushed_index", "v1 b").ok());
  EXPECT_EQ(meta("flushed_index"), std::optional<std::string>("v1 b"));
  peek.exec("INSERT INTO meta VALUES ('blob', x'00')");
  // A row exists under this key, but its value is not text and so reads as absent. It is also the
  // one row counted after the delete.
  EXPECT_FALSE(meta("blob"));
  ASSERT_TRUE(b->delete_meta("flushed_index").ok());
  EXPECT_EQ(peek.one("SELECT count(*) FROM meta"), "1");

  ASSERT_TRUE(b->append_insert_record(40, 0, bytes({0, 0, 0, 0})).ok());
  ASSERT_TRUE(b->append_insert_record(41, 0, bytes({0, 0, 0, 1, 3, 0x12, 5})).ok());
  // The table was empty until the two appends above, so their seqs are 1 and 2.
  auto row = b->wal_row_at(2);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->doc_id, 41u);
  EXPECT_EQ((*row)->bytes_crc, quarnel::crc32(bytes({0, 0, 0, 1, 3, 0x12, 5})));
  auto none = b->wal_row_at(3);
  // A seq without a row is a successful call with an empty optional; an error is kept for reads
  // that fail.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  std::vector<std::int64_t> seqs;
  // The given seq is itself excluded: starting after 1 yields just row 2.
  ASSERT_TRUE(b->scan_wal_after(1, [&](const WalRecord& r) {
                 seqs.push_back(r.seq);
                 return true;
               }).ok());
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{2}));
}

TEST(SQLiteBackend, SnapshotCopiesOnceAndRefusesAnExistingTarget) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  const std::string snap = dir.file("snap.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());
  ASSERT_TRUE(b->put_drawer_entry(10, 5, bytes({1, 1, 1, 0})).ok());

  auto first = b->vacuum_into(snap);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Lists the tables and then the content of two of them, with blobs turned to hex so that id and
  // bytes fit in one text column. Schema and rows are compared in one go.
  const char* q =
      "SELECT name FROM sqlite_master WHERE type = 'table' UNION ALL "
      "SELECT doc_id || hex(hsh_seq_bytes) FROM wal UNION ALL "
      "SELECT sim_abs || hex(postings_bytes) FROM index_drawer_0A";
  EXPECT_EQ(Peek(snap).rows(q), Peek(path).rows(q));

  // The same target again: a snapshot never overwrites, so the caller has to choose a new name or
  // remove the old file first.
  auto second = b->vacuum_into(snap);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(second.error().display(), "SQLite 错误: output file already exists");

  // The parent directory is not created on the way, and the message names the full target path.
  auto nodir = b->vacuum_into(dir.file("missing/snap.db"));
  ASSERT_FALSE(nodir.ok());
  EXPECT_EQ(nodir.error().display(),
            "SQLite 错误: unable to open database: " + dir.file("missing/snap.db"));
  // The explicit length keeps the zero byte in the path. Passed on as a C string it would end
  // there and the snapshot would land in a file named `a`.
  EXPECT_FALSE(b->vacuum_into(std::string("a\0b", 3)).ok());
  EXPECT_TRUE(b->append_insert_record(2, 10, bytes({0, 0, 0, 0})).ok());  // still usable
}

// The interrupt check the tests install: counts its calls and answers
// true from call `stop_at` on (0: never).  It may call back into a
// backend, as a host's signal handler may.
struct Check {
  // Static because the hook is a plain function pointer and cannot carry an object.
  static inline int calls = 0;
  static inline int stop_at = 0;
  static inline std::function<void()> inside;
  static bool ask() {
    ++calls;
    // `inside` is emptied before it is run, so it runs once even if the work it does leads to
    // another call of the check.
    if (inside) std::exchange(inside, nullptr)();
    return stop_at != 0 && calls >= stop_at;
  }
  // The counters are set before the hook is installed, so a call cannot see the values of an
  // earlier test.
  Check(int stop) {
    calls = 0;
    stop_at = stop;
    quarnel::set_interrupt_check(&ask);
  }
  // Runs on early returns from a failed ASSERT as well, so neither the hook nor a callback that
  // refers to a test's local variables outlives the test.
  ~Check() {
    quarnel::set_interrupt_check(nullptr);
    inside = nullptr;
  }
};

// Rows enough for the snapshot statement to ask the check many times.
std::unique_ptr<SQLiteBackend> filled(const std::string& path) {
  auto b = open_ok(path);
  if (b) {
    // One INSERT fed by a recursive query makes the 20,000 rows in a single transaction, far
    // quicker than as many appends. 558161692 is the CRC of four zero bytes, as in rows the
    // backend writes.
    Peek(path).exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) "
        "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
        "SELECT 1, i, i, x'00000000', 558161692 FROM c");
  }
  return b;
}

TEST(SQLiteBackend, InterruptedSnapshotStopsAndLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = filled(path);
  ASSERT_TRUE(b);
  {
    // The third call answers true. Exactly three calls show that the statement stops at the first
    // true and does not ask again.
    Check check(3);
    auto done = b->vacuum_into(dir.file("snap.db"));
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().interrupted()) << done.error().display();
    EXPECT_EQ(Check::calls, 3);

    // Only the snapshot statement asks (reading 20,000 rows would).
    Check::calls = 0;
    ASSERT_TRUE(b->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());
    auto wal = b->read_wal();
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(wal->size(), 20001u);
    EXPECT_EQ(Check::calls, 0);
  }
  // Anything beside the database and its own companion files, such as m.db-wal, fails the test.
  // This catches a half-written snapshot under its final name as well as under a temporary one.
  for (const auto& e : fs::directory_iterator(dir.file(""))) {
    EXPECT_TRUE(e.path().filename().string().starts_with("m.db")) << e.path();
  }

  // The first Check ended with its block. Two overlapping ones would share the counters, and the
  // destructor of the first would remove the hook of the second.
  Check never(0);
  auto again = b->vacuum_into(dir.file("snap.db"));
  ASSERT_TRUE(again.ok()) << again.error().display();
  // A full run asks more than 20 times, so stopping at the third call above was an interruption in
  // mid-copy and not at its end.
  EXPECT_GT(Check::calls, 20);
  EXPECT_EQ(Peek(dir.file("snap.db")).one("SELECT count(*) FROM wal"), "20001");
}

// A signal handler run by the check may call the same backend, or let
// another thread run that does: the call fails at once instead of waiting
// for the lock, which is not released before the handler returns.
TEST(SQLiteBackend, CallsWhileTheSnapshotRunsFailInsteadOfWaiting) {
  TempDir dir;
  auto b = filled(dir.file("m.db"));
  ASSERT_TRUE(b);
  Check check(0);
  std::vector<std::string> inner;
  auto call = [&] {
    auto r = b->vacuum_into(dir.file("inner.db"));
    inner.push_back(r.ok() ? "ok" : r.error().display());
  };
  // Declared outside the handler on purpose. The destructor of a future from std::async waits for
  // its thread; inside the handler it would hang if that thread were waiting for the lock the
  // snapshot holds.
  std::future<void> other;
  // Tries the call first on the thread that runs the snapshot, then on a second one. The wait of
  // two seconds turns a blocked call into a failed expectation.
  Check::inside = [&] {
    call();
    other = std::async(std::launch::async, call);
    // Joined after the snapshot should the call wait.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  };
  auto done = b->vacuum_into(dir.file("snap.db"));
  ASSERT_TRUE(done.ok()) << done.error().display();
  other.get();
  const std::string busy = "IO 错误: connection in use by a running snapshot";
  // Both attempts got the busy error, the one from the snapshot's own thread and the one from the
  // other thread.
  EXPECT_EQ(inner, (std::vector<std::string>{busy, busy}));
  EXPECT_FALSE(fs::exists(dir.file("inner.db")));
  EXPECT_TRUE(b->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());  // lock released
}

TEST(SQLiteBackend, OpenFailuresCarrySqliteMessages) {
  TempDir dir;
  const std::string junk = dir.file("junk.db");
  // The temporary stream is closed at the end of this statement, so the 4096 bytes are on file
  // before the backend opens it.
  std::ofstream(junk) << std::string(4096, 'x');

  // A null `display` leaves the message unchecked. Code 0 marks a refusal that carries no SQLite
  // result code, as for the path with a zero byte, yet its kind is still Sqlite.
  struct Case {
    std::string path;
    int code;
    const char* display;
  } cases[] = {
      {junk, SQLITE_NOTADB, "SQLite 错误: file is not a database"},
      {dir.file("missing/m.db"), SQLITE_CANTOPEN, "SQLite 错误: unable to open database file"},
      {std::string("m\0.db", 5), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto b = SQLiteBackend::open(c.path);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_EQ(b.error().sqlite_code(), c.code);
    if (c.display != nullptr) {
      EXPECT_EQ(b.error().display(), c.display);
    }
  }
}

TEST(SQLiteBackend, PrivateDatabasesOpen) {
  // SQLite gives each connection to :memory: a database of its own, so the row is read back
  // through the same backend; a Peek would see a different, empty one.
  for (const char* path : {":memory:", ""}) {
    SCOPED_TRACE(path);
    auto b = open_ok(path);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());
    auto wal = b->read_wal();
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(wal->size(), 1u);
  }
}

// The guard from `lock` tells a normal release from one during exception unwinding. After the
// latter the backend refuses further work, since the code holding the connection may have stopped
// halfway.
TEST(SQLiteBackend, ExceptionWhileHoldingTheLockPoisonsTheBackend) {
  TempDir dir;
  auto b = open_ok(dir.file("m.db"));
  ASSERT_TRUE(b);
  {
    auto g = b->lock();
    ASSERT_TRUE(g.ok());
    EXPECT_NE(g->connection(), nullptr);
  }
  ASSERT_TRUE(b->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());  // a normal release

  try {
    // The guard is destroyed while the exception is in flight, before the catch block is entered,
    // and that is the moment the backend becomes poisoned.
    auto g = b->lock();
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }

  const std::string want = "IO 错误: mutex poison: poisoned lock: another task failed inside";
  // Generic because the calls below return results with different value types. ASSERT_FALSE leaves
  // just this lambda, so the remaining calls are still tried after a failure.
  auto expect_poisoned = [&](const auto& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
    EXPECT_EQ(r.error().display(), want);
  };
  expect_poisoned(b->lock());
  expect_poisoned(b->read_wal());
  expect_poisoned(b->append_insert_record(2, 10, bytes({0, 0, 0, 0})));
  expect_poisoned(b->put_document(2, bytes({0, 0, 0, 0}), 10));
  expect_poisoned(b->put_drawer_entry(0, 1, bytes({1})));
  expect_poisoned(b->vacuum_into(dir.file("snap.db")));
  expect_poisoned(b->begin());
  // The refused snapshot did not get as far as creating its target.
  EXPECT_FALSE(fs::exists(dir.file("snap.db")));
}

TEST(SQLiteBackend, TransactionsGroupWrites) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto b = open_ok(path);
  ASSERT_TRUE(b);
  Peek peek(path);
  EXPECT_FALSE(b->in_transaction());

  ASSERT_TRUE(b->begin().ok());
  EXPECT_TRUE(b->in_transaction());
  ASSERT_TRUE(b->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());
  ASSERT_TRUE(b->put_document(1, bytes({0, 0, 0, 0}), 11).ok());
  // `peek` is another connection, so it shows what the rest of the world sees: the appended row
  // stays hidden until the commit.
  EXPECT_EQ(peek.one("SELECT count(*) FROM wal"), "0");  // not yet committed
  ASSERT_TRUE(b->commit().ok());
  EXPECT_FALSE(b->in_transaction());
  EXPECT_EQ(peek.one("SELECT count(*) FROM wal"), "1");

  ASSERT_TRUE(b->begin().ok());
  ASSERT_TRUE(b->put_drawer_entry(1, 1, bytes({1, 1, 1, 0})).ok());
  ASSERT_TRUE(b->rollback().ok());
  EXPECT_FALSE(b->in_transaction());
  EXPECT_EQ(peek.one("SELECT count(*) FROM index_drawer_01"), "0");

  EXPECT_TRUE(b->rollback().ok());  // nothing open: nothing to do
  auto stray = b->commit();
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().display(), "SQLite 错误: cannot commit - no transaction is active");
  // A second begin is an error but leaves the first transaction open, so the caller still has to
  // end it. The final commit shows that neither this error nor the refused snapshot spoiled it.
  ASSERT_TRUE(b->begin().ok());
  auto nested = b->begin();
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().display(),
            "SQLite 错误: cannot start a transaction within a transaction");
  EXPECT_TRUE(b->in_transaction());
  EXPECT_FALSE(b->vacuum_into(dir.file("snap.db")).ok());  // VACUUM needs autocommit
  ASSERT_TRUE(b->commit().ok());
}

// A transaction larger than the default page cache spills pages into the
// journal before its commit; with the wide cache it keeps them, and
// narrowing the cache again lets them go.
TEST(SQLiteBackend, AWideCacheKeepsALargeTransactionsPagesUntilNarrowed) {
  TempDir dir;
  auto b = open_ok(dir.file("m.db"));
  ASSERT_TRUE(b);
  // The last argument resets the statistic, so each spill count covers the time since the previous
  // reading. The guard is held during the call because it uses the backend's connection directly.
  const auto status = [&](int what) {
    int now = 0, most = 0;
    auto g = b->lock();
    EXPECT_TRUE(g);
    sqlite3_db_status(g->connection(), what, &now, &most, 1);
    return now;
  };
  const std::string blob(3000, 'x');
  std::uint64_t id = 0;
  // 350 rows of 3000 bytes are 1,050,000 bytes, about one MiB, so `write_mib(8)` puts 2800 rows
  // into one transaction. The ids keep rising across calls, so the second round adds rows and does
  // not replace the first ones.
  const auto write_mib = [&](int mib) {
    ASSERT_TRUE(b->begin().ok());
    for (int i = 0; i < mib * 350; ++i) ASSERT_TRUE(b->put_document(++id, blob, 1).ok());
    ASSERT_TRUE(b->commit().ok());
  };
  (void)status(SQLITE_DBSTATUS_CACHE_SPILL);
  write_mib(8);
  EXPECT_GT(status(SQLITE_DBSTATUS_CACHE_SPILL), 0);
  // The cache used is given in bytes: at most 3,145,728 here, well below the 8 MiB or so just
  // written.
  EXPECT_LE(status(SQLITE_DBSTATUS_CACHE_USED), 3 << 20);

  ASSERT_TRUE(b->set_cache_kib(SQLiteBackend::kWideCacheKib).ok());
  write_mib(8);
  EXPECT_EQ(status(SQLITE_DBSTATUS_CACHE_SPILL), 0);
  // More than 8,388,608 bytes are still held after the commit, so the wide cache does not shrink
  // by itself and has to be narrowed explicitly.
  EXPECT_GT(status(SQLITE_DBSTATUS_CACHE_USED), 8 << 20);

  ASSERT_TRUE(b->set_cache_kib(SQLiteBackend::kCacheKib).ok());
  // No write comes in between: setting the smaller size is enough to release the pages.
  EXPECT_LE(status(SQLITE_DBSTATUS_CACHE_USED), 3 << 20);
}

// Waits out the whole busy timeout.
TEST(SQLiteBackend, WriterBlockedByAnotherConnectionFailsAfterFiveSeconds) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto holder = open_ok(path);
  auto waiter = open_ok(path);
  ASSERT_TRUE(holder && waiter);
  // Nothing is written in this transaction, yet it blocks the other writer, so `begin` has to take
  // the write lock at once and not at the first write.
  ASSERT_TRUE(holder->begin().ok());

  const auto t0 = std::chrono::steady_clock::now();
  auto r = waiter->append_insert_record(1, 10, bytes({0, 0, 0, 0}));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "SQLite 错误: database is locked");
  // The low byte of an extended SQLite result code is its primary code, so this accepts the
  // variants of SQLITE_BUSY too.
  EXPECT_EQ(r.error().sqlite_code() & 0xFF, SQLITE_BUSY);
  // A little under five seconds, to leave room for how the wait is divided and timed.
  EXPECT_GE(waited, 4.5);
  // The failed append must not leave a transaction open on the waiter, or its retry after the
  // holder's commit would start from a wrong state.
  EXPECT_FALSE(waiter->in_transaction());

  ASSERT_TRUE(holder->commit().ok());
  EXPECT_TRUE(waiter->append_insert_record(1, 10, bytes({0, 0, 0, 0})).ok());
}

}  // namespace
}  // namespace quarnel_store::sqlite
