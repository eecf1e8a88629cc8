#include "core/memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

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
      "VALUES (1, 0, " + std::to_string(doc_id) + ", x'00000001001205', 0)";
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

}  // namespace
}  // namespace quarnel_core
