/*
 * Checks the merge against a sorted list of (doc_id, place) pairs over random lists, and that one
 * DocMerge can be used again after clear(). Both tests read the result through drain(), which
 * calls start() itself, so they only add lists beforehand. They give each list a code_index of 100
 * plus its place, which lets drain() check that cursor and place belong together.
 */
#include "core/doc_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "index/posting.h"

namespace quarnel_core {
namespace {

using quarnel_index::posting::PostingList;

// Merges the lists, added in order, and returns what the merge yields:
// (doc_id, place) pairs and each entry's code_index.
std::vector<std::pair<std::uint64_t, std::uint32_t>> drain(DocMerge& merge) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  merge.start();
  while (!merge.empty()) {
    out.emplace_back(merge.top().at->doc_id(), merge.top_place());
    EXPECT_EQ(merge.top().code_index, 100 + merge.top_place());
    merge.advance_top();
  }
  return out;
}

TEST(DocMerge, YieldsEveryEntryByDocThenPlace) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<PostingList> lists(1 + rng() % 9);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> want;
    std::vector<std::size_t> nonempty;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      std::set<std::uint64_t> ids;
      // Over a quarter of the lists come out empty on average, and ids below 1000 make lists share
      // documents.
      const std::size_t n = rng() % 4 == 0 ? 0 : rng() % 300;
      while (ids.size() < n) ids.insert(rng() % 1000);
      for (std::uint64_t d : ids) lists[l].add(d, 0);
      if (!ids.empty()) nonempty.push_back(l);
    }
    // Empty lists take no place: places count the lists holding entries.
    DocMerge merge;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      // For an empty list this is nonempty.size(), which goes unused: add() drops the list and it
      // has no entries for want.
      const auto place = static_cast<std::uint32_t>(std::find(nonempty.begin(), nonempty.end(), l) -
                                                    nonempty.begin());
      merge.add(lists[l], 100 + place, 0);
      for (const auto& e : lists[l].entries()) want.emplace_back(e.doc_id(), place);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(drain(merge), want) << "round " << round;
  }
}

TEST(DocMerge, StartsAgainAfterClear) {
  PostingList a, b;
  for (std::uint64_t d : {3, 9}) a.add(d, 0);
  for (std::uint64_t d : {1, 9}) b.add(d, 0);
  DocMerge merge;
  merge.add(a, 100, 0);
  merge.add(b, 101, 0);
  using P = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  // Both lists hold 9: a, at place 0, yields it before b, at place 1.
  EXPECT_EQ(drain(merge), (P{{1, 1}, {3, 0}, {9, 0}, {9, 1}}));
  merge.clear();
  EXPECT_TRUE(merge.empty());
  merge.add(b, 100, 0);
  EXPECT_EQ(drain(merge), (P{{1, 0}, {9, 0}}));
}

}  // namespace
}  // namespace quarnel_core
