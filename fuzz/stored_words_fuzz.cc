// The stored form of a document's words over arbitrary bytes, as a `words`
// row may hold anything a damaged, foreign or hand-written file holds.
//
// Properties: bytes whose length is a multiple of four read as the first
// form, one key per four bytes with the feature nibble dropped; other bytes
// read only when writing their keys gives back exactly those bytes, so no
// two values read as the same words and nothing is read past the end;
// reading keys in pieces gives the keys read whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hsh/word_code.h"
#include "util/coding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel_hsh::word_code;

  // A copy of exactly `size` bytes, so that a read past them is caught.
  const std::vector<char> copy(data, data + size);
  const std::string_view bytes(copy.data(), copy.size());
  std::vector<std::uint32_t> keys = {7};
  const bool read = decode_stored_words(bytes, keys);
  const auto words = StoredWords::parse(bytes);
  FUZZ_CHECK(read == words.has_value());
  if (!read) {
    FUZZ_CHECK(keys.size() == 1 && size % 4 != 0);
    return 0;
  }
  keys.erase(keys.begin());
  FUZZ_CHECK(keys.size() == words->size());
  for (std::uint32_t k : keys) FUZZ_CHECK(k == word_key(k));
  if (size % 4 == 0) {
    FUZZ_CHECK(keys.size() == size / 4);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      FUZZ_CHECK(keys[i] == word_key(quarnel::coding::get_be32(bytes, 4 * i)));
    }
  } else {
    std::string again;
    append_stored_words(keys, again);
    FUZZ_CHECK(again == bytes);
  }
  // In pieces of three.
  for (std::size_t first = 0; first < keys.size(); first += 3) {
    std::uint32_t part[3];
    const std::size_t n = keys.size() - first < 3 ? keys.size() - first : 3;
    words->keys(first, n, part);
    for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(part[i] == keys[first + i]);
  }
  return 0;
}
