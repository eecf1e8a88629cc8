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

std::size_t stored_words_size(std::size_t count) {
  const std::size_t n = 1 + (7 * count + 1) / 2;
  return n % 4 == 0 ? n + 1 : n;
}

void append_stored_words(std::span<const std::uint32_t> codes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + stored_words_size(codes.size()));  // the padding is zero
  auto* p = reinterpret_cast<std::uint8_t*>(out.data() + at);
  *p++ = kPackedWords;
  std::size_t i = 0;
  for (; i + 1 < codes.size(); i += 2) {
    const std::uint64_t pair = std::uint64_t{word_key(codes[i])} << 28 | word_key(codes[i + 1]);
    for (int b = 0; b < 7; ++b) p[b] = static_cast<std::uint8_t>(pair >> (48 - 8 * b));
    p += 7;
  }
  if (i < codes.size()) quarnel::coding::put_be32(p, word_key(codes[i]) << 4);
}

std::optional<StoredWords> StoredWords::parse(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() % 4 == 0) return StoredWords(p, bytes.size() / 4, false);
  if (p[0] != kPackedWords) return std::nullopt;
  // The one count whose form could be this long; the length must be its.
  const std::size_t count = 2 * (bytes.size() - 1) / 7;
  if (stored_words_size(count) != bytes.size()) return std::nullopt;
  const std::size_t end = 1 + (7 * count + 1) / 2;  // past the last key's byte
  if (count % 2 == 1 && (p[end - 1] & 0x0F) != 0) return std::nullopt;
  if (end < bytes.size() && p[end] != 0) return std::nullopt;
  return StoredWords(p + 1, count, true);
}

void StoredWords::keys(std::size_t first, std::size_t n, std::uint32_t* out) const {
  if (!packed_) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = word_key(quarnel::coding::get_be32(keys_ + 4 * (first + i)));
    return;
  }
  // Key i starts at nibble 7i: the high nibble of its first byte when i is
  // even, the low one when odd.  Four bytes from there never pass the end.
  for (std::size_t i = first; i < first + n; ++i) {
    const std::uint32_t w = quarnel::coding::get_be32(keys_ + 7 * i / 2);
    *out++ = i % 2 == 0 ? w >> 4 : w & kWordKeyBits;
  }
}

bool decode_stored_words(std::string_view bytes, std::vector<std::uint32_t>& keys) {
  const auto words = StoredWords::parse(bytes);
  if (!words) return false;
  const std::size_t at = keys.size();
  keys.resize(at + words->size());
  words->keys(0, words->size(), keys.data() + at);
  return true;
}

}  // namespace quarnel_hsh::word_code
