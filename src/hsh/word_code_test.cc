/*
 * Checks single word codes against the encoder, and the stored form against hand-written bytes and
 * round trips. The list tests write with append_stored_words and read back through keys_of or
 * StoredWords; the literal byte strings pin the layout itself, which a round trip alone would not
 * notice changing. Random input uses fixed seeds, so a failure repeats.
 */
#include "hsh/word_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "hsh/encoder.h"
#include "hsh/hsh32.h"
#include "hsh/perfect_hash.h"
#include "hsh/pos_map.h"

namespace quarnel_hsh::word_code {
namespace {

// The encoder is the reference: word_code never builds one, so equality over many words and
// features is what lets codes from either be compared.
TEST(WordCode, EqualsTheEncodersHsh32OfTheWord) {
  const hsh32::Encoder32 enc = hsh32::Encoder32::standard();
  std::vector<std::string> words = {"",
                                    "的",
                                    "北京",
                                    "经济",
                                    "关系",
                                    "艺术",
                                    "李白",
                                    "黄河",
                                    " ",
                                    "\xff",
                                    "a much longer word than any Chinese one"};
  std::mt19937_64 rng(5);
  // Random lengths run from 0 to 11 and the bytes take any value, so embedded zeros and invalid
  // UTF-8 are covered too.
  for (int i = 0; i < 20000; ++i) {
    std::string w(rng() % 12, '\0');
    for (char& c : w) c = static_cast<char>(rng());
    words.push_back(w);
  }
  for (const std::string& w : words) {
    for (std::uint8_t feat :
         {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{7}, std::uint8_t{15}}) {
      ASSERT_EQ(word_code(w, feat), enc.encode_word(w, feat)) << w << " feat " << int{feat};
    }
  }
  EXPECT_EQ(word_code("北京", pos_map::pos_to_feat("ns")),
            encoder::Encoder::encode_word_hsh32("北京", "ns"));
}

TEST(WordCode, KeyDropsOnlyTheFeature) {
  EXPECT_EQ(word_key(word_code("发展", 1)), word_key(word_code("发展", 9)));
  EXPECT_NE(word_code("发展", 1), word_code("发展", 9));
  EXPECT_EQ(word_key(word_code("经济", 0)) & 0xFF, perfect_hash::word_hash("经济"));
}

// A rejected value and a stored list of no words both give an empty vector; `read` tells them
// apart.
std::vector<std::uint32_t> keys_of(std::string_view bytes, bool* read = nullptr) {
  std::vector<std::uint32_t> keys;
  const bool ok = decode_stored_words(bytes, keys);
  if (read != nullptr) *read = ok;
  return keys;
}

TEST(WordCode, StoredFormPacksTheKeysSevenNibblesEach) {
  // The features (0xF, 0x3, 0x9) are dropped; an odd count ends on a zero
  // nibble; a length that would be a multiple of four gets a zero byte.
  const std::vector<std::uint32_t> codes = {0xF1234567u, 0x389ABCDEu, 0x90000001u};
  struct Case {
    std::size_t count;
    std::string bytes;
  };
  // Three words need 21 nibbles, hence 11 bytes with the spare nibble; the format byte makes 12, a
  // multiple of four, so a thirteenth byte follows.
  const Case cases[] = {
      {0, std::string("\x01", 1)},
      {1, std::string("\x01\x12\x34\x56\x70", 5)},
      {2, std::string("\x01\x12\x34\x56\x78\x9A\xBC\xDE\x00", 9)},
      {3, std::string("\x01\x12\x34\x56\x78\x9A\xBC\xDE\x00\x00\x00\x10\x00", 13)},
  };
  for (const Case& c : cases) {
    std::string bytes = "x";  // appended after what is there
    append_stored_words(std::span(codes).first(c.count), bytes);
    EXPECT_EQ(bytes.substr(1), c.bytes) << c.count;
    EXPECT_EQ(stored_words_size(c.count), c.bytes.size()) << c.count;
    std::vector<std::uint32_t> want;
    for (std::size_t i = 0; i < c.count; ++i) want.push_back(word_key(codes[i]));
    EXPECT_EQ(keys_of(c.bytes), want) << c.count;
  }
}

TEST(WordCode, EveryCountRoundTripsAndNoLengthIsAMultipleOfFour) {
  std::mt19937 rng(3);
  std::vector<std::uint32_t> codes;
  // codes holds n entries here, since each pass adds one at its end; n = 0 therefore tests the
  // lone format byte.
  for (std::size_t n = 0; n <= 300; ++n) {
    std::string bytes;
    append_stored_words(codes, bytes);
    ASSERT_NE(bytes.size() % 4, 0u) << n;
    ASSERT_EQ(bytes.size(), stored_words_size(n));
    std::vector<std::uint32_t> want;
    for (std::uint32_t c : codes) want.push_back(word_key(c));
    ASSERT_EQ(keys_of(bytes), want) << n;
    // Keys read in pieces from anywhere are the same keys.
    const auto words = StoredWords::parse(bytes);
    ASSERT_TRUE(words.has_value());
    if (n > 0) {
      // first is below n and count at most n - first, which keeps the range within size(): with n
      // = 10 and first = 7, count is 1 to 3. In the packed form an odd first starts in the middle
      // of a byte, as each key takes three and a half.
      const std::size_t first = rng() % n, count = 1 + rng() % (n - first);
      std::vector<std::uint32_t> part(count);
      words->keys(first, count, part.data());
      ASSERT_TRUE(std::equal(part.begin(), part.end(), want.begin() + first)) << n;
    }
    codes.push_back(static_cast<std::uint32_t>(rng()));
  }
}

TEST(WordCode, TheFirstFormStillReads) {
  // Four big-endian bytes per code, the feature ignored.
  const std::string bytes("\x12\x34\x56\x78\xF0\x00\x00\x01", 8);
  EXPECT_EQ(keys_of(bytes), (std::vector<std::uint32_t>{0x02345678u, 0x00000001u}));
  bool read = false;
  // No bytes at all is a first-form value of zero words, because a length of 0 is a multiple of
  // four.
  EXPECT_TRUE(keys_of("", &read).empty());
  EXPECT_TRUE(read);
}

TEST(WordCode, BytesOfNeitherFormHoldNoKnownWords) {
  std::string two;
  append_stored_words(std::vector<std::uint32_t>{0x1234567u, 0x89ABCDEu}, two);  // 9 bytes
  std::string three;
  append_stored_words(std::vector<std::uint32_t>{1, 2, 3}, three);  // 13 bytes, padded
  std::string one;
  append_stored_words(std::vector<std::uint32_t>{1}, one);  // 5 bytes, a nibble spare
  // No case has a length divisible by four: such bytes would be taken for the first form, which
  // has no format byte or padding to check.
  const std::string cases[] = {
      std::string("\x02", 1) + two.substr(1),        // another format byte
      std::string("\x00", 1),                        // a lone byte that is not the format byte
      two.substr(0, 7),                              // cut short: 7 bytes, no count gives them
      two + std::string("\x00\x00", 2),              // 11 bytes
      three.substr(0, 12) + std::string("\x01", 1),  // padding byte set
      one.substr(0, 4) + std::string("\x71", 1),     // the spare nibble set
      std::string("\x01\x00", 2),                    // 2 bytes
      std::string("\x01\x00\x00", 3),                // 3 bytes
  };
  for (const std::string& bytes : cases) {
    // The 42 shows that a failed decode leaves earlier keys alone, neither clearing nor extending
    // the vector.
    std::vector<std::uint32_t> keys = {42};
    EXPECT_FALSE(decode_stored_words(bytes, keys)) << bytes.size();
    EXPECT_EQ(keys, std::vector<std::uint32_t>{42}) << bytes.size();  // nothing appended
    EXPECT_FALSE(StoredWords::parse(bytes).has_value());
  }
}

}  // namespace
}  // namespace quarnel_hsh::word_code
