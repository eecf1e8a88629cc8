/*
 * Checks repr() against exact strings, from ordinary hits at each level to the largest field
 * values.
 */
#include "core/query_result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quarnel_core {
namespace {

TEST(QueryResult, Repr) {
  struct Case {
    std::uint32_t hsh;
    std::uint64_t doc_id;
    std::uint8_t level;
    float score;
    const char* want;
  };
  // 0x203 shows the padding to five digits, and 0xFFFFFFFF that five is a minimum which cuts
  // nothing off. Level 255 must print as a number, not as a character.
  const Case cases[] = {
      {0x10203, 7, 3, 0.7f, "QueryResult(hsh=0x10203, doc_id=7, match_level=3, score=0.700)"},
      {0x203, 1, 4, 1.0f, "QueryResult(hsh=0x00203, doc_id=1, match_level=4, score=1.000)"},
      {0x0, 0, 2, 0.4f, "QueryResult(hsh=0x00000, doc_id=0, match_level=2, score=0.400)"},
      {0xFABCD, 12, 1, 0.2f * 0.8f, "QueryResult(hsh=0xFABCD, doc_id=12, match_level=1, score=0.160)"},
      {0x1, 9, 1, 0.2f * 0.3f, "QueryResult(hsh=0x00001, doc_id=9, match_level=1, score=0.060)"},
      {0xFFFFFFFF, UINT64_MAX, 255, 0.0f,
       "QueryResult(hsh=0xFFFFFFFF, doc_id=18446744073709551615, match_level=255, score=0.000)"},
  };
  for (const Case& c : cases) {
    QueryResult r;
    r.hsh = c.hsh;
    r.doc_id = c.doc_id;
    r.match_level = c.level;
    r.score = c.score;
    // Set in each case to show that the text never reaches the output.
    r.text = "ignored";
    EXPECT_EQ(r.repr(), c.want);
  }
}

}  // namespace
}  // namespace quarnel_core
