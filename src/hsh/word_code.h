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

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The stored form of a document's words, the `words` table's word_codes:
// the format byte kPackedWords, then the word key of every position in
// order, seven hexadecimal digits (28 bits) each, back to back and
// big-endian, a zero nibble ending the last byte when the count is odd;
// one zero byte follows when the length would otherwise be a multiple of
// four.  Features are not kept: only keys tell words apart.
//
// The first form, four big-endian bytes per word code and nothing else, is
// still read.  Its length is a multiple of four and the packed form's never
// is, so the length says which form a value is in.  Bytes of neither form
// (a wrong format byte, a length no count gives, a padding bit set) hold no
// known words.
inline constexpr std::uint8_t kPackedWords = 0x01;

// Size of the stored form of `count` words.
std::size_t stored_words_size(std::size_t count);
// Appends the stored form of `codes`.
void append_stored_words(std::span<const std::uint32_t> codes, std::string& out);

// A stored form read in place; it views the bytes it was parsed from.
class StoredWords {
 public:
  // The words of `bytes`, or nullopt when they are of neither form.
  static std::optional<StoredWords> parse(std::string_view bytes);

  std::size_t size() const { return count_; }
  // The word keys of positions [first, first + n) into out[0, n).
  // REQUIRES: first + n <= size().
  void keys(std::size_t first, std::size_t n, std::uint32_t* out) const;

 private:
  StoredWords(const std::uint8_t* keys, std::size_t count, bool packed)
      : keys_(keys), count_(count), packed_(packed) {}

  const std::uint8_t* keys_;  // past the format byte of a packed form
  std::size_t count_;
  bool packed_;
};

// The word keys of a stored form, appended to `keys`; false (and nothing
// appended) when the bytes are of neither form.
bool decode_stored_words(std::string_view bytes, std::vector<std::uint32_t>& keys);

}  // namespace quarnel_hsh::word_code
