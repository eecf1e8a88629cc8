// CRC-32 with the ISO-HDLC parameters, computed by zlib.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel {

std::uint32_t crc32(std::string_view bytes);

}  // namespace quarnel
