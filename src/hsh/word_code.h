// Word codes: which word stands at each position of a document.
//
// A document's codes say little about its words: a code is a feature and
// an 8-bit hash, shared by some thirty words.  Its word code is the word's
// HSHCode32 (feature of the word's tag, the 20-bit class of its vector, the
// 8-bit word hash), computed only with fixed functions, so that codes
// stored by one process are understood by every other.
//
// The feature follows the tag a word gets in its text, and one word may be
// tagged differently in two texts; the other 28 bits depend on the word's
// bytes alone.  Two words are taken to be the same word when their word
// keys, the word code without its feature, are equal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_hsh::word_code {

inline constexpr std::uint32_t kWordKeyBits = 0x0FFFFFFF;

// Encoder::encode_word_hsh32 of `word` with feature `feat`, computed
// without building an Encoder32.  REQUIRES: feat <= 15.
std::uint32_t word_code(std::string_view word, std::uint8_t feat);

// The word code without its feature.
constexpr std::uint32_t word_key(std::uint32_t code) { return code & kWordKeyBits; }

// The stored form: four big-endian bytes per code, nothing else.
void append_word_codes(std::span<const std::uint32_t> codes, std::string& out);
// The codes of a stored form, appended to `out`; false (and nothing
// appended) when its length is not a multiple of four.
bool decode_word_codes(std::string_view bytes, std::vector<std::uint32_t>& out);

}  // namespace quarnel_hsh::word_code
