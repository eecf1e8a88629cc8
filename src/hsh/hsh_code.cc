#include "hsh/hsh_code.h"

#include <cstdio>

#include "util/coding.h"

namespace quarnel_hsh::hsh_code {

quarnel::Result<HSHCode, RangeError> HSHCode::make(std::uint8_t feat, std::uint8_t sim,
                                                   std::uint8_t abs) {
  if (feat > 15) return quarnel::err(RangeError{kFeatRangeMessage});
  return pack(feat, sim, abs);
}

std::string HSHCode::repr() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "HSHCode(feat=0x%X, sim=0x%02X, abs=0x%02X, raw=0x%05X)",
                unsigned{feat()}, unsigned{sim()}, unsigned{abs()}, unsigned{raw_});
  return buf;
}

std::string encode_seq(const std::vector<std::uint32_t>& raws) {
  std::string out;
  out.reserve(4 + 3 * raws.size());
  quarnel::coding::put_be32(out, static_cast<std::uint32_t>(raws.size()));
  for (std::uint32_t raw : raws) {
    out.push_back(static_cast<char>((raw >> 16) & 0x0F));
    out.push_back(static_cast<char>((raw >> 8) & 0xFF));
    out.push_back(static_cast<char>(raw & 0xFF));
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> decode_seq(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint64_t n = quarnel::coding::get_be32(bytes, 0);
  if (bytes.size() - 4 < 3 * n) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4;
  std::vector<std::uint32_t> raws;
  raws.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i, p += 3) {
    raws.push_back((std::uint32_t{p[0]} & 0x0F) << 16 | std::uint32_t{p[1]} << 8 | p[2]);
  }
  return raws;
}

}  // namespace quarnel_hsh::hsh_code
