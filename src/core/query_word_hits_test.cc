/*
 * Checks WordHits against answers worked out from plain copies of the documents. A seeded corpus
 * goes word for word into both a WordIndex and a vector, so a count over the vector gives the hits
 * at_least() must find. Those hits, filtered by document length, are in turn the reference for the
 * block-by-block gathering of start_all() and more(). Runs are checked on four tiny documents
 * instead, where they can be read off by eye.
 */
#include "core/query_word_hits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hsh/word_code.h"
#include "index/doc_lengths.h"
#include "index/word_index.h"

namespace quarnel_core {
namespace {

using quarnel_hsh::word_code::word_key;
using quarnel_index::word_index::WordIndex;

// Documents over a vocabulary of eight words: words 0-2 in most documents
// (their lists keep bitmaps), 3-5 in a few, 6 in none, 7 in one.
struct Corpus {
  WordIndex index;
  std::vector<std::vector<std::uint32_t>> docs;  // by doc_id - 1
  static std::uint32_t word(std::uint32_t w) { return 0x100 + 4 * w; }

  explicit Corpus(std::uint64_t seed) {
    // The draws share one generator, so an added or removed draw changes every document after it.
    std::mt19937_64 rng(seed);
    for (std::uint64_t d = 1; d <= 3000; ++d) {
      std::vector<std::uint32_t> ws;
      for (std::uint32_t w = 0; w < 3; ++w) {
        // Three in four documents get each of these words, about 2250 of 3000; one in forty gets
        // each of words 3 to 5, about 75.
        if (rng() % 4 != 0) ws.push_back(word(w));
      }
      for (std::uint32_t w = 3; w < 6; ++w) {
        if (rng() % 40 == 0) ws.push_back(word(w));
      }
      if (d == 1234) ws.push_back(word(7));
      std::shuffle(ws.begin(), ws.end(), rng);
      // The repeat makes a document longer than its count of distinct words, so counting
      // occurrences instead of words would show up as a wrong `found`.
      if (!ws.empty() && rng() % 3 == 0) ws.push_back(ws.front());
      // Documents left without words are added too, which keeps document d at docs[d - 1].
      index.add_document(d, ws);
      docs.push_back(ws);
    }
  }
  // Sets on both sides count a word once: the query {2, 2, 5, 1} gives at most 3.
  std::uint32_t holds(std::uint64_t d, const std::vector<std::uint32_t>& query) const {
    std::set<std::uint32_t> q(query.begin(), query.end()), held;
    for (std::uint32_t w : docs[d - 1]) {
      if (q.count(w)) held.insert(w);
    }
    return static_cast<std::uint32_t>(held.size());
  }
};

// `hits` prepared for the query of Corpus words `q`; the query's word codes.
std::vector<std::uint32_t> prepare(WordHits& hits, const Corpus& c,
                                   const std::vector<std::uint32_t>& q) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t w : q) words.push_back(Corpus::word(w));
  QueryStop stop;
  hits.prepare(c.index, words, stop);
  EXPECT_FALSE(stop.stopped());
  return words;
}

// The run is left out, since it stays kRunUnknown until run_of() asks for it.
std::string show(const WordHits::Hit& h) {
  return std::to_string(h.doc_id) + "/" + std::to_string(h.found);
}

TEST(WordHits, AtLeastNeedFindsWhatABruteForceFinds) {
  const Corpus c(9);
  // Guards the corpus itself: the queries below cover lists with and without a bitmap only while
  // these two hold.
  ASSERT_NE(c.index.bitmap(word_key(Corpus::word(0))), nullptr);
  ASSERT_EQ(c.index.bitmap(word_key(Corpus::word(3))), nullptr);
  const std::vector<std::vector<std::uint32_t>> queries = {
      {0}, {3}, {0, 1}, {0, 1, 2}, {3, 4}, {0, 3}, {0, 1, 3, 4}, {6, 0, 3}, {7, 0}, {2, 2, 5, 1},
  };
  for (const auto& q : queries) {
    WordHits hits;
    const std::vector<std::uint32_t> words = prepare(hits, c, q);
    // size() leaves out repeats and words without a list, so {6, 0, 3} is asked for 1 and 2 only.
    // One object serves each `need`, so hits of an earlier call must not linger.
    for (std::uint32_t need = 1; need <= hits.size(); ++need) {
      hits.at_least(need);
      std::vector<std::string> got, want;
      for (const WordHits::Hit& h : hits.hits()) got.push_back(show(h));
      for (std::uint64_t d = 1; d <= c.docs.size(); ++d) {
        const std::uint32_t n = c.holds(d, words);
        if (n >= need) want.push_back(std::to_string(d) + "/" + std::to_string(n));
      }
      EXPECT_EQ(got, want) << "query of " << q.size() << " words, need " << need;
    }
  }
}

