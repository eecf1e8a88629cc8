/*
 * Decodes the varints that the inline reader passes on: three bytes or longer, cut short, or
 * empty.
 */
#include "util/coding.h"

namespace quarnel::coding {

VarintRead read_varint64_slow(const std::uint8_t* p, const std::uint8_t* end) {
  std::uint64_t result = 0;
  // The shift runs 0, 7, ... 63, so at most ten bytes are read.
  for (unsigned shift = 0; shift < 64 && p < end; shift += 7) {
    const std::uint64_t byte = *p++;
    result |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return {p, result};
  }
  return {nullptr, 0};
}

}  // namespace quarnel::coding
