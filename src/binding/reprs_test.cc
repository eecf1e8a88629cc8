/*
 * Checks the repr texts against exact strings, with no interpreter running. The cases aim at zero
 * padding, the largest values and the split of a raw code into its fields.
 */
#include "binding/reprs.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quarnel_py {
namespace {

using quarnel_hsh::hsh32::HSHCode32;
using quarnel_hsh::hsh_code::HSHCode;

TEST(Repr, Codes) {
  struct Case {
    std::uint32_t raw;
    const char* want;
  };
  // The raw value splits into 4, 8 and 8 bits: 0x31205 gives 3, 0x12 and 0x05. The zero case shows
  // that each field keeps its width.
  for (const Case& c : {Case{0x31205, "HSHCode(feat=0x3, sim=0x12, abs=0x05, raw=0x31205)"},
                        Case{0xFFFFF, "HSHCode(feat=0xF, sim=0xFF, abs=0xFF, raw=0xFFFFF)"},
                        Case{0, "HSHCode(feat=0x0, sim=0x00, abs=0x00, raw=0x00000)"}}) {
    EXPECT_EQ(repr_of(HSHCode::from_raw(c.raw)), c.want);
  }
  // Here the middle field has 20 bits, so 0x11234506 gives 1, 0x12345 and 0x06.
  for (const Case& c :
       {Case{0xFFFFFFFF, "HSHCode32(feat=0xF, sim=0xFFFFF, abs=0xFF, raw=0xFFFFFFFF)"},
        Case{0, "HSHCode32(feat=0x0, sim=0x00000, abs=0x00, raw=0x00000000)"},
        Case{0x11234506, "HSHCode32(feat=0x1, sim=0x12345, abs=0x06, raw=0x11234506)"},
        Case{0xE0000A0B, "HSHCode32(feat=0xE, sim=0x0000A, abs=0x0B, raw=0xE0000A0B)"}}) {
    EXPECT_EQ(repr_of(HSHCode32::from_raw(c.raw)), c.want);
  }
}

TEST(Repr, QueryResult) {
  struct Case {
    std::uint32_t hsh;
    std::uint64_t doc_id;
    std::uint8_t level;
    float score;
    const char* want;
  };
  // 0x203 must be padded to five digits, while 0xFFFFFFFF must keep all eight. The products such
  // as 0.2f * 0.8f are inexact floats that have to round to 0.160 and 0.060.
  const Case cases[] = {
      {0x10203, 7, 3, 0.7f, "QueryResult(hsh=0x10203, doc_id=7, match_level=3, score=0.700)"},
      {0x203, 1, 4, 1.0f, "QueryResult(hsh=0x00203, doc_id=1, match_level=4, score=1.000)"},
      {0x0, 0, 2, 0.4f, "QueryResult(hsh=0x00000, doc_id=0, match_level=2, score=0.400)"},
      {0xFABCD, 12, 1, 0.2f * 0.8f,
       "QueryResult(hsh=0xFABCD, doc_id=12, match_level=1, score=0.160)"},
      {0x1, 9, 1, 0.2f * 0.3f, "QueryResult(hsh=0x00001, doc_id=9, match_level=1, score=0.060)"},
      {0xFFFFFFFF, UINT64_MAX, 255, 0.0f,
       "QueryResult(hsh=0xFFFFFFFF, doc_id=18446744073709551615, match_level=255, score=0.000)"},
  };
  for (const Case& c : cases) {
    quarnel_core::QueryResult r;
    r.hsh = c.hsh;
    r.doc_id = c.doc_id;
    r.match_level = c.level;
    r.score = c.score;
    // Set to show that the text stays out of the repr: no expected string contains it.
    r.text = "ignored";
    EXPECT_EQ(repr_of(r), c.want);
  }
}

}  // namespace
}  // namespace quarnel_py
