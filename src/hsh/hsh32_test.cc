#include "hsh/hsh32.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "hsh/cluster.h"
#include "hsh/pos_map.h"

namespace quarnel_hsh::hsh32 {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(HSHCode32, Fields) {
  struct Case {
    int feat;
    std::uint32_t sim;
    int abs;
    std::uint32_t raw, bucket;
  } cases[] = {
      {15, 0xFFFFF, 255, 0xFFFFFFFF, 0xFFFFFF},
      {0, 0, 0, 0, 0},
      {1, 0x12345, 6, 0x11234506, 0x112345},
      {14, 0xA, 0xB, 0xE0000A0B, 0xE0000A},
  };
  for (const auto& c : cases) {
    auto code =
        HSHCode32::make(static_cast<std::uint8_t>(c.feat), c.sim, static_cast<std::uint8_t>(c.abs));
    ASSERT_TRUE(code.ok()) << c.raw;
    EXPECT_EQ(code->raw(), c.raw);
    EXPECT_EQ(code->bucket_id(), c.bucket);
    EXPECT_EQ(code->feat(), c.feat);
    EXPECT_EQ(code->sim(), c.sim);
    EXPECT_EQ(code->abs(), c.abs);
    EXPECT_EQ(HSHCode32::from_raw(c.raw).raw(), c.raw);
  }
}

TEST(HSHCode32, RefusesWideFields) {
  struct Case {
    int feat;
    std::uint32_t sim;
    const char* message;
  } cases[] = {
      {16, 0, "feat 超出 4-bit 范围"},       {255, 0, "feat 超出 4-bit 范围"},
      {0, 1048576, "sim 超出 20-bit 范围"},  {0, 0xFFFFFFFF, "sim 超出 20-bit 范围"},
      {16, 1048576, "feat 超出 4-bit 范围"},  // feat is checked first
  };
  for (const auto& c : cases) {
    auto code = HSHCode32::make(static_cast<std::uint8_t>(c.feat), c.sim, 0);
    ASSERT_FALSE(code.ok()) << c.feat << " " << c.sim;
    EXPECT_EQ(code.error().message, c.message);
  }
}

// Sign patterns of the first 20 components of mock_embed, from the same
// independent transcription as the mock_embed reference values.
TEST(Encoder32, StandardCodes) {
  struct Case {
    std::string word;
    std::string tag;
    std::uint32_t raw;
  } cases[] = {
      {"abc", "eng", 0xF4AD8DF2}, {"abc", "n", 0x04AD8DF2}, {"abc", "anything", 0xF4AD8DF2},
      {"", "x", 0xDCB6DC00},      {"我", "r", 0x47FD963F},  {"我们", "r", 0x4F537186},
  };
  const Encoder32 enc = Encoder32::standard();
  for (const auto& c : cases) {
    const std::uint32_t raw = enc.encode_word(c.word, pos_map::pos_to_feat(c.tag));
    EXPECT_EQ(raw, c.raw) << c.word << "/" << c.tag << std::hex << " got 0x" << raw;
    EXPECT_EQ(enc.encode_word(c.word, pos_map::pos_to_feat(c.tag)), raw);  // stable
  }
}

TEST(Encoder32, SameLeadingSignsShareTheBucket) {
  // bucket_id is feat and sim; the word only reaches abs.  Search a few
  // words for two that share the 20 signs but differ in bytes.
  const Encoder32 enc = Encoder32::standard();
  std::unordered_map<std::uint32_t, std::string> seen;
  bool found = false;
  for (int i = 0; i < 200000 && !found; ++i) {
    std::string w = "w";
    w += std::to_string(i);
    const auto code = HSHCode32::from_raw(enc.encode_word(w, 1));
    auto [it, fresh] = seen.emplace(code.bucket_id(), w);
    if (!fresh) {
      const auto a = cluster::mock_embed(it->second, 20), b = cluster::mock_embed(w, 20);
      for (int k = 0; k < 20; ++k) ASSERT_EQ(a[k] >= 0, b[k] >= 0);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(PcaProjection, MockMatchesTheMaterialisedSelectionBitForBit) {
  const PcaProjection mock = PcaProjection::mock();
  const PcaProjection general = PcaProjection::selection(20, 768);
  ASSERT_EQ(mock.output_dim(), 20u);
  ASSERT_EQ(mock.input_dim(), 768u);
  ASSERT_EQ(general.output_dim(), 20u);

  auto with = [](std::vector<float> v, std::size_t at, float x) {
    v[at] = x;
    return v;
  };
  const auto base = cluster::mock_embed("我们", 768);
  const std::vector<std::vector<float>> inputs = {
      base,
      cluster::mock_embed("abc", 768),
      with(base, 3, -0.0f),
      with(base, 3, 0.0f),
      with(base, 5, kNaN),    // inside the selected components
      with(base, 500, kNaN),  // outside them: still poisons every sum
      with(base, 767, kInf),
      with(base, 0, -kInf),
      std::vector<float>(768, -0.0f),
      std::vector<float>(base.begin(), base.begin() + 7),  // shorter than 20
      std::vector<float>(),
      [&] {
        auto v = base;
        v.resize(900, kNaN);  // past the row length: ignored
        return v;
      }(),
  };
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    float a[20], b[20];
    mock.project(inputs[k], a);
    general.project(inputs[k], b);
    EXPECT_TRUE(same_bits(a, b)) << "input " << k;
  }
}

TEST(Encoder32, GeneralProjectionPath) {
  const auto v = cluster::mock_embed("我们", 768);
  ASSERT_GT(v[0], 0);
  ASSERT_GT(v[1], 0);
  ASSERT_GT(v[2], 0);
  // The materialised selection agrees with the mock.
  for (const char* word : {"", "abc", "我们", "东西"}) {
    EXPECT_EQ(Encoder32(PcaProjection::selection(20, 768), {}).encode_word(word, 7),
              Encoder32::standard().encode_word(word, 7))
        << word;
  }

  auto unit_rows = [] {
    std::vector<std::vector<float>> rows(20);
    for (std::size_t i = 0; i < 20; ++i) {
      rows[i].assign(i + 1, 0.0f);
      rows[i][i] = 1.0f;
    }
    return rows;
  };
  const std::uint32_t low16 = 0x5371;  // signs of components 4..19 of 我们
  {
    // NaN counts as negative; an empty row sums to +0, which counts as
    // non-negative; rows may be shorter than the input.
    auto rows = unit_rows();
    rows[0] = {kNaN};
    rows[1] = {};
    rows[2] = {1.0f};
    rows[3] = {-1.0f};
    const Encoder32 enc(PcaProjection(std::move(rows), 768), {});
    EXPECT_EQ(HSHCode32::from_raw(enc.encode_word("我们", 0)).sim(), 0b0110u << 16 | low16);
  }
  {
    // A projected value that overflows makes the norm infinite: it becomes
    // inf / inf = NaN (negative), and every finite value becomes a signed
    // zero (non-negative).
    auto rows = unit_rows();
    rows[0] = {3e38f, 3e38f, 3e38f};
    rows[5] = {-1.0f};
    const Encoder32 enc(PcaProjection(std::move(rows), 768), {});
    EXPECT_EQ(HSHCode32::from_raw(enc.encode_word("我们", 0)).sim(), 0x7FFFFu);
  }
}

TEST(Encoder32, SeedOfTheLowSimByteAndNoWordMaps) {
  const auto plain = HSHCode32::from_raw(Encoder32::standard().encode_word("abc", 2));
  perfect_hash::SeedTable seeds;
  seeds.set_seed(2, static_cast<std::uint8_t>(plain.sim() & 0xFF), 0x0F);
  seeds.set_word_code(2, static_cast<std::uint8_t>(plain.sim() & 0xFF), "abc", 0x33);
  seeds.set_seed(2, static_cast<std::uint8_t>((plain.sim() >> 8) & 0xFF), 0xF0);  // not the bucket
  const auto seeded =
      HSHCode32::from_raw(Encoder32(PcaProjection::mock(), std::move(seeds)).encode_word("abc", 2));
  EXPECT_EQ(seeded.bucket_id(), plain.bucket_id());
  EXPECT_EQ(seeded.abs(), 0xF2 ^ 0x0F);
}

}  // namespace
}  // namespace quarnel_hsh::hsh32
