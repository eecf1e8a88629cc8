/*
 * Exercises the saved index from outside: memories are written, flushed with merge(), closed and
 * opened again on temporary files, while separate SQLite connections read or edit the same file.
 * The central check opens one file twice, once as it stands and once from a copy stripped of the
 * flush's claim, and compares the two indexes byte by byte and by query results. loaded_through()
 * tells which path an open took: it has a value after loading a flush and none after a full
 * replay. The tests cover honest flushes, edited files, two memories on one file, and a write that
 * fails midway.
 */
#include "core/flushed_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/memory.h"
#include "util/coding.h"
#include "util/temp_dir.h"

namespace quarnel_core {
namespace {

using flushed_index::Record;
using quarnel::TempDir;

TEST(FlushedIndexRecord, FormatsAndParsesBackOnlyItsOwnForm) {
  Record r;
  r.cover = {1234, 99};
  r.next_doc_id = 100;
  r.rows = 77;
  // 2^64 - 1, the largest sum there can be, since the checks are added modulo 2^64; the parser has
  // to take the whole range.
  r.sum = 18446744073709551615ull;
  const std::string text = r.format();
  EXPECT_EQ(text, "v2 seq=1234 doc=99 next=100 rows=77 sum=18446744073709551615");
  auto back = Record::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cover.seq, 1234);
  EXPECT_EQ(back->cover.doc_id, 99u);
  EXPECT_EQ(back->next_doc_id, 100u);
  EXPECT_EQ(back->rows, 77u);
  EXPECT_EQ(back->sum, r.sum);

  // One departure from the exact form in each: a missing, swapped or repeated part, a stray space,
  // a seq below 1, or a sum such as 99999999999999999999, which is past 2^64 - 1.
  for (const char* bad :
       {"", "v2", "v1 seq=1 doc=1 next=2 rows=1 sum=1", "v2 seq=0 doc=1 next=2 rows=1 sum=1",
        "v2 seq=-5 doc=1 next=2 rows=1 sum=1", "v2 seq=1 doc=1 next=2 rows=1",
        "v2 seq=1 doc=1 next=2 rows=1 sum=1 ", "v2 seq=1 doc=1 next=2 rows=1 sum=1x",
        "v2 seq=1 next=2 doc=1 rows=1 sum=1",
        "v2 seq=1 doc=1 next=2 rows=1 sum=99999999999999999999",
        "v2  seq=1 doc=1 next=2 rows=1 sum=1"}) {
    EXPECT_FALSE(Record::parse(bad)) << bad;
  }
}

// A failed open is recorded as a test failure and gives null, so callers check the pointer before
// using it.
std::unique_ptr<Memory> open_ok(const std::string& path) {
  auto m = Memory::open(path, Precision::Light, 50, 4096);
  if (!m.ok()) ADD_FAILURE() << m.error().display();
  return m.ok() ? std::move(m).value() : nullptr;
}

// Runs `sql` on a connection of its own, as another program would. A failing ASSERT here returns
// from this helper only; the calling test goes on.
void exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg != nullptr ? msg : "") << " in " << sql;
  sqlite3_free(msg);
  sqlite3_close(db);
}

