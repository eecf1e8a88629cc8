#include "hsh/perfect_hash.h"

#include <cassert>

namespace quarnel_hsh::perfect_hash {

std::size_t SeedTable::bucket(std::uint8_t feat, std::uint8_t sim) {
  assert(feat <= 15);
  // The mask keeps a contract violation inside the table in release builds.
  return (std::size_t{feat} & 0xF) << 8 | sim;
}

std::uint8_t SeedTable::lookup(std::uint8_t feat, std::uint8_t sim, std::string_view word) const {
  const std::size_t b = bucket(feat, sim);
  if (!word_maps_.empty()) {
    if (auto m = word_maps_.find(static_cast<std::uint16_t>(b)); m != word_maps_.end()) {
      if (auto it = m->second.find(word); it != m->second.end()) return it->second;
    }
  }
  return seeds_[b] ^ word_hash(word);
}

std::uint8_t SeedTable::seed_code(std::uint8_t feat, std::uint8_t sim,
                                  std::string_view word) const {
  return seeds_[bucket(feat, sim)] ^ word_hash(word);
}

void SeedTable::set_seed(std::uint8_t feat, std::uint8_t sim, std::uint8_t seed) {
  seeds_[bucket(feat, sim)] = seed;
}

void SeedTable::set_word_code(std::uint8_t feat, std::uint8_t sim, std::string_view word,
                              std::uint8_t code) {
  auto& map = word_maps_[static_cast<std::uint16_t>(bucket(feat, sim))];
  if (auto it = map.find(word); it != map.end()) {
    it->second = code;
  } else {
    map.emplace(std::string(word), code);
  }
}

}  // namespace quarnel_hsh::perfect_hash
