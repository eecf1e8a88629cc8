/*
 * Builds checked codes and converts code sequences to and from bytes: a big-endian 32-bit count,
 * then three bytes per code. Only the low 20 bits of a code survive the trip, so 0xD2020 is stored
 * as 0D 20 20.
 */
#include "hsh/hsh_code.h"

#include <cstdio>

#include "util/coding.h"

namespace quarnel_hsh::hsh_code {

quarnel::Result<HSHCode, RangeError> HSHCode::make(std::uint8_t feat, std::uint8_t sim,
                                                   std::uint8_t abs) {
  // Only feat needs a check; any 8-bit sim or abs fits its field.
  if (feat > 15) return quarnel::err(RangeError{kFeatRangeMessage});
  return pack(feat, sim, abs);
}

void append_encoded_seq(std::span<const std::uint32_t> raws, std::string& out) {
  const std::size_t at = out.size();
  // Grows out once and writes behind what it already holds.
  out.resize(at + 4 + 3 * raws.size());
  auto* p = reinterpret_cast<std::uint8_t*>(out.data()) + at;
  const auto n = static_cast<std::uint32_t>(raws.size());
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  p += 4;
  for (std::uint32_t raw : raws) {
    *p++ = static_cast<std::uint8_t>((raw >> 16) & 0x0F);
    *p++ = static_cast<std::uint8_t>((raw >> 8) & 0xFF);
    *p++ = static_cast<std::uint8_t>(raw & 0xFF);
  }
}

std::string encode_seq(const std::vector<std::uint32_t>& raws) {
  std::string out;
  append_encoded_seq(raws, out);
  return out;
}

bool decode_seq_into(std::string_view bytes, std::vector<std::uint32_t>& out) {
  out.clear();
  if (bytes.size() < 4) return false;
  const std::uint64_t n = quarnel::coding::get_be32(bytes, 0);
  // The size check above keeps the subtraction from wrapping, and the 64-bit n keeps 3 * n from
  // overflowing. Bytes after the last code are ignored.
  if (bytes.size() - 4 < 3 * n) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4;
  out.resize(n);
  for (std::uint64_t i = 0; i < n; ++i, p += 3) {
    out[i] = (std::uint32_t{p[0]} & 0x0F) << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> decode_seq(std::string_view bytes) {
  std::vector<std::uint32_t> raws;
  if (!decode_seq_into(bytes, raws)) return std::nullopt;
  return raws;
}

}  // namespace quarnel_hsh::hsh_code
