// decode_seq over arbitrary bytes, as a write-ahead row's code bytes may be
// anything a damaged or foreign file holds.
//
// Properties: a result exists exactly when the announced count fits in the
// bytes; each code is the triple's bytes with the feat's high nibble
// dropped; encode_seq of the result reproduces the bytes it was read from
// (up to that nibble), so decoding is a left inverse of encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "hsh/hsh_code.h"
#include "util/coding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quarnel_hsh::hsh_code::decode_seq;
  using quarnel_hsh::hsh_code::encode_seq;
  using quarnel_hsh::hsh_code::HSHCode;

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto codes = decode_seq(bytes);

  if (size < 4) {
    FUZZ_CHECK(!codes);
    return 0;
  }
  const std::uint64_t count = quarnel::coding::get_be32(bytes, 0);
  const bool fits = 4 + 3 * count <= size;
  FUZZ_CHECK(codes.has_value() == fits);
  if (!codes) return 0;
  FUZZ_CHECK(codes->size() == count);

  std::string expected(bytes.substr(0, 4 + 3 * count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t raw = (*codes)[i];
    const std::uint8_t* t = data + 4 + 3 * i;
    FUZZ_CHECK(raw == (std::uint32_t{t[0] & 0xFu} << 16 | std::uint32_t{t[1]} << 8 | t[2]));
    const HSHCode code = HSHCode::from_raw(raw);
    FUZZ_CHECK(code.feat() <= 15);
    FUZZ_CHECK(HSHCode::pack(code.feat(), code.sim(), code.abs()).raw() == raw);
    expected[4 + 3 * i] = static_cast<char>(t[0] & 0xF);
  }
  FUZZ_CHECK(encode_seq(*codes) == expected);
  return 0;
}
