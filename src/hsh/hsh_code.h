// HSHCode: the unit of the whole system.  Every word becomes one code, a
// document is the ordered sequence of its codes.
//
//   raw = feat << 16 | sim << 8 | abs      (bits 20..31 always zero)
//
// The low 16 bits (sim << 8 | abs) are the key under which the archive index
// files a code inside the drawer of its feature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quarnel_hsh::hsh_code {

// A refused constructor argument; `message` is the user-facing text.
struct RangeError {
  std::string message;
};

inline constexpr char kFeatRangeMessage[] = "feat 超出 4-bit 范围";

class HSHCode {
 public:
  constexpr HSHCode() = default;

  // Packs three fields.  Refuses feat > 15 with kFeatRangeMessage.
  static quarnel::Result<HSHCode, RangeError> make(std::uint8_t feat, std::uint8_t sim,
                                                   std::uint8_t abs);

  // Packs three fields.  REQUIRES: feat <= 15.
  static constexpr HSHCode pack(std::uint8_t feat, std::uint8_t sim, std::uint8_t abs) {
    return HSHCode((std::uint32_t{feat} & 0xF) << 16 | std::uint32_t{sim} << 8 | abs);
  }

  // Takes `raw` as it is; callers pass values produced by pack() or decode_seq().
  static constexpr HSHCode from_raw(std::uint32_t raw) { return HSHCode(raw); }

  constexpr std::uint8_t feat() const { return (raw_ >> 16) & 0xF; }
  constexpr std::uint8_t sim() const { return (raw_ >> 8) & 0xFF; }
  constexpr std::uint8_t abs() const { return raw_ & 0xFF; }
  constexpr std::uint16_t sim_abs() const { return raw_ & 0xFFFF; }
  constexpr std::uint32_t raw() const { return raw_; }

 private:
  constexpr explicit HSHCode(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_ = 0;
};

// Byte form of a code sequence: a 4-byte big-endian count n, then three
// bytes (feat, sim, abs) per code; exactly 4 + 3n bytes.
std::string encode_seq(const std::vector<std::uint32_t>& raws);
// Appends the byte form of `raws` to `out`.
void append_encoded_seq(std::span<const std::uint32_t> raws, std::string& out);

// Reads the byte form back into raw codes.  No result when fewer than four
// bytes are given or the count announces more triples than are present.
// Bytes beyond the last triple are ignored; the high nibble of each feat
// byte is dropped.
std::optional<std::vector<std::uint32_t>> decode_seq(std::string_view bytes);
// decode_seq into `out`, reusing its storage: false, with `out` empty, when
// decode_seq would give nothing.
bool decode_seq_into(std::string_view bytes, std::vector<std::uint32_t>& out);

}  // namespace quarnel_hsh::hsh_code
