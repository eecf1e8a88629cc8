#include "core/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/query_literal.h"

namespace quarnel_core {
namespace {

using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::word_index::WordIndex;
using quarnel_index::working_memory::WorkingEntry;
using quarnel_index::working_memory::WorkingMemory;
using quarnel_router::Router;

constexpr std::uint32_t code(std::uint32_t feat, std::uint32_t sim, std::uint32_t abs) {
  return feat << 16 | sim << 8 | abs;
}

// Every field, the score to its last bit.
std::string show(const QueryResult& r) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "doc=%llu hsh=0x%05X pos=%u level=%u score=%.9g words=%u text=",
                static_cast<unsigned long long>(r.doc_id), r.hsh, r.position,
                unsigned{r.match_level}, static_cast<double>(r.score), r.words_found);
  return buf + (r.text ? "\"" + *r.text + "\"" : std::string("none"));
}

std::vector<std::string> show(const std::vector<QueryResult>& rs) {
  std::vector<std::string> out;
  for (const QueryResult& r : rs) out.push_back(show(r));
  return out;
}

struct Memory {
  ArchiveIndex index;
  Router router;
  WorkingMemory wm{4096};
  DocTexts texts;
  WordIndex words;
  DocLengths lengths;
  Query query;

  void file(std::uint64_t doc, std::vector<std::uint32_t> codes, bool with_text = true) {
    index.merge_from_hsh_seq(doc, codes);
    lengths.add(doc, codes.size());
    if (with_text) texts.try_emplace(doc, "doc" + std::to_string(doc));
  }
  // A document with its words, one per code.
  void file_words(std::uint64_t doc, std::vector<std::uint32_t> codes,
                  std::vector<std::uint32_t> word_codes, bool with_text = true) {
    file(doc, codes, with_text);
    words.add_document(doc, word_codes);
  }
  std::vector<QueryResult> run(std::vector<std::uint32_t> codes, std::uint64_t top_k,
                               std::vector<std::uint32_t> query_words = {}) {
    return query.run(index, router, wm, texts, words, lengths, codes, query_words, top_k);
  }
  std::vector<QueryResult> literal(std::vector<std::uint32_t> codes, std::uint64_t top_k,
                                   std::vector<std::uint32_t> query_words = {}) {
    return literal_query(index, router, wm, texts, words, lengths, codes, query_words, top_k);
  }
};

QueryResult hit(std::uint64_t doc, std::uint32_t hsh, std::uint32_t pos, std::uint8_t level,
                float score, bool text, std::uint32_t words_found = 0) {
  QueryResult r;
  r.doc_id = doc;
  r.hsh = hsh;
  r.position = pos;
  r.match_level = level;
  r.score = score;
  r.words_found = words_found;
  if (text) r.text = "doc" + std::to_string(doc);
  return r;
}

// Word codes: A and C are two words with the noun code 0x1001, B the verb
// of 0x2002, D the noun of 0x1009.  The feature bits of a word code do not
// take part in matching.
constexpr std::uint32_t A = 0x0000101, B = 0x1000202, C = 0x2000301, D = 0x0000409;

// ---- fixed cases, checked on both paths ----------------------------------------

// Three drawers: nouns (0), verbs (1), a feature with no related drawers (5).
class QueryCases : public ::testing::Test {
 protected:
  void SetUp() override {
    m.file_words(1, {code(0, 0x10, 0x01), code(1, 0x20, 0x02), code(0, 0x10, 0x01)}, {A, B, C});
    m.file_words(2, {code(0, 0x10, 0x09)}, {D});            // same sim as 0x1001 only
    m.file(3, {code(0, 0x33, 0x33)});                       // same drawer only
    m.file(4, {code(1, 0x10, 0x07)}, /*with_text=*/false);  // related drawer, same sim
    m.file_words(5, {code(1, 0x20, 0x02), code(0, 0x10, 0x01)}, {B, A});  // two exact codes
    m.file(6, {code(5, 0x10, 0x01)});
  }
  // Both paths must give `want`.
  void expect(std::vector<std::uint32_t> codes, std::uint64_t top_k,
              const std::vector<QueryResult>& want, std::vector<std::uint32_t> words = {}) {
    EXPECT_EQ(show(m.run(codes, top_k, words)), show(want)) << "fast path";
    EXPECT_EQ(show(m.literal(codes, top_k, words)), show(want)) << "literal path";
  }
  Memory m;
};

