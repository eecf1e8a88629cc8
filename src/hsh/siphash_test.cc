#include "hsh/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel_hsh::siphash {
namespace {

std::string iota_bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Zero keys.  Reference values come from CPython's own SipHash-1-3 string
// hash with its secret zeroed:
//   PYTHONHASHSEED=0 python3 -c "print(hex(hash(b'abc') & (2**64 - 1)))"
// (CPython special-cases the empty input; that one value was computed with
// a direct transcription of the algorithm, checked against all the others.)
TEST(SipHash13, ZeroKeyVectors) {
  struct Case {
    std::string in;
    std::uint64_t want;
  } cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"\xff", 0x30406ea523c53defULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abc\xff", 0xef09e0f4895a251dULL},
      {"\xe6\x88\x91\xff", 0x2423e8639387901dULL},              // 我 + 0xFF
      {"\xe6\x88\x91\xe4\xbb\xac\xff", 0x3d715c1705d4859fULL},  // 我们 + 0xFF
      {iota_bytes(7), 0x2f098ab0c751325aULL},
      {iota_bytes(8), 0xead411e67ebe2eeaULL},
      {iota_bytes(9), 0x75927f9d95124362ULL},
      {iota_bytes(15), 0xf30eb725bb91c9eaULL},
      {iota_bytes(16), 0x8972188433a5c5b7ULL},
      {iota_bytes(17), 0x4883c49a2c009c1dULL},
      {iota_bytes(64), 0x75e05fd5bbc870c6ULL},
      {iota_bytes(255), 0x5dc1f93ea135eb43ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(c.in), c.want) << "length " << c.in.size();
  }
}

TEST(SipHash13, IncrementalEqualsOneShotForEverySplit) {
  const std::string data = iota_bytes(40);
  for (std::size_t len = 0; len <= data.size(); ++len) {
    const std::string_view whole(data.data(), len);
    const std::uint64_t want = siphash13(whole);
    for (std::size_t cut = 0; cut <= len; ++cut) {
      SipHasher13 h;
      h.write(whole.substr(0, cut));
      h.write(whole.substr(cut));
      EXPECT_EQ(h.finish(), want) << "length " << len << " cut " << cut;
    }
    SipHasher13 bytewise;
    for (char c : whole) bytewise.write_byte(static_cast<std::uint8_t>(c));
    EXPECT_EQ(bytewise.finish(), want) << "length " << len;
  }
}

TEST(SipHash13, KeysChangeTheResult) {
  EXPECT_NE(siphash13("abc", 1, 0), siphash13("abc"));
  EXPECT_NE(siphash13("abc", 0, 1), siphash13("abc"));
}

}  // namespace
}  // namespace quarnel_hsh::siphash
