// SipHash-1-3: one compression round per 8-byte block, three finalization
// rounds, 64-bit output.  Word vectors are derived from it, and they decide
// stored codes, so its output must be the same on every build and platform.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel_hsh::siphash {

// Incremental form: write() any number of pieces, then finish().  The result
// depends only on the concatenated bytes, not on how they were split.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write_byte(std::uint8_t b);

  // REQUIRES: called once; the hasher is spent afterwards.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian, low byte first
  unsigned ntail_ = 0;        // 0..7 bytes in tail_
  std::uint64_t length_ = 0;  // total bytes written, modulo 2^64
};

// One-shot SipHash-1-3 of `bytes`.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace quarnel_hsh::siphash