TEST_F(QueryCases, NothingToFind) {
  expect({}, 5, {});
  expect({code(0, 0x10, 0x01)}, 0, {}, {A});
  Memory empty;
  EXPECT_TRUE(empty.run({code(0, 1, 1), code(14, 2, 2)}, 5, {A, B}).empty());
  EXPECT_TRUE(empty.literal({code(0, 1, 1)}, 5, {A}).empty());
}

TEST_F(QueryCases, EveryLevelWithItsScoreTextAndPosition) {
  const float related = 0.2f * 0.8f;
  // Query 0x1001 (noun): exact in 5 (position 1) and 1 (first position 0),
  // the shorter first; same sim in 2; same drawer in 3; verbs with sim 0x10
  // (doc 4) related.
  expect({code(0, 0x10, 0x01)}, 10,
         {hit(5, 0x01001, 1, 4, 1.0f, true), hit(1, 0x01001, 0, 4, 1.0f, true),
          hit(2, 0x01001, 0, 3, 0.7f, true), hit(3, 0x01001, 0, 2, 0.4f, false),
          hit(4, 0x01001, 0, 1, related, false)});
}

TEST_F(QueryCases, TrueWordsComeBeforeSharedCodes) {
  // The query word C holds code 0x1001 as A does: doc 1 holds C (at
  // position 2; the hit keeps the code's first position, 0), doc 5 only A.
  expect({code(0, 0x10, 0x01)}, 2,
         {hit(1, 0x01001, 0, 4, 1.0f, true, 1), hit(5, 0x01001, 1, 4, 1.0f, true)}, {C});
  // Both hold A: the shorter first.  The word's feature is not compared.
  for (std::uint32_t a : {A, A | 0x50000000u}) {
    expect({code(0, 0x10, 0x01)}, 10,
           {hit(5, 0x01001, 1, 4, 1.0f, true, 1), hit(1, 0x01001, 0, 4, 1.0f, true, 1),
            hit(2, 0x01001, 0, 3, 0.7f, true), hit(3, 0x01001, 0, 2, 0.4f, false),
            hit(4, 0x01001, 0, 1, 0.2f * 0.8f, false)},
           {a});
  }
  // More words before a longer run and before length: doc 1 holds C and A.
  expect({code(0, 0x10, 0x01), code(0, 0x10, 0x01)}, 2,
         {hit(1, 0x01001, 0, 4, 1.0f, true, 2), hit(5, 0x01001, 1, 4, 1.0f, true, 1)}, {C, A});
}

TEST_F(QueryCases, LongerRunsOfQueryWordsInOrderFirst) {
  // Both hold A and B: doc 5 as "B A", doc 1 as "A B C".
  expect({code(1, 0x20, 0x02), code(0, 0x10, 0x01)}, 2,
         {hit(5, 0x12002, 0, 4, 1.0f, true, 2), hit(1, 0x12002, 1, 4, 1.0f, true, 2)}, {B, A});
  expect({code(0, 0x10, 0x01), code(1, 0x20, 0x02)}, 2,
         {hit(1, 0x01001, 0, 4, 1.0f, true, 2), hit(5, 0x01001, 1, 4, 1.0f, true, 2)}, {A, B});
  // "A B C" holds the whole query, in order.
  expect({code(0, 0x10, 0x01), code(1, 0x20, 0x02), code(0, 0x10, 0x01)}, 1,
         {hit(1, 0x01001, 0, 4, 1.0f, true, 3)}, {A, B, C});
}

