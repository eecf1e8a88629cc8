#include "hsh/word_code.h"

#include "hsh/hsh32.h"
#include "hsh/perfect_hash.h"
#include "hsh/siphash.h"
#include "util/coding.h"

namespace quarnel_hsh::word_code {

namespace {

// A component is m / 8388607 * 2 - 1 in 32-bit floats, for a 23-bit m;
// every step is monotonic in m, so it is not negative exactly from one m
// on.  That m, found by bisection when compiling.
constexpr std::uint32_t first_non_negative() {
  auto non_negative = [](std::uint32_t m) {
    return static_cast<float>(m) / 8388607.0f * 2.0f - 1.0f >= 0.0f;
  };
  std::uint32_t lo = 0, hi = 0x7FFFFF;  // !non_negative(lo), non_negative(hi)
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    (non_negative(mid) ? hi : lo) = mid;
  }
  return hi;
}

constexpr std::uint32_t kFirstNonNegative = first_non_negative();

}  // namespace

std::uint32_t word_code(std::string_view word, std::uint8_t feat) {
  // As Encoder32::standard(): the first 20 components of the word's vector
  // (cluster::mock_embed_into), normalised, give one bit each, set when the
  // component is not negative.  Dividing by the positive norm keeps every
  // sign (no component is small enough to underflow), so the bits are read
  // from the components directly, and a component is not negative exactly
  // when its m reaches kFirstNonNegative.  The seed table is empty: abs is the
  // word hash.
  siphash::SipHasher13 hasher;
  hasher.write(word);
  hasher.write_byte(0xFF);
  std::uint64_t v = hasher.finish();
  std::uint32_t sim = 0;
  for (std::size_t i = 0; i < hsh32::kProjectedDim; ++i) {
    v ^= v >> 12;
    v ^= v << 25;
    v ^= v >> 27;
    const auto m = static_cast<std::uint32_t>((v >> 32) & 0x7FFFFF);
    if (m >= kFirstNonNegative) sim |= 1u << (hsh32::kProjectedDim - 1 - i);
  }
  return std::uint32_t{feat} << 28 | sim << 8 | perfect_hash::word_hash(word);
}

void append_word_codes(std::span<const std::uint32_t> codes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 4 * codes.size());
  auto* p = reinterpret_cast<std::uint8_t*>(out.data() + at);
  for (std::uint32_t c : codes) {
    quarnel::coding::put_be32(p, c);
    p += 4;
  }
}

bool decode_word_codes(std::string_view bytes, std::vector<std::uint32_t>& out) {
  if (bytes.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 4) out.push_back(quarnel::coding::get_be32(bytes, i));
  return true;
}

}  // namespace quarnel_hsh::word_code
