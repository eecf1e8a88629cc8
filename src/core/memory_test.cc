#include "core/memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/failing_vfs.h"
#include "store/sqlite_backend.h"
#include "util/helper_thread.h"
#include "util/temp_dir.h"

namespace quarnel_core {
namespace {

using quarnel::TempDir;

std::unique_ptr<Memory> open_ok(const std::string& path) {
  auto m = Memory::open(path, Precision::Light, 50, 4096);
  if (!m.ok()) ADD_FAILURE() << m.error().display();
  return m.ok() ? std::move(m).value() : nullptr;
}

std::uint64_t insert_ok(Memory& m, std::string_view text) {
  auto id = m.insert(text);
  if (!id.ok()) ADD_FAILURE() << id.error().display();
  return id.ok() ? *id : 0;
}

TEST(Memory, IdsContinueAcrossReopeningAndTheIndexIsReplayed) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  {
    auto m = open_ok(path);
    ASSERT_TRUE(m);
    for (std::uint64_t want = 1; want <= 3; ++want) EXPECT_EQ(insert_ok(*m, "今天天气很好"), want);
    EXPECT_EQ(m->get_stats().doc_count, 3u);
  }
  auto again = open_ok(path);
  ASSERT_TRUE(again);
  const MemoryStats s = again->get_stats();
  EXPECT_EQ(s.next_doc_id, 4u);
  EXPECT_EQ(s.doc_count, 0u);
  std::uint64_t refs = 0;
  for (std::uint8_t f = 0; f < 16; ++f) refs += again->drawer_stats(f)->total_doc_refs;
  EXPECT_GE(refs, 3u);  // every document holds at least one code
  EXPECT_EQ(insert_ok(*again, "明天"), 4u);
}

TEST(Memory, TwoMemoriesOnOneFileNeverRepeatAnId) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto a = open_ok(path);
  auto b = open_ok(path);
  ASSERT_TRUE(a && b);
  std::vector<std::uint64_t> seen;
  std::vector<std::string_view> texts = {"一", "二", "三"};
  for (int round = 0; round < 3; ++round) {
    seen.push_back(insert_ok(*a, "甲"));
    seen.push_back(insert_ok(*b, "乙"));
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE(b->insert_batch(texts, ids).ok());
    seen.insert(seen.end(), ids.begin(), ids.end());
  }
  std::vector<std::uint64_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Ids keep rising in the order of the writes.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(Memory, DrawerInspectionRefusesFeaturesBeyondFifteen) {
  TempDir dir;
  auto m = open_ok(dir.file("m.db"));
  ASSERT_TRUE(m);
  for (unsigned feat : {16u, 200u, 255u}) {
    auto s = m->drawer_stats(static_cast<std::uint8_t>(feat));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "feat 超出 4-bit 范围");
    EXPECT_FALSE(m->scan_bucket(static_cast<std::uint8_t>(feat), 0).ok());
  }
  EXPECT_TRUE(m->drawer_stats(15).ok());
}

// A database whose write-ahead table holds one document with id `doc_id`,
// as a foreign or damaged file may.
void seed_wal_row(const std::string& path, std::int64_t doc_id) {
  ASSERT_TRUE(open_ok(path));  // creates the schema
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "INSERT INTO wal (record_type, timestamp_ms, doc_id, hsh_seq_bytes, checksum) "
      "VALUES (1, 0, " +
      std::to_string(doc_id) + ", x'00000001001205', 0)";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(Memory, IdsAtTheTopOfTheRangeAreNeverRepeated) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // (stored id, ids the next inserts get before the range is used up)
  const struct {
    std::int64_t stored;
    std::vector<std::uint64_t> granted;
  } cases[] = {
      {-4, {kTop - 2, kTop - 1}},  // 2^64 - 4: two ids left
      {-2, {}},                    // 2^64 - 2: the counter reaches the top at once
      {-1, {1, 2, 3}},             // the top itself leaves the counter alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    const std::string path = dir.file("m.db");
    seed_wal_row(path, c.stored);
    std::vector<std::uint64_t> ids;
    {
      auto m = open_ok(path);
      ASSERT_TRUE(m);
      std::vector<std::string_view> texts = {"一", "二", "三"};
      auto done = m->insert_batch(texts, ids);
      EXPECT_EQ(ids, c.granted);
      if (c.granted.size() < texts.size()) {
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().kind(), MemoryError::Kind::Index);
        EXPECT_EQ(done.error().display(), std::string("索引错误: ") + Memory::kIdsExhausted);
        // A refused insert changes nothing, the memory goes on answering.
        const auto before = m->get_stats();
        EXPECT_FALSE(m->insert("四").ok());
        EXPECT_EQ(m->get_stats().next_doc_id, before.next_doc_id);
        EXPECT_EQ(m->get_stats().doc_count, before.doc_count);
        EXPECT_TRUE(m->scan_bucket(0, 0x12).ok());
      } else {
        EXPECT_TRUE(done.ok());
      }
    }
    // Reopened, the memory hands out none of these ids again.
    auto again = open_ok(path);
    ASSERT_TRUE(again);
    auto more = again->insert("五");
    if (more.ok()) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), *more), 0);
      EXPECT_NE(*more, kTop);
    }
  }
}

