#include "util/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace quarnel {

std::uint32_t crc32(std::string_view bytes) { return crc32(0, bytes); }

std::uint32_t crc32(std::uint32_t crc_before, std::string_view bytes) {
  uLong crc = crc_before;
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {  // zlib takes lengths as uInt
    uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace quarnel
