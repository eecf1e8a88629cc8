/*
 * Pins word_hash to literal values, then uses it as the expected result for a fresh SeedTable, so
 * a wrong hash shows in the literal cases. A fresh table is read over the whole feat and sim
 * range, and a filled one shows which of hash, seed and word map decides a code. lookup and
 * seed_code are checked side by side, since they may differ only for a mapped word.
 */
#include "hsh/perfect_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel_hsh::perfect_hash {
namespace {

TEST(WordHash, KnownValues) {
  struct Case {
    std::string word;
    int hash;
  } cases[] = {
      {"", 0},       {"a", 97}, {"abc", 242},  // 97, (97*131+98)%256 = 5, (5*131+99)%256 = 242
      {"我", 63},                              // E6 88 91
      {"我们", 134},                           // E6 88 91 E4 BB AC
      {"\xff", 255}, {"A", 65},                // no case folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_hash(c.word), c.hash) << c.word;
  }
  EXPECT_NE(word_hash("a"), word_hash("A"));
  static_assert(word_hash("abc") == 242);
}

TEST(SeedTable, FreshTableGivesTheWordHashEverywhere) {
  const SeedTable table;
  // The last word is not valid UTF-8; its bytes must hash as unsigned: 128 * 131 + 255 leaves 127
  // modulo 256.
  for (const char* word : {"", "a", "abc", "我", "我们", "\x80\xff"}) {
    for (int feat = 0; feat <= 15; ++feat) {
      // Counts in int because a uint8_t would wrap from 255 to 0 and never end the loop.
      for (int sim = 0; sim <= 255; ++sim) {
        const auto f = static_cast<std::uint8_t>(feat);
        const auto s = static_cast<std::uint8_t>(sim);
        ASSERT_EQ(table.lookup(f, s, word), word_hash(word)) << feat << "/" << sim << " " << word;
        ASSERT_EQ(table.seed_code(f, s, word), word_hash(word));
      }
    }
  }
}

TEST(SeedTable, CollidingWordsShareTheirCode) {
  // Two words with one hash in one bucket are not told apart.
  const std::string a = "abc";
  std::string b;
  // "x" hashes to 120, so a candidate hashes to (104 + c) mod 256: each c gives a different hash,
  // and c = 138 meets the 242 of "abc".
  for (int c = 0; c < 256 && b.empty(); ++c) {
    std::string cand = "x";
    cand += static_cast<char>(c);
    if (cand != a && word_hash(cand) == word_hash(a)) b = cand;
  }
  ASSERT_FALSE(b.empty());
  const SeedTable table;
  EXPECT_EQ(table.lookup(3, 7, a), table.lookup(3, 7, b));
}

TEST(SeedTable, SeedsMixInAndWordMapsTakePrecedenceOnlyInTheirBucket) {
  SeedTable table;
  // Bucket 2 * 256 + 16 = 528, where "abc" has the seed code 0x5A ^ 0xF2 = 0xA8.
  table.set_seed(2, 0x10, 0x5A);
  table.set_word_code(2, 0x10, "abc", 0x01);
  table.set_word_code(15, 0xFF, "我", 0x77);

  struct Case {
    int feat, sim;
    std::string word;
    int lookup, seed_code;
  } cases[] = {
      {2, 0x10, "abc", 0x01, 0x5A ^ 242},    // mapped word wins over the seed
      {2, 0x10, "a", 0x5A ^ 97, 0x5A ^ 97},  // unmapped word of that bucket uses the seed
      {2, 0x11, "abc", 242, 242},            // neighbouring bucket untouched
      {3, 0x10, "abc", 242, 242},           {15, 0xFF, "我", 0x77, 63}, {15, 0xFE, "我", 63, 63},
  };
  for (const auto& c : cases) {
    const auto f = static_cast<std::uint8_t>(c.feat);
    const auto s = static_cast<std::uint8_t>(c.sim);
    EXPECT_EQ(table.lookup(f, s, c.word), c.lookup) << c.feat << "/" << c.sim << " " << c.word;
    EXPECT_EQ(table.seed_code(f, s, c.word), c.seed_code)
        << c.feat << "/" << c.sim << " " << c.word;
  }

  table.set_word_code(2, 0x10, "abc", 0x02);  // replaces
  EXPECT_EQ(table.lookup(2, 0x10, "abc"), 0x02);
}

}  // namespace
}  // namespace quarnel_hsh::perfect_hash
