#include "util/coding.h"

namespace quarnel::coding {

bool get_varint64_slow(const std::uint8_t** p, const std::uint8_t* end, std::uint64_t* v) {
  std::uint64_t result = 0;
  const std::uint8_t* q = *p;
  for (unsigned shift = 0; shift < 64 && q < end; shift += 7) {
    std::uint64_t byte = *q++;
    result |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      *p = q;
      return true;
    }
  }
  return false;
}

}  // namespace quarnel::coding
