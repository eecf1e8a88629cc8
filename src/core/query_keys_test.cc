#include "core/query_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel_core {
namespace {

std::string show(const QueryKeys& k) {
  std::string s;
  for (const QueryKey& q : k.keys()) {
    s += std::to_string(q.masked) + ":" + std::to_string(q.code_index) + "x" +
         std::to_string(q.weight) + " ";
  }
  return s;
}

TEST(QueryKeys, DistinctKeysWithTheirFirstCodeAndWeight) {
  constexpr std::uint32_t a = 0x10101, b = 0x20202,
                          a2 = 0x00F10101;  // a2: a's key, another raw code
  struct Case {
    std::vector<std::uint32_t> codes;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{b, a}, "65793:1x1 131586:0x1 "},
      {{a, a, a}, "65793:0x1 "},              // a repeated code counts once
      {{b, a2, a}, "65793:1x2 131586:0x1 "},  // two raw codes behind one key
      {{a2, b, a2, a}, "65793:0x2 131586:1x1 "},
  };
  for (const Case& c : cases) {
    QueryKeys keys;
    QueryStop stop;
    ASSERT_TRUE(keys.reduce(c.codes, stop));
    EXPECT_EQ(show(keys), c.want);
  }
}

TEST(QueryKeys, LongQueriesReduceAlike) {
  // Past a few thousand codes the first places are found by a table: the
  // same keys result.
  std::vector<std::uint32_t> codes;
  for (std::uint32_t i = 0; i < 10000; ++i) codes.push_back((i % 7) << 20 | 0x10000 | (i % 5));
  std::vector<std::uint32_t> few;
  for (std::uint32_t i = 0; i < 35; ++i) few.push_back(codes[i]);
  QueryKeys many_keys, few_keys;
  QueryStop stop;
  ASSERT_TRUE(many_keys.reduce(codes, stop));
  ASSERT_TRUE(few_keys.reduce(few, stop));
  EXPECT_EQ(show(many_keys), show(few_keys));
  EXPECT_TRUE(many_keys.has(1, 4));
  EXPECT_FALSE(many_keys.has(1, 5));
  EXPECT_FALSE(many_keys.has(0, 4));
}

}  // namespace
}  // namespace quarnel_core