// The flush's claim as the file holds it. Empty stands for no such row, and also for a file or
// table that cannot be read. The text is copied before the statement is finalized, which frees
// SQLite's own copy.
std::string meta_row(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'flushed_index'", -1, &s, nullptr);
  if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Everything the index holds, in its saved forms: two memories whose dumps
// are equal hold the same lists, skip entries, bitmaps, word lists,
// lengths and counter.
std::string dump(const Memory& m) {
  std::string out;
  m.index().save_header(out);
  for (std::uint8_t n = 0; n < 16; ++n) {
    m.index().drawer(n)->save_image(out);
    for (const auto& item : m.index().drawer(n)->iter()) {
      quarnel::coding::put_varint64(out, item.key);
      out.append(item.list.to_bytes());
    }
  }
  m.words().save_image(out, true);
  m.words().for_each_list([&](std::uint32_t key, const quarnel_index::posting::PostingList& list) {
    quarnel::coding::put_varint64(out, key);
    out.append(list.to_bytes());
  });
  // When save() returns false a marker goes in instead, so that lengths which cannot be saved in
  // this form still leave a trace in the dump.
  if (!m.lengths().save(out)) out += "<lengths by id>";
  quarnel::coding::put_varint64(out, m.next_doc_id());
  return out;
}

// The memory at `path` opened as it is, and opened from a copy without the
// flush's claim (so from a full replay): both must hold the same index.
// Returns whether the first was opened from the flush.
bool opens_like_a_replay(const TempDir& dir, const std::string& path) {
  const std::string copy = dir.file("replayed.db");
  // copy_file refuses an existing target, and a test may call this twice with the same directory.
  std::filesystem::remove(copy);
  // Moves what SQLite's journal still holds into the main file, the only one copied. This journal
  // is not the `wal` table that a replay reads.
  exec(path, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(path, copy);
  exec(copy, "DELETE FROM meta WHERE key = 'flushed_index'");
  auto fast = open_ok(path);
  auto full = open_ok(copy);
  if (!fast || !full) return false;
  // Only load_flushed() sets this, so it confirms that the copy was in fact replayed in full.
  EXPECT_FALSE(full->loaded_through());
  {
    const std::string a = dump(*fast), b = dump(*full);
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Compared as a bool, so that a failure prints the first differing offset and not two binary
    // dumps.
    EXPECT_TRUE(a == b) << "the indexes differ from byte " << at << " of " << a.size() << " and "
                        << b.size();
  }
  for (const char* q : {"黄河 长河", "诗人李白", "公园 散步 天气"}) {
    auto a = fast->query(q, 20);
    auto b = full->query(q, 20);
    EXPECT_TRUE(a.ok() && b.ok());
    if (!a.ok() || !b.ok()) continue;
    EXPECT_EQ(a->size(), b->size()) << q;
    // The loop below indexes both results by the size of the first.
    if (a->size() != b->size()) continue;
    for (std::size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].doc_id, (*b)[i].doc_id) << q;
      EXPECT_EQ((*a)[i].score, (*b)[i].score) << q;
    }
  }
  return fast->loaded_through().has_value();
}

// The sentence repeats every 5 texts and the digit every 7, so 35 or more texts hold all 35
// combinations whatever the salt; the salt changes only their order.
std::vector<std::string> texts(int n, int salt = 0) {
  const char* base[] = {"今天天气很好，我们去公园散步。", "黄河是中国的第二长河。",
                        "李白是唐代著名诗人。", "经济发展需要改革开放。", "公园里的诗人在散步"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::string(base[(i + salt) % 5]) + std::to_string(i % 7));
  return out;
}

void insert_all(Memory& m, const std::vector<std::string>& ts) {
  std::vector<std::string_view> views(ts.begin(), ts.end());
  std::vector<std::uint64_t> ids;
  auto done = m.insert_batch(views, ids);
  ASSERT_TRUE(done.ok()) << done.error().display();
}

TEST(FlushedIndex, AReopenLoadsTheLastFlushAndReplaysOnlyTheRowsAfterIt) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  {
    auto m = open_ok(path);
    ASSERT_TRUE(m);
    insert_all(*m, texts(3000));  // with flushes of its own on the way
    ASSERT_TRUE(m->merge().ok());
  }
  EXPECT_NE(meta_row(path), "");
  {
    auto m = open_ok(path);
    ASSERT_TRUE(m);
    // One write-ahead row for each text, numbered from 1, puts the cover point at row 3000.
    EXPECT_EQ(m->loaded_through(), std::optional<std::int64_t>(3000));
    // Rows after the flush, never flushed.
    insert_all(*m, texts(40, 1));
    ASSERT_TRUE(m->insert("黄河 诗人").ok());
  }
  EXPECT_TRUE(opens_like_a_replay(dir, path));
  {
    auto m = open_ok(path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->loaded_through(), std::optional<std::int64_t>(3000));
    // 3000 + 40 + 1 documents use the ids through 3041.
    EXPECT_EQ(m->next_doc_id(), 3042u);
    // Replaying the 41 later rows moved the cover point to the last of them, so this flush can
    // claim them too.
    ASSERT_TRUE(m->merge().ok());
  }
  EXPECT_TRUE(opens_like_a_replay(dir, path));
}