TEST_F(QueryCases, TiesWithoutWordsGoToExactCodesThenShorterDocumentsThenSmallerIds) {
  // Docs 1 and 5 both hold both codes; doc 5 is shorter and lists the verb
  // first.  Each takes the first query code and the first position under
  // that code's key.
  expect({code(1, 0x20, 0x02), code(0, 0x10, 0x01)}, 2,
         {hit(5, 0x12002, 0, 4, 1.0f, true), hit(1, 0x12002, 1, 4, 1.0f, true)});
  // Doc 7 matches one code exactly and ranks after the three matching two;
  // of those, 5 and 8 are as long, and 5 has the smaller id.
  m.file(7, {code(0, 0x10, 0x01)});
  m.file(8, {code(0, 0x10, 0x01), code(1, 0x20, 0x02)});
  expect({code(0, 0x10, 0x01), code(1, 0x20, 0x02)}, 4,
         {hit(5, 0x01001, 1, 4, 1.0f, true), hit(8, 0x01001, 0, 4, 1.0f, true),
          hit(1, 0x01001, 0, 4, 1.0f, true), hit(7, 0x01001, 0, 4, 1.0f, true)});
  // The cut at top_k follows the same order.
  expect({code(0, 0x10, 0x01), code(1, 0x20, 0x02)}, 3,
         {hit(5, 0x01001, 1, 4, 1.0f, true), hit(8, 0x01001, 0, 4, 1.0f, true),
          hit(1, 0x01001, 0, 4, 1.0f, true)});
}

TEST_F(QueryCases, RepeatedQueryCodesCountOnce) {
  // Doc 1 holds 0x1001 twice, the query names it twice: still one code.
  expect({code(0, 0x10, 0x01), code(0, 0x10, 0x01), code(1, 0x20, 0x02)}, 2,
         {hit(5, 0x01001, 1, 4, 1.0f, true), hit(1, 0x01001, 0, 4, 1.0f, true)});
  m.file(7, {code(0, 0x10, 0x01), code(0, 0x10, 0x01), code(0, 0x10, 0x01)});
  expect({code(0, 0x10, 0x01), code(0, 0x10, 0x01)}, 3,
         {hit(5, 0x01001, 1, 4, 1.0f, true), hit(1, 0x01001, 0, 4, 1.0f, true),
          hit(7, 0x01001, 0, 4, 1.0f, true)});
  // A repeated query word counts once too, and makes a run with itself
  // only where the document holds it twice in a row.
  expect({code(0, 0x10, 0x01), code(0, 0x10, 0x01)}, 2,
         {hit(5, 0x01001, 1, 4, 1.0f, true, 1), hit(1, 0x01001, 0, 4, 1.0f, true, 1)}, {A, A});
  m.file_words(9, {code(0, 0x10, 0x01), code(0, 0x10, 0x01), code(0, 0x10, 0x01)}, {A, A, D});
  expect({code(0, 0x10, 0x01), code(0, 0x10, 0x01)}, 2,
         {hit(9, 0x01001, 0, 4, 1.0f, true, 1), hit(5, 0x01001, 1, 4, 1.0f, true, 1)}, {A, A});
}

TEST_F(QueryCases, FeatureWithoutRelatedDrawersStaysInItsOwn) {
  // Feature 5's row is all zero: doc 6 only, though sim 0x10 is everywhere.
  expect({code(5, 0x10, 0x02)}, 10, {hit(6, 0x51002, 0, 3, 0.7f, true)});
}

