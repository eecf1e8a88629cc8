// A snapshot of one feature drawer taken by get_drawer_stats.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

namespace quarnel_core {

struct DrawerStats {
  std::uint8_t feat = 0;
  std::uint64_t key_count = 0;
  std::uint64_t total_doc_refs = 0;
  // (key, doc_freq, byte length of the posting list's stored form), ascending key
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint64_t>> keys;
};

}  // namespace quarnel_core
