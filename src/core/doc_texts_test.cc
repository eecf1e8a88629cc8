#include "core/doc_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace quarnel_core {
namespace {

// Ids as `next` makes them from the last one, texts empty, short, with zero
// bytes, and larger than a quarter of a chunk; existing ids keep their
// texts, erased ones are given texts again; every text is read back after
// the run and the table have grown many times.
void agrees_with_a_map(const std::function<std::uint64_t(std::mt19937_64&, std::uint64_t)>& next) {
  DocTexts texts;
  std::map<std::uint64_t, std::string> want;
  std::mt19937_64 rng(3);
  std::uint64_t id = 1, top = 1;
  for (int step = 0; step < 200000; ++step) {
    const int what = static_cast<int>(rng() % 100);
    if (what < 80) {
      id = next(rng, id);
      top = std::max(top, id);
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
  for (std::uint64_t k : {std::uint64_t{0}, top + 1, top + 5000, top + 10000000}) {
    EXPECT_FALSE(texts.find(k).has_value()) << k;
  }
}

TEST(DocTexts, AgreesWithAMapThroughInsertsErasesAndGrowth) {
  struct Case {
    const char* what;
    std::function<std::uint64_t(std::mt19937_64&, std::uint64_t)> next;
  } cases[] = {
      {"ids mostly ascending, some far apart",
       [](std::mt19937_64& rng, std::uint64_t id) {
         return id + (rng() % 8 == 0 ? 1 + rng() % 1000000 : 1);
       }},
      // Gaps the run grows over, ids below its start and ids ahead of it
      // that it later reaches (the table gives them up).
      {"ids ascending with gaps, some behind and some ahead",
       [](std::mt19937_64& rng, std::uint64_t id) {
         switch (rng() % 16) {
           case 0:
             return id + 1 + rng() % 3000;
           case 1:
             return id + 5000 + rng() % 20000;
           case 2:
             return rng() % (id + 1);
           default:
             return id + 1;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agrees_with_a_map(c.next);
  }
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
