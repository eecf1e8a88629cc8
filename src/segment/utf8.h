// Strict UTF-8 decoding, one unit at a time, never reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnel_segment {

inline constexpr uint32_t kInvalidUnit = 0xFFFFFFFFu;

struct Utf8Unit {
  uint32_t cp;   // the code point, or kInvalidUnit for an invalid byte
  uint32_t len;  // bytes consumed: 1..4 (1 for an invalid byte)
};

// Decodes the unit at p[0] (requires n >= 1 bytes available).  A byte that
// does not begin a well-formed sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence) is a unit of its
// own, with cp kInvalidUnit; decoding resumes at the next byte.
inline Utf8Unit decode_utf8(const unsigned char* p, size_t n) {
  const uint32_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {((b0 & 0x1F) << 6) | (p[1] & 0x3Fu), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      const uint32_t b1 = p[1];
      const bool ok = (b0 == 0xE0) ? b1 >= 0xA0 : (b0 == 0xED) ? b1 <= 0x9F : true;
      if (ok) return {((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3Fu), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const uint32_t b1 = p[1];
      const bool ok = (b0 == 0xF0) ? b1 >= 0x90 : (b0 == 0xF4) ? b1 <= 0x8F : true;
      if (ok)
        return {((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu),
                4};
    }
  }
  return {kInvalidUnit, 1};
}

// decode_utf8 with the common cases first, for loops over whole texts: an
// ASCII byte, and a three-byte sequence whose lead byte (E1-EC, EE, EF) puts
// no limit on the second byte (all of CJK).
[[gnu::always_inline]] inline Utf8Unit decode_utf8_fast(const unsigned char* p, size_t n) {
  const uint32_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && n >= 3 && (p[1] & 0xC0) == 0x80 &&
      (p[2] & 0xC0) == 0x80)
    return {((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  return decode_utf8(p, n);
}

}  // namespace quarnel_segment
