// The absolute code of a word: one seed per (feature, similarity) bucket,
// mixed with an 8-bit hash of the word's bytes, with room for an explicit
// word-to-code map per bucket that takes precedence over the seed.
//
// A bucket is feat * 256 + sim, 0 to 4095.  Codes are stored and compared
// across processes, so word_hash is a fixed function of the bytes.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "hsh/string_key.h"

namespace quarnel_hsh::perfect_hash {

// h = (h * 131 + byte) mod 256 over the UTF-8 bytes, starting from 0.  The
// word is taken as it is, with no normalisation.
constexpr std::uint8_t word_hash(std::string_view word) {
  std::uint8_t h = 0;
  for (char c : word) h = static_cast<std::uint8_t>(h * 131u + static_cast<std::uint8_t>(c));
  return h;
}

inline constexpr std::size_t kBuckets = 4096;

// A table is created with every seed 0 and no word maps, and the encoders
// use it in that state, where lookup(f, s, w) == word_hash(w).  The seeds
// and maps stay: they are how a code's abs is defined, and stored codes
// were made by this table (docs/reference.md, "Kept for compatibility").  Word maps
// are kept sparsely: a bucket without one costs nothing, so creating a table
// allocates nothing.
//
// Immutable once built; lookups are pure reads and need no lock.
class SeedTable {
 public:
  SeedTable() = default;

  // REQUIRES: feat <= 15 (a larger feature is a programming error).
  // Returns the word's code from the bucket's word map when the map holds
  // it, else seed XOR word_hash(word).
  std::uint8_t lookup(std::uint8_t feat, std::uint8_t sim, std::string_view word) const {
    return lookup(feat, sim, word, word_hash(word));
  }
  // The same, for a caller that has word_hash(word) at hand.
  // REQUIRES: hash == word_hash(word).
  std::uint8_t lookup(std::uint8_t feat, std::uint8_t sim, std::string_view word,
                      std::uint8_t hash) const {
    const std::size_t b = bucket(feat, sim);
    if (!word_maps_.empty()) {
      if (const std::uint8_t* code = mapped(b, word)) return *code;
    }
    return seeds_[b] ^ hash;
  }

  // REQUIRES: feat <= 15.  seed XOR word_hash(word), ignoring word maps.
  std::uint8_t seed_code(std::uint8_t feat, std::uint8_t sim, std::string_view word) const;

  // Builders.  Nothing in the system calls them on an encoder's table; they
  // fix the precedence rules of lookup for a table that has content.
  // REQUIRES: feat <= 15.
  void set_seed(std::uint8_t feat, std::uint8_t sim, std::uint8_t seed);
  void set_word_code(std::uint8_t feat, std::uint8_t sim, std::string_view word, std::uint8_t code);

 private:
  static std::size_t bucket(std::uint8_t feat, std::uint8_t sim) {
    assert(feat <= 15);
    // The mask keeps a contract violation inside the table in release builds.
    return (std::size_t{feat} & 0xF) << 8 | sim;
  }
  // The word's code in bucket b's word map, or null.
  const std::uint8_t* mapped(std::size_t b, std::string_view word) const;

  std::array<std::uint8_t, kBuckets> seeds_{};
  // bucket -> (word -> code); an absent bucket has no map.
  std::unordered_map<std::uint16_t, StringMap<std::uint8_t>> word_maps_;
};

}  // namespace quarnel_hsh::perfect_hash
