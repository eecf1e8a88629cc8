#include "hsh/word_code.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hsh/encoder.h"
#include "hsh/hsh32.h"
#include "hsh/perfect_hash.h"
#include "hsh/pos_map.h"

namespace quarnel_hsh::word_code {
namespace {

TEST(WordCode, EqualsTheEncodersHsh32OfTheWord) {
  const hsh32::Encoder32 enc = hsh32::Encoder32::standard();
  std::vector<std::string> words = {"", "的", "北京", "经济", "关系", "艺术", "李白", "黄河",
                                    " ", "\xff", "a much longer word than any Chinese one"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string w(rng() % 12, '\0');
    for (char& c : w) c = static_cast<char>(rng());
    words.push_back(w);
  }
  for (const std::string& w : words) {
    for (std::uint8_t feat : {0, 1, 7, 15}) {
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

TEST(WordCode, StoredFormIsFourBigEndianBytesPerCode) {
  std::string bytes;
  append_word_codes(std::vector<std::uint32_t>{0x12345678u, 0xF0000001u}, bytes);
  EXPECT_EQ(bytes, std::string("\x12\x34\x56\x78\xF0\x00\x00\x01", 8));
  std::vector<std::uint32_t> back;
  ASSERT_TRUE(decode_word_codes(bytes, back));
  EXPECT_EQ(back, (std::vector<std::uint32_t>{0x12345678u, 0xF0000001u}));
  back.clear();
  EXPECT_TRUE(decode_word_codes("", back));
  EXPECT_TRUE(back.empty());
  EXPECT_FALSE(decode_word_codes(std::string_view(bytes).substr(0, 7), back));
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace quarnel_hsh::word_code
