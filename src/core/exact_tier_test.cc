#include "core/exact_tier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "index/archive_index.h"
#include "index/doc_lengths.h"
#include "index/word_index.h"

namespace quarnel_core {
namespace {

using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::word_index::WordIndex;

constexpr std::uint32_t code(std::uint32_t feat, std::uint32_t sim, std::uint32_t abs) {
  return feat << 16 | sim << 8 | abs;
}
// Words A and B with their codes; X shares A's code, Y B's; F is filler.
constexpr std::uint32_t A = 0x104, B = 0x208, X = 0x30C, F = 0x410, Y = 0x514;
constexpr std::uint32_t CA = code(0, 0x10, 0x01), CB = code(1, 0x20, 0x02),
                        CF = code(2, 0x30, 0x03);

struct Memory {
  ArchiveIndex index;
  WordIndex words;
  DocLengths lengths;

  // A document of `fill` filler words, then `ws`.
  void file(std::uint64_t doc, std::vector<std::uint32_t> ws, std::size_t fill) {
    std::vector<std::uint32_t> w(fill, F), c(fill, CF);
    for (std::uint32_t x : ws) {
      w.push_back(x);
      c.push_back(x == B || x == Y ? CB : CA);
    }
    index.merge_from_hsh_seq(doc, c);
    words.add_document(doc, w);
    lengths.add(doc, c.size());
  }
  // The tier's candidates for the query "A B", best first.
  std::vector<Candidate> gather(std::uint64_t open, std::vector<std::uint32_t> codes = {CA, CB},
                                std::vector<std::uint32_t> query_words = {A, B}) {
    QueryStop stop;
    QueryKeys keys;
    EXPECT_TRUE(keys.reduce(codes, stop));
    WordHits hits;
    hits.prepare(words, query_words, stop);
    DocMerge merge;
    ExactTier tier;
    std::vector<Candidate> out;
    tier.gather(index, lengths, keys, hits, merge, open, out);
    std::sort(out.begin(), out.end(), ranks_before);
    return out;
  }
};

std::vector<std::uint64_t> ids(const std::vector<Candidate>& cs, std::size_t n = SIZE_MAX) {
  std::vector<std::uint64_t> out;
  for (const Candidate& c : cs) {
    if (out.size() < n) out.push_back(c.doc_id);
  }
  return out;
}

// Eight documents hold "A B" in a run (longer as the id grows, but for 8,
// the shortest), twelve hold A alone, ten hold X, which shares A's code.
class ExactTierCases : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint64_t d = 1; d <= 8; ++d) m.file(d, {A, B}, d == 8 ? 0 : d);
    for (std::uint64_t d = 9; d <= 20; ++d) m.file(d, {A}, 30 - d);
    for (std::uint64_t d = 21; d <= 30; ++d) m.file(d, {X}, 1);
  }
  Memory m;
};

TEST_F(ExactTierCases, PlacesFilledByTheDocumentsHoldingEveryWordStopTheTier) {
  const auto out = m.gather(5);
  EXPECT_EQ(ids(out), (std::vector<std::uint64_t>{8, 1, 2, 3, 4}));
  for (const Candidate& c : out) {
    EXPECT_EQ(c.found, 2u);
    EXPECT_EQ(c.run, 2u);
    EXPECT_EQ(c.exact, 2u);
    EXPECT_NE(c.position, kPositionUnknown);
  }
}

TEST_F(ExactTierCases, TooFewHoldingEveryWordTakesThoseHoldingFewer) {
  // Eight hold both words: the places left go to the shortest holding A.
  const auto out = m.gather(10);
  EXPECT_EQ(ids(out, 10), (std::vector<std::uint64_t>{8, 1, 2, 3, 4, 5, 6, 7, 20, 19}));
  for (const Candidate& c : out) EXPECT_GE(c.found, 1u) << c.doc_id;
}

TEST_F(ExactTierCases, TooFewHoldingAnyWordMergesTheExactListsWhole) {
  // Twenty documents hold a query word; the ten holding only A's code follow.
  const auto out = m.gather(40);
  ASSERT_EQ(out.size(), 30u);
  for (std::size_t i = 20; i < 30; ++i) {
    EXPECT_EQ(out[i].found, 0u);
    EXPECT_EQ(out[i].doc_id, 21 + (i - 20));
    EXPECT_EQ(out[i].exact, 1u);
  }
}