TEST(WordHits, StreamedHitsAreTheDocumentsHoldingEveryWordNarrowedByLength) {
  const Corpus c(9);
  quarnel_index::doc_lengths::DocLengths lengths;
  for (std::uint64_t d = 1; d <= c.docs.size(); ++d) lengths.add(d, c.docs[d - 1].size());
  // Lists with bitmaps and without, every list with one ({0, 1}, {0, 1, 2}).
  const std::vector<std::vector<std::uint32_t>> queries = {
      {0, 3}, {3, 4}, {0, 1, 3, 4}, {6, 0, 3}, {2, 2, 5, 1}, {0, 1}, {0, 1, 2}, {3}};
  for (const auto& q : queries) {
    WordHits hits;
    prepare(hits, c, q);
    ASSERT_EQ(hits.streams(), hits.size() >= 2) << "query of " << q.size() << " words";
    if (!hits.streams()) continue;
    hits.at_least(hits.size());
    // Copied because hits() is a view of the vector that start_all() empties.
    const std::vector<WordHits::Hit> all(hits.hits().begin(), hits.hits().end());
    // UINT64_MAX leaves no document out here. With 3, the query {0, 1, 2} must give nothing, as a
    // document holding all three words has a length of at least 3.
    for (const std::uint64_t shorter_than : {UINT64_MAX, std::uint64_t{4}, std::uint64_t{3}}) {
      std::vector<std::string> got, want;
      for (const WordHits::Hit& h : all) {
        if (lengths.find(h.doc_id).value_or(0) < shorter_than) want.push_back(show(h));
      }
      hits.start_all();
      EXPECT_TRUE(hits.hits().empty());
      // The hits pile up in hits() across calls, so the body has nothing to do.
      while (hits.more(lengths, shorter_than)) {
      }
      for (const WordHits::Hit& h : hits.hits()) got.push_back(show(h));
      EXPECT_EQ(got, want) << "query of " << q.size() << " words, shorter than " << shorter_than;
    }
  }
}

TEST(WordHits, RunsAreReadFromThePositions) {
  WordIndex index;
  const std::uint32_t a = Corpus::word(0), b = Corpus::word(1), x = Corpus::word(2);
  index.add_document(1, std::vector<std::uint32_t>{a, x, b});  // both, apart
  index.add_document(2, std::vector<std::uint32_t>{x, a, b});  // both, in a run
  index.add_document(3, std::vector<std::uint32_t>{b, a});     // both, out of order
  index.add_document(4, std::vector<std::uint32_t>{a});
  WordHits hits;
  QueryStop stop;
  const std::vector<std::uint32_t> query{a, b, a};
  hits.prepare(index, query, stop);
  ASSERT_EQ(hits.size(), 2u);
  // Two distinct words can cover all three query places; one word covers a single place, as no two
  // neighbours are equal.
  EXPECT_EQ(hits.bound(2), 3u);  // a b a
  EXPECT_EQ(hits.bound(1), 1u);
  hits.at_least(1);
  hits.rewind();
  std::vector<std::uint32_t> runs;
  for (WordHits::Hit& h : hits.hits()) runs.push_back(hits.run_of(h));
  // Document 3 holds b a, which is the query's second and third words, hence 2; in document 1 the
  // x between a and b cuts the run to 1.
  EXPECT_EQ(runs, (std::vector<std::uint32_t>{1, 2, 2, 1}));
  // The walk by ascending id finds each document's hit, and none for others.
  hits.rewind();
  // The ids asked for must ascend from the rewind on: 2, 3, then 5, which lies past the last hit.
  EXPECT_EQ(hits.of(2)->found, 2u);
  EXPECT_EQ(hits.of(3)->found, 2u);
  EXPECT_EQ(hits.of(5), nullptr);
}

}  // namespace
}  // namespace quarnel_core
