/*
 * Stores and finds the explicit word codes of a bucket and applies the seeds. The setters fill the
 * two tables that the inline lookup() reads, and lookup() comes to mapped() only when some bucket
 * has a word map. The setters take no lock, so they must be finished before the table is shared
 * between threads.
 */
#include "hsh/perfect_hash.h"

namespace quarnel_hsh::perfect_hash {

// Returns a pointer into the map rather than a code, because 0 is a valid code and could not also
// mean "absent".
const std::uint8_t* SeedTable::mapped(std::size_t b, std::string_view word) const {
  if (auto m = word_maps_.find(static_cast<std::uint16_t>(b)); m != word_maps_.end()) {
    // StringMap's transparent hash lets find() take the view without building a string.
    if (auto it = m->second.find(word); it != m->second.end()) return &it->second;
  }
  return nullptr;
}

// With seed 0x5A, the word "a" (hash 0x61) gets 0x3B.
std::uint8_t SeedTable::seed_code(std::uint8_t feat, std::uint8_t sim,
                                  std::string_view word) const {
  return seeds_[bucket(feat, sim)] ^ word_hash(word);
}

void SeedTable::set_seed(std::uint8_t feat, std::uint8_t sim, std::uint8_t seed) {
  seeds_[bucket(feat, sim)] = seed;
}

void SeedTable::set_word_code(std::uint8_t feat, std::uint8_t sim, std::string_view word,
                              std::uint8_t code) {
  // operator[] creates the bucket's map on first use.
  auto& map = word_maps_[static_cast<std::uint16_t>(bucket(feat, sim))];
  // Searching first means that an owned string is built only for a new word; a known word has its
  // code overwritten.
  if (auto it = map.find(word); it != map.end()) {
    it->second = code;
  } else {
    map.emplace(std::string(word), code);
  }
}

}  // namespace quarnel_hsh::perfect_hash
