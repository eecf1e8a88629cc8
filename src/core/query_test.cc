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
using quarnel_index::working_memory::WorkingEntry;
using quarnel_index::working_memory::WorkingMemory;
using quarnel_router::Router;

constexpr std::uint32_t code(std::uint32_t feat, std::uint32_t sim, std::uint32_t abs) {
  return feat << 16 | sim << 8 | abs;
}

// Every field, the score to its last bit.
std::string show(const QueryResult& r) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "doc=%llu hsh=0x%05X pos=%u level=%u score=%.9g text=",
                static_cast<unsigned long long>(r.doc_id), r.hsh, r.position,
                unsigned{r.match_level}, static_cast<double>(r.score));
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
  Query query;

  void file(std::uint64_t doc, std::vector<std::uint32_t> codes, bool with_text = true) {
    index.merge_from_hsh_seq(doc, codes);
    if (with_text) texts[doc] = "doc" + std::to_string(doc);
  }
  std::vector<QueryResult> run(std::vector<std::uint32_t> codes, std::uint64_t top_k) {
    return query.run(index, router, wm, texts, codes, top_k);
  }
  std::vector<QueryResult> literal(std::vector<std::uint32_t> codes, std::uint64_t top_k) {
    return literal_query(index, router, wm, texts, codes, top_k);
  }
};

QueryResult hit(std::uint64_t doc, std::uint32_t hsh, std::uint32_t pos, std::uint8_t level,
                float score, bool text) {
  QueryResult r;
  r.doc_id = doc;
  r.hsh = hsh;
  r.position = pos;
  r.match_level = level;
  r.score = score;
  if (text) r.text = "doc" + std::to_string(doc);
  return r;
}

// ---- fixed cases, checked on both paths ----------------------------------------

// Three drawers: nouns (0), verbs (1), a feature with no related drawers (5).
class QueryCases : public ::testing::Test {
 protected:
  void SetUp() override {
    m.file(1, {code(0, 0x10, 0x01), code(1, 0x20, 0x02), code(0, 0x10, 0x01)});
    m.file(2, {code(0, 0x10, 0x09)});                       // same sim as 0x1001 only
    m.file(3, {code(0, 0x33, 0x33)});                       // same drawer only
    m.file(4, {code(1, 0x10, 0x07)}, /*with_text=*/false);  // related drawer, same sim
    m.file(5, {code(1, 0x20, 0x02), code(0, 0x10, 0x01)});  // two exact codes
    m.file(6, {code(5, 0x10, 0x01)});
  }
  // Both paths must give `want`.
  void expect(std::vector<std::uint32_t> codes, std::uint64_t top_k,
              const std::vector<QueryResult>& want) {
    EXPECT_EQ(show(m.run(codes, top_k)), show(want)) << "fast path";
    EXPECT_EQ(show(m.literal(codes, top_k)), show(want)) << "literal path";
  }
  Memory m;
};

TEST_F(QueryCases, NothingToFind) {
  expect({}, 5, {});
  expect({code(0, 0x10, 0x01)}, 0, {});
  Memory empty;
  EXPECT_TRUE(empty.run({code(0, 1, 1), code(14, 2, 2)}, 5).empty());
  EXPECT_TRUE(empty.literal({code(0, 1, 1)}, 5).empty());
}

TEST_F(QueryCases, EveryLevelWithItsScoreTextAndPosition) {
  const float related = 0.2f * 0.8f;
  // Query 0x1001 (noun): exact in 1 (first position 0) and 5 (position 1);
  // same sim in 2; same drawer in 3; verbs with sim 0x10 (doc 4) related.
  expect({code(0, 0x10, 0x01)}, 10,
         {hit(1, 0x01001, 0, 4, 1.0f, true), hit(5, 0x01001, 1, 4, 1.0f, true),
          hit(2, 0x01001, 0, 3, 0.7f, true), hit(3, 0x01001, 0, 2, 0.4f, false),
          hit(4, 0x01001, 0, 1, related, false)});
}

