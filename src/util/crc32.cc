#include "util/crc32.h"

#include <libdeflate.h>

namespace quarnel {

std::uint32_t crc32(std::string_view bytes) { return crc32(0, bytes); }

std::uint32_t crc32(std::uint32_t crc_before, std::string_view bytes) {
  // libdeflate, like zlib, answers a null buffer with the initial value.
  if (bytes.empty()) return crc_before;
  return libdeflate_crc32(crc_before, bytes.data(), bytes.size());
}

}  // namespace quarnel