TEST(ExactTier, ManyHoldingEveryWordInARunTakeTheShortestWithSmallerIdsFirst) {
  // A third of 6,000 documents hold "A B" in a run, at lengths that repeat
  // often; shorter ones hold "B A" (no run) or A alone.  Once the places are
  // held by documents with the longest run, only shorter ones are weighed,
  // and of those as short as the worst kept, the smaller ids.
  Memory m;
  std::vector<std::pair<std::size_t, std::uint64_t>> in_a_run;  // (length, id)
  for (std::uint64_t d = 1; d <= 6000; ++d) {
    if (d % 3 == 0) {
      const std::size_t fill = 4 + (d * 7919) % 40;
      m.file(d, {A, B}, fill);
      in_a_run.emplace_back(fill + 2, d);
    } else {
      m.file(d, d % 3 == 1 ? std::vector<std::uint32_t>{B, A} : std::vector<std::uint32_t>{A},
             d % 5);
    }
  }
  std::sort(in_a_run.begin(), in_a_run.end());
  for (const std::uint64_t open : {1u, 5u, 50u}) {
    SCOPED_TRACE(open);
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < open; ++i) want.push_back(in_a_run[i].second);
    const auto out = m.gather(open);
    EXPECT_EQ(ids(out, open), want);
    for (const Candidate& c : out) EXPECT_EQ(c.run, 2u) << c.doc_id;
  }
}

TEST(ExactTier, PlacesLeftToDocumentsHoldingFewerWordsTakeTheShortestOfThem) {
  // Two documents hold "A B"; thousands hold A beside Y, which shares B's
  // code, so that they match every exact code with one word; short ones
  // hold A alone.  The places after the first two go to the shortest
  // holding A and Y, the smaller id first among as short.
  Memory m;
  std::vector<std::pair<std::size_t, std::uint64_t>> a_and_y;  // (length, id)
  for (std::uint64_t d = 1; d <= 6000; ++d) {
    if (d == 3000 || d == 5000) {
      m.file(d, {A, B}, 60);
    } else if (d % 2 == 0) {
      const std::size_t fill = 4 + (d * 7919) % 40;
      m.file(d, {A, Y}, fill);
      a_and_y.emplace_back(fill + 2, d);
    } else {
      m.file(d, {A}, d % 4);
    }
  }
  std::sort(a_and_y.begin(), a_and_y.end());
  for (const std::uint64_t open : {3u, 5u, 40u}) {
    SCOPED_TRACE(open);
    std::vector<std::uint64_t> want{3000, 5000};
    for (std::size_t i = 0; want.size() < open; ++i) want.push_back(a_and_y[i].second);
    const auto out = m.gather(open);
    EXPECT_EQ(ids(out, open), want);
    for (std::size_t i = 2; i < out.size() && i < open; ++i) {
      EXPECT_EQ(out[i].found, 1u);
      EXPECT_EQ(out[i].exact, 2u);
    }
  }
}

TEST(ExactTier, OneFrequentWordTakesTheShortestDocuments) {
  // Thousands of documents hold A: the five shortest rank first, whichever
  // way the tier finds them.
  Memory m;
  for (std::uint64_t d = 1; d <= 6000; ++d) m.file(d, {A}, 3 + (d * 7919) % 50);
  const auto out = m.gather(5, {CA}, {A});
  std::vector<std::uint64_t> want;
  for (std::uint64_t d = 1; d <= 6000; ++d) {
    if (3 + (d * 7919) % 50 == 3) want.push_back(d);
  }
  want.resize(5);
  EXPECT_EQ(ids(out, 5), want);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i].position, 3u);
}

TEST(ExactTier, AWordOfOneDocumentInFortyTakesTheShortestDocumentsHoldingIt) {
  // 4,100 documents in 164,000 hold A.  Where they are among the shortest,
  // the visit shortest first finds them; where every document without A is
  // shorter than all those with it, it gives up and the walk in id order
  // finds them.  The five shortest holding A rank first either way.
  struct Case {
    const char* what;
    std::size_t (*fill)(std::uint64_t doc, bool holds);
  } cases[] = {
      {"held by short documents",
       [](std::uint64_t d, bool) -> std::size_t { return 2 + (d * 7919) % 30; }},
      {"held by long documents only",
       [](std::uint64_t d, bool holds) -> std::size_t { return holds ? 20 + (d * 7919) % 30 : 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Memory m;
    std::vector<std::pair<std::size_t, std::uint64_t>> holding;  // (length, id)
    for (std::uint64_t d = 1; d <= 164000; ++d) {
      const bool holds = d % 40 == 0;
      const std::size_t fill = c.fill(d, holds);
      m.file(d, holds ? std::vector<std::uint32_t>{A} : std::vector<std::uint32_t>{}, fill);
      if (holds) holding.emplace_back(fill + 1, d);
    }
    std::sort(holding.begin(), holding.end());
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < 5; ++i) want.push_back(holding[i].second);
    EXPECT_EQ(ids(m.gather(5, {CA}, {A}), 5), want);
  }
}

}  // namespace
}  // namespace quarnel_core