TEST_F(QueryCases, TiesGoToMoreExactCodesThenSmallerIds) {
  // Docs 1 and 5 both hold both codes; doc 5 lists the verb first.  Both
  // count two exact codes, so 1 precedes 5; each takes the first query code
  // and the first position under that code's key.
  expect({code(1, 0x20, 0x02), code(0, 0x10, 0x01)}, 2,
         {hit(1, 0x12002, 1, 4, 1.0f, true), hit(5, 0x12002, 0, 4, 1.0f, true)});
  // Doc 7 matches one code exactly and ranks after both, though its id is
  // not the largest among exact hits once doc 8 joins with two codes.
  m.file(7, {code(0, 0x10, 0x01)});
  m.file(8, {code(0, 0x10, 0x01), code(1, 0x20, 0x02)});
  expect({code(0, 0x10, 0x01), code(1, 0x20, 0x02)}, 4,
         {hit(1, 0x01001, 0, 4, 1.0f, true), hit(5, 0x01001, 1, 4, 1.0f, true),
          hit(8, 0x01001, 0, 4, 1.0f, true), hit(7, 0x01001, 0, 4, 1.0f, true)});
  // The cut at top_k follows the same order.
  expect({code(0, 0x10, 0x01), code(1, 0x20, 0x02)}, 3,
         {hit(1, 0x01001, 0, 4, 1.0f, true), hit(5, 0x01001, 1, 4, 1.0f, true),
          hit(8, 0x01001, 0, 4, 1.0f, true)});
}

TEST_F(QueryCases, RepeatedQueryCodesCountOnce) {
  // Doc 1 holds 0x1001 twice, the query names it twice: still one code.
  // Doc 5 holds both codes and so outranks doc 1.
  expect({code(0, 0x10, 0x01), code(0, 0x10, 0x01), code(1, 0x20, 0x02)}, 2,
         {hit(1, 0x01001, 0, 4, 1.0f, true), hit(5, 0x01001, 1, 4, 1.0f, true)});
  expect({code(0, 0x10, 0x01), code(0, 0x10, 0x01)}, 2,
         {hit(1, 0x01001, 0, 4, 1.0f, true), hit(5, 0x01001, 1, 4, 1.0f, true)});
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
         {hit(1, b, 0, 4, 1.0f, true), hit(4, a, 0, 4, 1.0f, false), hit(5, b, 1, 4, 1.0f, true),
          hit(2, b, 0, 3, 0.7f, true), hit(3, b, 0, 2, 0.4f, false)});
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
  };
  const std::uint64_t top_ks[] = {0, 1, 2, 3, 5, 17, 1000, UINT64_MAX};
  for (const Shape& shape : shapes) {
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 25; ++round) {
      Memory m;
      std::uint64_t doc = 1 + rng() % 3;
      std::vector<std::vector<std::uint32_t>> docs;
      for (unsigned d = 0; d < shape.docs; ++d) {
        std::vector<std::uint32_t> codes(rng() % (shape.max_len + 1));
        for (std::uint32_t& c : codes) c = draw(rng, shape);
        m.file(doc, codes, rng() % 4 != 0);
        docs.push_back(codes);
        doc += 1 + rng() % 4;
      }
      ASSERT_TRUE(m.index.ids_ascending());
      for (int q = 0; q < 12; ++q) {
        std::vector<std::uint32_t> query(1 + rng() % 5);
        for (std::uint32_t& c : query) {
          const auto& from = docs[rng() % docs.size()];
          c = (!from.empty() && rng() % 3 != 0) ? from[rng() % from.size()] : draw(rng, shape);
        }
        if (rng() % 5 == 0) query.push_back(query.front());             // repeated code
        if (rng() % 7 == 0) query.push_back(query.back() | 0x00F00000u);  // same key, other raw
        for (std::uint64_t k : top_ks) {
          ASSERT_EQ(show(m.run(query, k)), show(m.literal(query, k)))
              << shape.name << " round " << round << " query " << q << " top_k " << k;
        }
      }
    }
  }
}

TEST(QueryDifferential, AnyFilingOrderGivesAWellFormedRanking) {
  std::mt19937_64 rng(777);
  for (int round = 0; round < 40; ++round) {
    Memory m;
    for (int d = 0; d < 50; ++d) {
      std::vector<std::uint32_t> codes(rng() % 6);
      for (std::uint32_t& c : codes) c = code(rng() % 3, rng() % 3, rng() % 3);
      m.file(rng() % 20, codes, rng() % 2 == 0);
    }
    std::vector<std::uint32_t> query = {code(rng() % 3, rng() % 3, rng() % 3),
                                        code(rng() % 3, rng() % 3, rng() % 3)};
    for (std::uint64_t k : {1u, 4u, 100u}) {
      const std::vector<QueryResult> got = m.run(query, k);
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
