/*
 * Hashes a byte stream in 8-byte blocks. Writes collect bytes in the tail, compress() mixes each
 * full block into the four state words, and finish() adds the last partial block with the length.
 */
#include "hsh/siphash.h"

#include <bit>

namespace quarnel_hsh::siphash {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write_byte(std::uint8_t b) {
  // ntail_ is at most 7 here, so the shift stays within 56 bits.
  tail_ |= std::uint64_t{b} << (8 * ntail_);
  ++length_;
  if (++ntail_ == 8) {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  // Top up a partial block byte by byte, then take whole blocks directly.
  while (ntail_ != 0 && p != end) write_byte(*p++);
  while (end - p >= 8) {
    std::uint64_t m = 0;
    // Assembles the block low byte first whatever the host's byte order, matching write_byte().
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    compress(m);
    length_ += 8;
    p += 8;
  }
  while (p != end) write_byte(*p++);
}

std::uint64_t SipHasher13::finish() {
  // At most seven bytes are pending, so the top byte is free for the length: "abc" gives
  // 0x0300000000636261. It runs even with an empty tail.
  compress(tail_ | (length_ & 0xFF) << 56);
  v2_ ^= 0xFF;
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace quarnel_hsh::siphash
