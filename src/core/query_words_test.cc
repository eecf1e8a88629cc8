#include "core/query_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace quarnel_core {
namespace {

using Held = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

std::uint32_t runs_of(const std::vector<std::uint32_t>& query, const Held& held) {
  QueryRuns r;
  r.build(query);
  return r.longest(held);
}

// Straight from the definition: the longest L such that for some query
// index i and position p the document holds query[i + j] at p + j, j < L.
std::uint32_t brute(const std::vector<std::uint32_t>& query, const Held& held) {
  std::set<std::pair<std::uint64_t, std::uint32_t>> at(held.begin(), held.end());
  std::uint32_t best = 0;
  for (const auto& [p, key] : held) {
    for (std::size_t i = 0; i < query.size(); ++i) {
      std::uint32_t n = 0;
      while (i + n < query.size() && at.count({p + n, query[i + n]})) ++n;
      best = std::max(best, n);
    }
  }
  return best;
}

TEST(QueryRuns, Cases) {
  EXPECT_EQ(runs_of({1, 2, 3}, {}), 0u);
  EXPECT_EQ(runs_of({1, 2, 3}, {{0, 1}, {1, 2}, {2, 3}}), 3u);
  EXPECT_EQ(runs_of({1, 2, 3}, {{0, 1}, {2, 2}, {3, 3}}), 2u);  // a gap cuts the run
  EXPECT_EQ(runs_of({1, 2, 3}, {{0, 2}, {1, 1}}), 1u);          // out of order
  EXPECT_EQ(runs_of({1, 1}, {{4, 1}, {5, 1}, {6, 1}}), 2u);     // at most the query
  EXPECT_EQ(runs_of({1, 2, 1, 2, 3}, {{0, 1}, {1, 2}, {2, 3}}), 3u);
  EXPECT_EQ(runs_of({5}, {{7, 5}}), 1u);
  EXPECT_EQ(runs_of({1, 2}, {{0, 1}, {0, 2}, {1, 2}}), 2u);  // two keys at one position
}

TEST(QueryRuns, EqualsTheDefinitionOnRandomSequences) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const unsigned alphabet = 1 + static_cast<unsigned>(rng() % 4);
    std::vector<std::uint32_t> query(rng() % 9);
    for (auto& k : query) k = static_cast<std::uint32_t>(rng() % alphabet);
    std::map<std::uint64_t, std::set<std::uint32_t>> doc;
    const unsigned n = static_cast<unsigned>(rng() % 14);
    for (unsigned i = 0; i < n; ++i) {
      std::set<std::uint32_t>& keys = doc[rng() % 16];
      if (round % 2 == 0) keys.clear();  // one key per position, as one filing gives
      keys.insert(static_cast<std::uint32_t>(rng() % alphabet));
    }
    Held held;
    for (const auto& [p, keys] : doc) {
      for (std::uint32_t k : keys) held.emplace_back(p, k);
    }
    ASSERT_EQ(runs_of(query, held), brute(query, held)) << "round " << round;
  }
}

TEST(QueryRuns, LongPeriodicQueryAndDocument) {
  std::vector<std::uint32_t> query;
  Held held;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    query.push_back(i % 7);
    held.emplace_back(i, i % 7);
  }
  held[100000].second = 9;                   // splits the document's run
  EXPECT_EQ(runs_of(query, held), 100000u);  // positions 0 to 99999
}

}  // namespace
}  // namespace quarnel_core
