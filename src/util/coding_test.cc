/*
 * Pins the varint, big-endian and CRC-32 functions to fixed bytes and values, so that a changed
 * encoding fails even where writer and reader still agree with each other.
 */
#include "util/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/crc32.h"

namespace quarnel::coding {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Varint, EncodesKnownValues) {
  // 295 is 2 * 128 + 39: 39 with the continuation bit set gives 0xA7, and the remaining 2 is the
  // last byte.
  struct Case {
    std::uint64_t v;
    std::string want;
  } cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {295, bytes({0xA7, 0x02})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {UINT64_MAX, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    std::string out;
    put_varint64(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
    EXPECT_EQ(varint_length(c.v), c.want.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
    std::uint64_t back = 0;
    // The end pointer is computed from p before the call advances it.
    ASSERT_TRUE(get_varint64(&p, p + out.size(), &back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(Varint, RejectsTruncatedAndOverlongInput) {
  // Both bytes carry the continuation bit, so the input ends inside the varint.
  std::string cut = bytes({0x80, 0x80});
  const auto* p = reinterpret_cast<const std::uint8_t*>(cut.data());
  std::uint64_t v;
  EXPECT_FALSE(get_varint64(&p, p + cut.size(), &v));
  // Eleven continuation bytes: decoding gives up after ten, although input is left.
  std::string overlong(11, static_cast<char>(0x80));
  p = reinterpret_cast<const std::uint8_t*>(overlong.data());
  EXPECT_FALSE(get_varint64(&p, p + overlong.size(), &v));
}

TEST(BigEndian, RoundTrips) {
  std::string out;
  put_be32(out, 0x01020304u);
  EXPECT_EQ(out, bytes({1, 2, 3, 4}));
  EXPECT_EQ(get_be32(out, 0), 0x01020304u);
}

TEST(Crc32, MatchesTheZlibReferenceValues) {
  EXPECT_EQ(crc32(bytes({0, 0, 0, 0})), 558161692u);
  EXPECT_EQ(crc32(bytes({0, 0, 0, 2, 3, 0x12, 5, 0, 0xFF, 0})), 1281081939u);
  EXPECT_EQ(crc32(""), 0u);
}

TEST(Crc32, ContinuesOverPiecesEmptyOnesIncluded) {
  const std::string whole = bytes({0, 0, 0, 2, 3, 0x12, 5, 0, 0xFF, 0});
  // The first and last cuts leave one side empty.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    std::uint32_t c = crc32(0, std::string_view());
    c = crc32(c, std::string_view(whole).substr(0, cut));
    // This view has a null data pointer; crc32 must return the running value for it, since
    // libdeflate would answer with the initial one and lose the first piece.
    c = crc32(c, std::string_view());
    c = crc32(c, std::string_view(whole).substr(cut));
    EXPECT_EQ(c, 1281081939u) << cut;
  }
}

}  // namespace
}  // namespace quarnel::coding
