/*
 * Checks how hits build up tier by tier, first with hand-made candidates given straight to the
 * hits, then with the weaker tiers run over a small index whose documents are chosen by how they
 * relate to one query code. Both tests compare one string of ids, match levels and text marks, so
 * order, level and text are checked together.
 */
#include "core/weaker_tiers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/query_hits.h"
#include "core/query_scores.h"
#include "index/archive_index.h"
#include "index/doc_lengths.h"
#include "index/word_index.h"
#include "router/router.h"

namespace quarnel_core {
namespace {

using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::word_index::WordIndex;

// The feature starts at bit 16, the sim at bit 8: code(1, 0x10, 0x07) is 0x11007. `sim` and `abs`
// must stay below 256 or they spill into the field above.
constexpr std::uint32_t code(std::uint32_t feat, std::uint32_t sim, std::uint32_t abs) {
  return feat << 16 | sim << 8 | abs;
}

// Each result ends in a space, the last one too, so the expected strings do as well.
std::string show(const std::vector<QueryResult>& rs) {
  std::string s;
  for (const QueryResult& r : rs) {
    s += std::to_string(r.doc_id) + "@" + std::to_string(r.match_level) + (r.text ? "t" : "") + " ";
  }
  return s;
}

TEST(QueryHits, EachTierAddsItsBestToThePlacesOpenAndTakesThem) {
  QueryHits hits;
  hits.start(4);
  DocTexts texts;
  texts.try_emplace(4, "four");
  const std::vector<std::uint32_t> codes{0x10101};
  auto c = [](std::uint64_t doc, std::uint32_t found, std::uint64_t length) {
    return Candidate{doc, length, found, found, 0, 0, 7};
  };
  // Document 4 leads because it has a found word, although it is the longest; 2 and 9 tie and come
  // out by id, not in the order given. Three of the four places are then used.
  std::vector<Candidate> tier{c(9, 0, 1), c(4, 1, 5), c(2, 0, 1)};
  hits.add_tier(tier, kSimLevel, kSimScore, codes, texts);
  EXPECT_TRUE(tier.empty());
  EXPECT_FALSE(hits.full());
  EXPECT_EQ(hits.open(), 1u);
  EXPECT_TRUE(hits.taken(4));
  EXPECT_TRUE(hits.taken(2));
  EXPECT_FALSE(hits.taken(3));
  // Two candidates compete for the one place left, and length 0 beats length 1.
  tier = {c(1, 0, 1), c(3, 0, 0)};
  hits.add_tier(tier, kFeatLevel, kFeatScore, codes, texts);
  EXPECT_TRUE(hits.full());
  EXPECT_EQ(show(hits.take()), "4@3t 2@3 9@3 3@2 ");  // the shorter of the second tier
}

TEST(WeakerTiers, SameSimThenSameDrawerThenRelatedEachDocumentOnce) {
  ArchiveIndex index;
  DocLengths lengths;
  DocTexts texts;
  auto file = [&](std::uint64_t doc, std::vector<std::uint32_t> codes) {
    index.merge_from_hsh_seq(doc, codes);
    lengths.add(doc, codes.size());
    texts.try_emplace(doc, "doc" + std::to_string(doc));
  };
  const std::uint32_t q = code(0, 0x10, 0x01);
  file(1, {q});                                         // the exact key: an earlier tier's
  file(2, {code(0, 0x10, 0x09)});                       // same sim
  file(3, {code(0, 0x33, 0x33)});                       // same drawer
  file(4, {code(1, 0x10, 0x07)});                       // a related drawer, same sim
  file(5, {code(0, 0x33, 0x33), code(0, 0x10, 0x09)});  // same sim, and same drawer after it
  file(6, {code(5, 0x10, 0x01)});                       // no relation
  const quarnel_router::Router router;
  const std::vector<std::uint32_t> codes{q};
  QueryStop stop;
  QueryKeys keys;
  ASSERT_TRUE(keys.reduce(codes, stop));
  WordIndex word_index;
  WordHits words;
  words.prepare(word_index, {}, stop);
  words.at_least(1);
  DocMerge merge;
  WeakerTiers tiers;
  // With 1 place the exact hit leaves nothing to add, with 3 the same-sim tier fills the rest, and
  // with 100 every tier runs. The merge, word hits and tiers are reused between rounds, so state
  // left behind by one would show in the next.
  for (std::uint64_t top_k : {1u, 3u, 100u}) {
    QueryHits hits;
    hits.start(top_k);
    std::vector<Candidate> exact{{1, 1, 0, 0, 1, 0, 0}};
    hits.add_tier(exact, kExactLevel, kExactScore, codes, texts);
    tiers.add(index, router, codes, keys, texts, lengths, words, merge, hits);
    const std::string all = "1@4t 2@3t 5@3t 3@2 4@1 ";
    std::string want;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < top_k && at < all.size(); ++i) {
      // Cuts the first top_k entries out of `all`: for 3 that is "1@4t 2@3t 5@3t ".
      const std::size_t next = all.find(' ', at) + 1;
      want += all.substr(at, next - at);
      at = next;
    }
    EXPECT_EQ(show(hits.take()), want) << "top_k " << top_k;
  }
}

}  // namespace
}  // namespace quarnel_core
