// CRC-32 with the ISO-HDLC parameters (the CRC of zlib), computed by
// libdeflate.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel {

std::uint32_t crc32(std::string_view bytes);
// The CRC-32 of the bytes the CRC `crc_before` was taken over, followed by
// `bytes`; crc32(0, b) is crc32(b).
std::uint32_t crc32(std::uint32_t crc_before, std::string_view bytes);

}  // namespace quarnel
