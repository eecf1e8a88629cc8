#include "index/word_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace quarnel_index::word_index {
namespace {

using Postings = std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>>;

Postings read(const PostingList* list) {
  Postings out;
  if (list == nullptr) return out;
  for (const auto& e : list->entries()) {
    out.emplace_back(e.doc_id(),
                     std::vector<std::uint32_t>(e.positions().begin(), e.positions().end()));
  }
  return out;
}

TEST(WordIndex, FilesEveryPositionUnderTheKeyWithoutFeature) {
  WordIndex index;
  EXPECT_EQ(index.get(5), nullptr);
  // Word 0x1234567 with features 1 and 9 is one word; 0x0000005 another.
  index.add_document(3, std::vector<std::uint32_t>{0x11234567, 0x00000005, 0x91234567});
  index.add_document(8, std::vector<std::uint32_t>{0x00000005});
  EXPECT_EQ(read(index.get(0x1234567)), (Postings{{3, {0, 2}}}));
  EXPECT_EQ(read(index.get(0xF1234567)), (Postings{{3, {0, 2}}}));
  EXPECT_EQ(read(index.get(5)), (Postings{{3, {1}}, {8, {0}}}));
  EXPECT_EQ(index.get(6), nullptr);
  EXPECT_EQ(index.len(), 2u);
  EXPECT_EQ(index.occurrences(), 4u);
  EXPECT_TRUE(index.ids_ascending());
  index.add_document(8, std::vector<std::uint32_t>{});
  EXPECT_FALSE(index.ids_ascending());
}

TEST(WordIndex, StoredFormIsBigEndianAndWholeOrNothing) {
  WordIndex index;
  EXPECT_TRUE(index.add_stored(4, std::string_view("\x10\x00\x00\x07\x00\x00\x00\x08", 8)));
  EXPECT_FALSE(index.add_stored(5, std::string_view("\x00\x00\x00\x07\x00", 5)));
  EXPECT_TRUE(index.add_stored(6, ""));
  EXPECT_EQ(read(index.get(7)), (Postings{{4, {0}}}));
  EXPECT_EQ(read(index.get(8)), (Postings{{4, {1}}}));
  EXPECT_EQ(index.occurrences(), 2u);
}

TEST(WordIndex, MatchesAMapThroughGrowth) {
  std::mt19937_64 rng(3);
  WordIndex index;
  std::map<std::uint32_t, Postings> want;
  for (std::uint64_t doc = 1; doc <= 3000; ++doc) {
    std::vector<std::uint32_t> words(rng() % 12);
    for (std::uint32_t& w : words) w = static_cast<std::uint32_t>(rng() % 5000) * 7919u;
    index.add_document(doc, words);
    for (std::uint32_t p = 0; p < words.size(); ++p) {
      Postings& list = want[words[p] & 0x0FFFFFFF];
      if (list.empty() || list.back().first != doc) list.push_back({doc, {}});
      list.back().second.push_back(p);
    }
  }
  EXPECT_EQ(index.len(), want.size());
  for (const auto& [key, postings] : want) ASSERT_EQ(read(index.get(key)), postings) << key;
  EXPECT_GT(index.memory_bytes(), 0u);
}

}  // namespace
}  // namespace quarnel_index::word_index