// ---- failures of the file system and stops ---------------------------------

std::vector<std::uint64_t> stored_ids(const std::string& path) {
  auto store = quarnel_store::sqlite::SQLiteBackend::open(path);
  if (!store.ok()) ADD_FAILURE() << store.error().display();
  std::vector<std::uint64_t> ids;
  if (!store.ok()) return ids;
  auto rows = (*store)->read_wal();
  if (!rows.ok()) ADD_FAILURE() << rows.error().display();
  if (rows.ok()) {
    for (const auto& r : *rows) ids.push_back(r.doc_id);
  }
  return ids;
}

std::vector<std::string> numbered_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i)
    texts.push_back("第" + std::to_string(i) + "条：今天北京天气很好。");
  return texts;
}

std::vector<std::uint64_t> one_to(std::uint64_t last) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= last; ++id) ids.push_back(id);
  return ids;
}

// Writes of the journal fail at COMMIT while a batch runs, for batches that
// span several transactions and are encoded on the second thread.  Whatever
// the failure, the texts before the one it is reported for are stored, that
// one is the first not stored (its id used, filed here only), and nothing
// after it is stored or filed.
TEST(MemoryFaults, FailedCommitsKeepEveryTextBeforeTheFailingOne) {
  using Rule = quarnel_store::testing::FailingVfs::Rule;
  struct Case {
    const char* name;
    Rule rule;
    bool from_second_transaction;  // else from the start
    std::uint64_t least_failing;
  };
  // A one-off failure is written again; the batch completes unless it hit a
  // row rather than a commit (journal pages may spill before the commit).
  const Case cases[] = {
      {"lasting, from the second transaction", {"-wal", 0, SIZE_MAX, INT64_MAX}, true, 2},
      // The first transaction does not fit whole; a prefix of it does.
      {"a journal that cannot grow past 3 MB", {"-wal", SIZE_MAX, 0, 3 << 20}, false, 2},
      {"one failed write in the second transaction", {"-wal", 0, 1, INT64_MAX}, true, 2},
      {"lasting, from the first write", {"-wal", 0, SIZE_MAX, INT64_MAX}, false, 1},
      // The commit's data is on disk although SQLite hears it is not.
      {"a sync that fails after syncing", {"-wal", SIZE_MAX, 0, INT64_MAX, 0, 1}, true, 2},
  };
  // Long enough for several transactions (each is a quarter of a second).
  const std::vector<std::string> owned = numbered_texts(150000);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("m.db");
    std::vector<std::uint64_t> ids;
    std::uint64_t failing = 0;
    {
      quarnel_store::testing::FailingVfs vfs;
      auto m = open_ok(path);
      ASSERT_TRUE(m);
      if (!c.from_second_transaction) vfs.set(c.rule);
      std::size_t commits = 0;
      auto done = m->insert_batch(texts, ids, [&](std::size_t) {
        if (++commits == 1 && c.from_second_transaction) vfs.set(c.rule);
        return true;
      });
      EXPECT_GT(vfs.failed(), 0u);
      vfs.heal();
      if (done.ok()) {
        EXPECT_TRUE(c.rule.failures == 1 || c.rule.sync_failures == 1);
        EXPECT_EQ(ids, one_to(texts.size()));
        EXPECT_EQ(stored_ids(path), ids);
        continue;
      }
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().kind(), MemoryError::Kind::Store);
      EXPECT_EQ(done.error().display().rfind("存储错误: SQLite 错误: ", 0), 0u)
          << done.error().display();
      // The store's error is kept whole: SQLite's result code of the failed
      // write (a full disk) or sync (an I/O error) stays readable.
      ASSERT_TRUE(done.error().store_error());
      EXPECT_EQ(done.error().store_error()->kind(), quarnel_store::StoreError::Kind::Sqlite);
      const int code = done.error().store_error()->sqlite_code();
      EXPECT_TRUE(code == SQLITE_FULL || code == SQLITE_IOERR_FSYNC)
          << code << " " << done.error().display();
      failing = m->next_doc_id() - 1;
      EXPECT_GE(failing, c.least_failing);
      // A failing flush is reported at the stored document that made it
      // due; any other failure at the first text not stored.
      if (ids.size() == failing) {
        EXPECT_EQ(ids, one_to(failing));
        EXPECT_EQ(stored_ids(path), ids);
        continue;
      }
      EXPECT_EQ(ids, one_to(failing - 1));
      EXPECT_EQ(m->get_stats().doc_count, failing);
      EXPECT_TRUE(m->decode(failing).has_value());
      EXPECT_FALSE(m->decode(failing + 1).has_value());
    }
    // Reopened, the stored texts are all there.  The failing text's id is
    // free again, unless only its docs row failed: then its write-ahead row
    // stands, as for a single insert.
    const std::vector<std::uint64_t> stored = stored_ids(path);
    const bool with_failing = stored == one_to(failing);
    EXPECT_TRUE(with_failing || stored == one_to(failing - 1)) << stored.size();
    auto again = open_ok(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(insert_ok(*again, "又一条"), with_failing ? failing + 1 : failing);
  }
}

