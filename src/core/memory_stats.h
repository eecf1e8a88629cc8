// A copy of a memory's counters taken by get_stats.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel_core {

struct MemoryStats {
  std::string precision;  // "Light", "Hybrid" or "Precise"
  std::uint64_t doc_count = 0;
  std::uint64_t next_doc_id = 0;
  std::uint64_t working_memory_capacity = 0;
  std::uint64_t working_memory_used = 0;
  std::uint64_t token_store_buffer_size = 0;
};

}  // namespace quarnel_core
