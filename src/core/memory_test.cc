#include "core/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarnel_core {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarnel-memory-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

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

}  // namespace
}  // namespace quarnel_core