// A batch asked to stop ends right after a commit: what it inserted is
// stored and filed, the rest is untouched, and the call says why it ended.
// Where no thread can be started, the batch is encoded, its words filed,
// the replay filed and the saved index read on the calling thread, with
// the same outcome.
TEST(Memory, WithoutHelperThreadsTheCallingThreadDoesTheWork) {
  const std::vector<std::string> owned = numbered_texts(20000);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  const std::vector<std::string_view> queries = {"北京天气", "第19999条", "今天很好",
                                                 "第7条：今天"};
  struct Seen {
    std::vector<std::uint64_t> ids;
    MemoryStats stats;
    std::vector<std::vector<std::uint64_t>> hits;  // doc ids, then words found, of each query
    bool fast_open = false;
  };
  const auto look = [&](Memory& m, Seen& seen) {
    seen.stats = m.get_stats();
    seen.hits.clear();
    for (std::string_view q : queries) {
      auto hits = m.query(q, 20);
      ASSERT_TRUE(hits.ok()) << hits.error().display();
      std::vector<std::uint64_t> got;
      for (const QueryResult& h : *hits) {
        got.push_back(h.doc_id);
        got.push_back(h.words_found);
        got.push_back(h.match_level);
      }
      seen.hits.push_back(got);
    }
  };
  Seen with[2], without[2];  // after the batch, after reopening
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "without threads" : "with threads");
    std::optional<quarnel::testing::NoHelperThreads> no_threads;
    if (refused) no_threads.emplace();
    Seen* seen = refused ? without : with;
    TempDir dir;
    const std::string path = dir.file("m.db");
    {
      auto m = open_ok(path);
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->insert_batch(texts, seen[0].ids).ok());
      look(*m, seen[0]);
      ASSERT_TRUE(m->merge().ok());
    }
    auto again = open_ok(path);
    ASSERT_TRUE(again);
    look(*again, seen[1]);
    seen[1].fast_open = again->loaded_through().has_value();
  }
  for (int stage = 0; stage < 2; ++stage) {
    EXPECT_EQ(without[stage].ids, with[stage].ids);
    EXPECT_EQ(without[stage].stats.next_doc_id, with[stage].stats.next_doc_id);
    EXPECT_EQ(without[stage].stats.doc_count, with[stage].stats.doc_count);
    EXPECT_EQ(without[stage].hits, with[stage].hits);
  }
  EXPECT_EQ(with[0].ids, one_to(texts.size()));
  EXPECT_TRUE(with[1].fast_open);
  EXPECT_TRUE(without[1].fast_open);
  EXPECT_FALSE(with[1].hits[0].empty());
}

// A commit that fails is written again, unless another writer took the
// same ids meanwhile: then nothing of the batch is written, no id is
// repeated, and the failure is reported.
TEST(MemoryFaults, ARewriteIsRefusedOnceAnotherWriterTookTheIds) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  quarnel_store::testing::FailingVfs vfs;
  auto a = open_ok(path);
  auto b = open_ok(path);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(insert_ok(*a, "第一篇"), 1u);
  std::uint64_t theirs = 0;
  quarnel_store::testing::FailingVfs::Rule rule;
  rule.ok_writes = 0;  // the batch's commit
  rule.failures = 1;
  rule.after_failure = [&] { theirs = insert_ok(*b, "另一个写入者的文档"); };
  vfs.set(rule);
  const std::vector<std::string_view> texts = {"甲的文档", "乙的文档"};
  std::vector<std::uint64_t> ids;
  auto done = a->insert_batch(texts, ids);
  EXPECT_EQ(vfs.failed(), 1u);
  vfs.heal();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), MemoryError::Kind::Store);
  EXPECT_EQ(theirs, 2u);  // the id the batch had taken
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(stored_ids(path), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(b->decode(2), "另一个写入者的文档");
  EXPECT_EQ(insert_ok(*a, "第三篇"), 3u);
}

TEST(MemoryFaults, AStoppedBatchEndsAtACommit) {
  // Long enough for several transactions.
  const std::vector<std::string> owned = numbered_texts(150000);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto m = open_ok(path);
  ASSERT_TRUE(m);
  std::vector<std::uint64_t> ids;
  auto done = m->insert_batch(texts, ids, [](std::size_t) { return false; });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), MemoryError::Kind::Interrupted);
  ASSERT_FALSE(ids.empty());
  EXPECT_LT(ids.size(), texts.size());
  EXPECT_EQ(ids, one_to(ids.size()));
  EXPECT_EQ(m->next_doc_id(), ids.size() + 1);
  EXPECT_EQ(m->get_stats().doc_count, ids.size());
  EXPECT_EQ(stored_ids(path), ids);
}

}  // namespace
}  // namespace quarnel_core
