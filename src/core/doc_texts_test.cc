#include "core/doc_texts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace quarnel_core {
namespace {

TEST(DocTexts, AgreesWithAMapThroughInsertsErasesAndGrowth) {
  // Ids mostly ascending, some far apart; texts empty, short, with zero
  // bytes, and larger than a quarter of a chunk; erased ids given texts
  // again; every text read back after the table has grown many times.
  DocTexts texts;
  std::map<std::uint64_t, std::string> want;
  std::mt19937_64 rng(3);
  std::uint64_t id = 1;
  for (int step = 0; step < 200000; ++step) {
    const int what = static_cast<int>(rng() % 100);
    if (what < 80) {
      id += rng() % 8 == 0 ? 1 + rng() % 1000000 : 1;
      std::string t;
      if (rng() % 500 == 0) {
        t.assign(300000 + rng() % 1000, 'x');
      } else {
        t.assign(rng() % 40, '\0');
        for (char& c : t) c = static_cast<char>(rng());
      }
      const bool fresh = want.emplace(id, t).second;
      ASSERT_EQ(texts.try_emplace(id, t), fresh) << id;
    } else if (what < 90 && !want.empty()) {
      // An existing id keeps its text.
      auto it = want.lower_bound(rng() % (id + 1));
      if (it == want.end()) continue;
      ASSERT_FALSE(texts.try_emplace(it->first, "other"));
    } else if (!want.empty()) {
      auto it = want.lower_bound(rng() % (id + 1));
      if (it == want.end()) continue;
      const std::uint64_t gone = it->first;
      texts.erase(gone);
      want.erase(it);
      texts.erase(gone);  // already gone: nothing happens
    }
    ASSERT_EQ(texts.size(), want.size());
  }
  for (const auto& [k, v] : want) {
    auto got = texts.find(k);
    ASSERT_TRUE(got.has_value()) << k;
    ASSERT_EQ(*got, v) << k;
  }
  EXPECT_FALSE(texts.find(id + 1).has_value());
  EXPECT_FALSE(texts.find(0).has_value());
}

TEST(DocTexts, EmptyAndReserved) {
  DocTexts texts;
  EXPECT_FALSE(texts.find(1).has_value());
  texts.erase(1);
  texts.reserve(100000);
  EXPECT_TRUE(texts.try_emplace(7, ""));
  ASSERT_TRUE(texts.find(7).has_value());
  EXPECT_EQ(*texts.find(7), "");
  texts.erase(7);
  EXPECT_FALSE(texts.find(7).has_value());
  EXPECT_EQ(texts.size(), 0u);
  EXPECT_TRUE(texts.try_emplace(7, "again"));
  EXPECT_EQ(*texts.find(7), "again");
}

}  // namespace
}  // namespace quarnel_core