TEST_F(QueryCases, LaterCodeWinsOnlyWithAStrictlyHigherScore) {
  // Code a (a verb) reaches docs 1 and 5 first, at level 2, and doc 2 at
  // level 1; the later code b replaces those hits with stronger ones.  Doc
  // 4's exact hit stays with a; docs 1, 4 and 5 each match one code exactly.
  const std::uint32_t a = code(1, 0x10, 0x07), b = code(0, 0x10, 0x01);
  expect({a, b}, 10,
         {hit(4, a, 0, 4, 1.0f, false), hit(5, b, 1, 4, 1.0f, true), hit(1, b, 0, 4, 1.0f, true),
          hit(2, b, 0, 3, 0.7f, true), hit(3, b, 0, 2, 0.4f, false)});
}

TEST(Query, WordsOrderEveryTier) {
  Memory m;
  const std::uint32_t x = 0x11, y = 0x12, z = 0x13;
  m.file_words(1, {code(0, 0x10, 0x05)}, {x});
  m.file_words(2, {code(0, 0x10, 0x06)}, {y});
  m.file_words(3, {code(0, 0x10, 0x07), code(0, 0x10, 0x07)}, {z, z});
  m.file_words(4, {code(0, 0x22, 0x01)}, {z});
  m.file(5, {code(0, 0x22, 0x02)});
  // Nothing exact: docs 1-3 share the sim, 4 and 5 only the drawer.  The
  // holders of z lead their tiers.
  const std::vector<QueryResult> want = {hit(3, code(0, 0x10, 0x01), 0, 3, 0.7f, true, 1),
                                         hit(1, code(0, 0x10, 0x01), 0, 3, 0.7f, true),
                                         hit(2, code(0, 0x10, 0x01), 0, 3, 0.7f, true),
                                         hit(4, code(0, 0x10, 0x01), 0, 2, 0.4f, false, 1),
                                         hit(5, code(0, 0x10, 0x01), 0, 2, 0.4f, false)};
  EXPECT_EQ(show(m.run({code(0, 0x10, 0x01)}, 10, {z})), show(want));
  EXPECT_EQ(show(m.literal({code(0, 0x10, 0x01)}, 10, {z})), show(want));
  EXPECT_EQ(show(m.run({code(0, 0x10, 0x01)}, 4, {z})),
            show(std::vector<QueryResult>(want.begin(), want.begin() + 4)));
}

TEST(Query, WorkingMemoryHitsComeFirstAndAreCountedOncePerCode) {
  Memory m;
  m.file(1, {code(0, 1, 1)});
  m.file(2, {code(0, 1, 1)});
  m.wm.remember(code(0, 1, 1), WorkingEntry{"remembered", 2});
  m.wm.remember(code(3, 3, 3), WorkingEntry{"unused", 9});
  QueryResult wm_hit = hit(2, code(0, 1, 1), 0, 4, 1.0f, false);
  wm_hit.text = "remembered";
  // Doc 2's working-memory hit precedes its index hit: position 0, the
  // entry's text.  Both docs count one exact code.
  EXPECT_EQ(show(m.run({code(0, 1, 1), code(0, 1, 1)}, 5)),
            show({hit(1, code(0, 1, 1), 0, 4, 1.0f, true), wm_hit}));
  EXPECT_EQ(m.wm.hits(code(0, 1, 1)), 2u);
  EXPECT_TRUE(m.run({code(0, 1, 1)}, 0).empty());
  EXPECT_EQ(m.wm.hits(code(0, 1, 1)), 3u);
  EXPECT_EQ(m.wm.hits(code(3, 3, 3)), 0u);
}

TEST(Query, UnsortedAndRepeatedIdsKeepTheFirstHitInListOrder) {
  Memory m;
  // Doc 9 is filed twice: its second filing adds a second entry to key
  // 0x0101 after doc 4's.  Doc 4's first hit is position 2.
  m.file(9, {code(0, 1, 2), code(0, 1, 1)});
  m.file(4, {code(0, 7, 7), code(0, 7, 7), code(0, 1, 1)});
  m.file(9, {code(0, 1, 1)});
  m.file(2, {code(1, 1, 5)});
  ASSERT_FALSE(m.index.ids_ascending());
  const float related = 0.2f * 0.8f;
  EXPECT_EQ(show(m.run({code(0, 1, 1)}, 10)),
            show({hit(4, 0x00101, 2, 4, 1.0f, true), hit(9, 0x00101, 1, 4, 1.0f, true),
                  hit(2, 0x00101, 0, 1, related, false)}));
}

