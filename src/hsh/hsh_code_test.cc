/*
 * Pins down the packed layout of a code, the byte form of a code sequence and the display texts of
 * encoding errors. Expected values are literals, not the result of a round trip, so a change made
 * alike to the encoder and the decoder still fails here.
 */
#include "hsh/hsh_code.h"

#include <gtest/gtest.h>

#include "hsh/error.h"

namespace quarnel_hsh::hsh_code {
namespace {

// Builds the string from integers because the sequences contain zero bytes, at which a plain
// string literal would be cut short.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(HSHCode, Packs) {
  auto c = HSHCode::make(3, 0x12, 0x05);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->raw(), 0x31205u);
  EXPECT_EQ(c->sim_abs(), 0x1205);
  EXPECT_EQ(HSHCode::make(15, 255, 255)->raw(), 0xFFFFFu);
  EXPECT_EQ(HSHCode::make(0, 0, 0)->raw(), 0u);
}

// 16 is the smallest feature that needs a fifth bit; pack() would mask it to 0, so make() has to
// refuse it.
TEST(HSHCode, RefusesWideFeature) {
  auto c = HSHCode::make(16, 0, 0);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "feat 超出 4-bit 范围");
}

TEST(CodeSequence, EncodesTheDocumentedBytes) {
  EXPECT_EQ(encode_seq({}), bytes({0, 0, 0, 0}));
  EXPECT_EQ(encode_seq({0x31205, 0x0FF00}), bytes({0, 0, 0, 2, 3, 0x12, 5, 0, 0xFF, 0}));
}

// Too few bytes give no result, while a count of zero gives an empty sequence. For the count
// 0xFFFFFFFF, 4 + 3n computed in 32 bits would wrap to 1 and seem to fit in the seven bytes given.
TEST(CodeSequence, DecodesOrRefuses) {
  using Raws = std::vector<std::uint32_t>;
  struct Case {
    std::string in;
    std::optional<Raws> want;
  } cases[] = {
      {"", std::nullopt},
      {bytes({0, 0, 0}), std::nullopt},
      {bytes({0, 0, 0, 0}), Raws{}},
      {bytes({0, 0, 0, 2, 3, 0x12, 5}), std::nullopt},
      {bytes({0, 0, 0, 2, 3, 0x12, 5, 0, 0xFF, 0}), Raws{0x31205, 0x0FF00}},
      {bytes({0, 0, 0, 2, 3, 0x12, 5, 0, 0xFF, 0, 7}), Raws{0x31205, 0x0FF00}},
      {bytes({0, 0, 0, 1, 0xF3, 1, 2}), Raws{0x30102}},
      // A count near 2^32 must not overflow the length check.
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_seq(c.in), c.want);
  }
}

// The texts are compared whole, so a change of wording or punctuation fails.
TEST(EncodeError, DisplayTexts) {
  using error::EncodeError;
  using K = EncodeError::Kind;
  EXPECT_EQ(EncodeError::unknown_pos_tag("zz").display(), "未知词性标签: zz");
  EXPECT_EQ(EncodeError::of(K::ClustersNotLoaded).display(), "聚类中心未加载");
  EXPECT_EQ(EncodeError::of(K::SeedTableNotLoaded).display(), "种子表未加载");
  EXPECT_EQ(EncodeError::of(K::WordMapNotLoaded).display(), "词映射表未加载");
  EXPECT_EQ(EncodeError::sim_out_of_range().display(), "相似码超出 0-255 范围");
  EXPECT_EQ(EncodeError::of(K::Sim20OutOfRange).display(), "相似码超出 20-bit 范围（0-1,048,575）");
  EXPECT_EQ(EncodeError::of(K::AbsOverflow).display(), "绝对码分配溢出（该簇已满）");
  EXPECT_EQ(EncodeError::io("x").display(), "IO 错误: x");
  EXPECT_EQ(EncodeError::config("y").display(), "配置错误: y");
}

}  // namespace
}  // namespace quarnel_hsh::hsh_code