// Gives -1 when the query cannot be run, which fails a check for more than 0 rows.
std::int64_t count(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return n;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// Word lists and bitmaps are saved a row of new bytes at a time; across
// many flushes and reopenings the rows stay the index.
TEST(FlushedIndex, WordListsSavedPieceByPieceAddUpToTheLists) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  for (int round = 0; round < 4; ++round) {
    auto m = open_ok(path);
    ASSERT_TRUE(m);
    // The first round creates the file, so there is no flush to load yet.
    if (round > 0) {
      EXPECT_TRUE(m->loaded_through());
    }
    // After the first flush, each one finds the meta row it saved or loaded last still in place,
    // so save() may write only what the lists gained.
    for (int k = 0; k < 5; ++k) {
      insert_all(*m, texts(2500, round + k));
      ASSERT_TRUE(m->merge().ok());
    }
  }
  EXPECT_GT(count(path, "SELECT count(*) FROM index_words WHERE row_key > 0"), 0);
  // In SQLite & binds tighter than >, unlike in C++: this is (row_key & 255) > 0.
  EXPECT_GT(count(path, "SELECT count(*) FROM index_bitmaps WHERE row_key & 255 > 0"), 0);
  EXPECT_TRUE(opens_like_a_replay(dir, path));
}

// Each edit leaves the flushed index unusable; the open replays instead.
TEST(FlushedIndex, AnEditedFileIsReplayed) {
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"a drawer row changed",
       "UPDATE index_drawer_00 SET postings_bytes = postings_bytes || x'00' "
       "WHERE sim_abs = (SELECT min(sim_abs) FROM index_drawer_00)"},
      {"a drawer row removed",
       "DELETE FROM index_drawer_01 WHERE sim_abs = (SELECT max(sim_abs) FROM index_drawer_01)"},
      {"a drawer row added", "INSERT INTO index_drawer_0E VALUES (7, x'010105')"},
      {"a word list removed",
       "DELETE FROM index_words WHERE row_key = (SELECT min(row_key) FROM index_words)"},
      {"a part changed", "UPDATE index_state SET state = x'00' WHERE part = 'lengths'"},
      {"a part removed", "DELETE FROM index_state WHERE part = 'drawer_00'"},
      {"the meta row garbled", "UPDATE meta SET value = 'v2 seq=x' WHERE key = 'flushed_index'"},
      // The claim as the form of the rows before this one wrote it.
      {"the meta row of the older form",
       "UPDATE meta SET value = 'v1' || substr(value, 3) WHERE key = 'flushed_index'"},
      {"the meta row's sum changed",
       "UPDATE meta SET value = replace(value, 'sum=', 'sum=1') WHERE key = 'flushed_index'"},
      {"the covered row's id changed", "UPDATE wal SET doc_id = 77777 WHERE seq = 200"},
      {"the covered row's codes changed",
       "UPDATE wal SET hsh_seq_bytes = x'00000000' WHERE seq = 200"},
      {"the covered row deleted", "DELETE FROM wal WHERE seq = 200"},
      {"a later row with an old id",
       "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
       "VALUES (1, 0, 5, x'00000001000102', 0)"},
      {"a later row repeating an id",
       "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
       "VALUES (0, 0, 250, x'00000001000102', 0), (9, 0, 250, x'0000', 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("m.db");
    {
      auto m = open_ok(path);
      ASSERT_TRUE(m);
      // Row 200 is thus the covered one and the counter stands at 201. A later row with id 5 falls
      // below 201, so load_flushed() gives up and the index is reset. With 250 twice, the first
      // raises the bound to 251 and the second falls below it.
      insert_all(*m, texts(200));
      ASSERT_TRUE(m->merge().ok());
    }
    // Without a claim to begin with, the replay expected below would prove nothing about the edit.
    ASSERT_NE(meta_row(path), "");
    exec(path, c.sql);
    // The copy is taken after the edit, so an edited `wal` row reaches both opens and their
    // indexes must still agree.
    EXPECT_FALSE(opens_like_a_replay(dir, path));
  }
}