// ---- differential: the fast path against the literal one ---------------------------

struct Shape {
  const char* name;
  std::vector<std::uint32_t> feats;  // features drawn for document and query codes
  unsigned sims, abses;              // values 0..sims-1, 0..abses-1; abses 0: abs = sim
  unsigned docs, max_len;
  int rounds = 25;
  bool dense = false;    // code 0/0/0 and its first word must have bitmaps
  bool repeats = false;  // half the documents copy an earlier one between codes of their own
};

std::uint32_t draw(std::mt19937_64& rng, const Shape& s) {
  const std::uint32_t f = s.feats[rng() % s.feats.size()];
  const std::uint32_t sim = static_cast<std::uint32_t>(rng() % s.sims);
  return code(f, sim, s.abses == 0 ? sim : static_cast<std::uint32_t>(rng() % s.abses));
}

TEST(QueryDifferential, FastEqualsLiteralOnRandomIndexes) {
  const Shape shapes[] = {
      {"crowded keys", {0, 1, 2, 3, 4, 5, 10, 14}, 3, 3, 60, 6},
      {"sim equals abs as the encoder makes them", {0, 1, 2, 3, 4, 10}, 8, 0, 120, 8},
      {"sparse", {0, 1, 2, 3, 4, 5, 6, 10, 14, 15}, 40, 40, 150, 4},
      {"one drawer", {0}, 4, 4, 40, 5},
      {"unrelated features", {5, 6, 7}, 2, 2, 30, 3},
      // Thousands of documents over a few codes and words: their lists are
      // long and dense enough to be read through bitmaps and fine skips.
      {"dense lists", {0}, 1, 1, 5000, 5, 2, true},
      {"dense lists in two drawers", {0, 1}, 2, 1, 8000, 6, 2},
      // Words held by thousands of documents: a query of one of them looks
      // for it in the shortest documents first.
      {"frequent words", {0}, 1, 1, 14000, 3, 2, true},
      // Texts that many documents repeat: a query taken from one is held
      // whole by documents of every length.
      {"repeated texts", {0, 1, 2, 3}, 12, 0, 400, 6, 25, false, true},
      {"repeated texts, many", {0, 1}, 6, 0, 6000, 4, 4, false, true},
      // Words each held by a hundred documents or so, too few for bitmaps,
      // in texts many documents repeat: the documents holding every word
      // of a query are gathered in several blocks, the later ones narrowed
      // by the lengths of the documents kept.
      {"long sparse lists", {0, 1, 2, 3}, 40, 1, 20000, 5, 2, false, true},
  };
  const std::uint64_t top_ks[] = {0, 1, 2, 3, 5, 17, 1000, UINT64_MAX};
  // A code stands for one of three words; the word code's feature is noise.
  auto word_of = [](std::mt19937_64& rng, std::uint32_t c) {
    return static_cast<std::uint32_t>(rng() % 16) << 28 | (c & 0xFFFF) << 2 |
           static_cast<std::uint32_t>(rng() % 3);
  };
  for (const Shape& shape : shapes) {
    std::mt19937_64 rng(12345);
    for (int round = 0; round < shape.rounds; ++round) {
      Memory m;
      std::uint64_t doc = 1 + rng() % 3;
      std::vector<std::vector<std::uint32_t>> docs, doc_words;
      for (unsigned d = 0; d < shape.docs; ++d) {
        std::vector<std::uint32_t> codes(rng() % (shape.max_len + 1)), words;
        for (std::uint32_t& c : codes) {
          c = draw(rng, shape);
          words.push_back(word_of(rng, c));
        }
        if (shape.repeats && !docs.empty() && rng() % 2 == 0) {
          const std::size_t p = rng() % docs.size();
          const std::size_t at = rng() % (codes.size() + 1);
          codes.insert(codes.begin() + static_cast<std::ptrdiff_t>(at), docs[p].begin(),
                       docs[p].end());
          words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), doc_words[p].begin(),
                       doc_words[p].end());
        }
        if (rng() % 4 != 0) {
          m.file_words(doc, codes, words, rng() % 4 != 0);
        } else {
          m.file(doc, codes, rng() % 4 != 0);  // no known words
        }
        docs.push_back(codes);
        doc_words.push_back(words);
        doc += 1 + rng() % 4;
      }
      ASSERT_TRUE(m.index.ids_ascending());
      ASSERT_TRUE(m.words.ids_ascending());
      if (shape.dense) {
        ASSERT_NE(m.index.drawer(0)->bitmap(static_cast<std::uint16_t>(code(0, 0, 0))), nullptr);
        ASSERT_NE(m.words.bitmap(word_of(rng, code(0, 0, 0)) & ~3u), nullptr);
      }
      for (int q = 0; q < 12; ++q) {
        std::vector<std::uint32_t> query, words;
        const std::size_t from = rng() % docs.size();
        if (q % 2 == 0 && !docs[from].empty()) {
          // A stretch of a document, now and then with a word changed.
          const std::size_t at = rng() % docs[from].size();
          const std::size_t n = std::min<std::size_t>(1 + rng() % 4, docs[from].size() - at);
          query.assign(docs[from].begin() + at, docs[from].begin() + at + n);
          words.assign(doc_words[from].begin() + at, doc_words[from].begin() + at + n);
          if (rng() % 3 == 0) words[rng() % n] = word_of(rng, query[0]);
        } else {
          query.resize(1 + rng() % 5);
          for (std::uint32_t& c : query) {
            const auto& other = docs[rng() % docs.size()];
            c = (!other.empty() && rng() % 3 != 0) ? other[rng() % other.size()] : draw(rng, shape);
            words.push_back(word_of(rng, c));
          }
        }
        if (rng() % 5 == 0) {  // repeated code and word
          query.push_back(query.front());
          words.push_back(words.front());
        }
        if (rng() % 7 == 0) {  // same key, other raw
          query.push_back(query.back() | 0x00F00000u);
          words.push_back(words.back());
        }
        for (std::uint64_t k : top_ks) {
          ASSERT_EQ(show(m.run(query, k, words)), show(m.literal(query, k, words)))
              << shape.name << " round " << round << " query " << q << " top_k " << k;
        }
      }
    }
  }
}

TEST(QueryDifferential, AnyFilingOrderGivesAWellFormedRanking) {
  std::mt19937_64 rng(777);
  const auto small = [&] { return static_cast<std::uint32_t>(rng() % 3); };
  for (int round = 0; round < 40; ++round) {
    Memory m;
    for (int d = 0; d < 50; ++d) {
      std::vector<std::uint32_t> codes(rng() % 6);
      for (std::uint32_t& c : codes) c = code(small(), small(), small());
      std::vector<std::uint32_t> words;
      for (std::uint32_t c : codes) words.push_back(c & 0x3);
      m.file_words(rng() % 20, codes, words, rng() % 2 == 0);
    }
    std::vector<std::uint32_t> query = {code(small(), small(), small()),
                                        code(small(), small(), small())};
    for (std::uint64_t k : {1u, 4u, 100u}) {
      const std::vector<QueryResult> got = m.run(query, k, {query[0] & 3, query[1] & 3});
      EXPECT_LE(got.size(), k);
      std::vector<std::uint64_t> ids;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ids.push_back(got[i].doc_id);
        if (i > 0) {
          EXPECT_GE(got[i - 1].score, got[i].score);
        }
      }
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a document twice";
    }
  }
}

}  // namespace
}  // namespace quarnel_core