// Each memory opened on the empty file. Its first insert after the other's finds rows past its
// seen_seq_ and drops the cover point, so its flush writes drawer rows but deletes the claim.
TEST(FlushedIndex, RowsOfAnotherWriterAreNeverClaimed) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto a = open_ok(path);
  auto b = open_ok(path);
  ASSERT_TRUE(a && b);
  insert_all(*a, texts(50));
  insert_all(*b, texts(50, 2));  // sees a's rows, which b's index lacks
  ASSERT_TRUE(b->merge().ok());
  EXPECT_EQ(meta_row(path), "");
  insert_all(*a, texts(50, 3));  // sees b's rows
  ASSERT_TRUE(a->merge().ok());
  EXPECT_EQ(meta_row(path), "");
  a.reset();
  b.reset();
  EXPECT_FALSE(opens_like_a_replay(dir, path));
}

TEST(FlushedIndex, AReaderThatFlushesClaimsOnlyWhatItRead) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto a = open_ok(path);
  ASSERT_TRUE(a);
  insert_all(*a, texts(50));
  ASSERT_TRUE(a->merge().ok());
  auto b = open_ok(path);  // holds the rows through 50
  ASSERT_TRUE(b);
  EXPECT_EQ(b->loaded_through(), std::optional<std::int64_t>(50));
  insert_all(*a, texts(50, 1));
  ASSERT_TRUE(a->merge().ok());
  // b has inserted nothing, so it has not looked for a's rows and keeps its cover point. The meta
  // row is now a's and not the one b loaded, so b forgets what it knew of the saved word rows and
  // writes every list whole.
  ASSERT_TRUE(b->merge().ok());  // b's index is still the rows through 50
  // The space after 50 keeps a longer number such as 500 from matching.
  EXPECT_NE(meta_row(path).find("seq=50 "), std::string::npos) << meta_row(path);
  a.reset();
  b.reset();
  // b rewrote every key of the drawers and word lists (the same texts hold
  // the same words), so its claim checks out and a's rows are replayed.
  EXPECT_TRUE(opens_like_a_replay(dir, path));
}

TEST(FlushedIndex, AFailedWriteAheadRowEndsTheClaim) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto m = open_ok(path);
  ASSERT_TRUE(m);
  insert_all(*m, texts(30));
  // The 30 texts took ids 1 to 30, so the trigger refuses exactly the next document.
  exec(path,
       "CREATE TRIGGER no_more BEFORE INSERT ON wal WHEN NEW.doc_id = 31 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(m->insert("黄河").ok());  // filed here, not on disk
  exec(path, "DROP TRIGGER no_more");
  ASSERT_TRUE(m->insert("李白").ok());
  ASSERT_TRUE(m->merge().ok());
  // The index holds document 31, which has no write-ahead row, so no replay could build the same
  // index and the flush must not claim it.
  EXPECT_EQ(meta_row(path), "");
  m.reset();
  EXPECT_FALSE(opens_like_a_replay(dir, path));
}

}  // namespace
}  // namespace quarnel_core
