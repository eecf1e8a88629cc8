/*
 * Keeps texts and hit counts in two maps under the same codes, so replacing a text leaves its
 * count alone.
 */
#include "index/working_memory.h"

#include <utility>

namespace quarnel_index::working_memory {

void WorkingMemory::remember(std::uint32_t code, WorkingEntry entry) {
  entries_.insert_or_assign(code, std::move(entry));
  // try_emplace does nothing when the code already has a count, which preserves earlier hits.
  hits_.try_emplace(code, 0);
}

const WorkingEntry* WorkingMemory::lookup(std::uint32_t code) {
  if (entries_.empty()) return nullptr;
  auto it = entries_.find(code);
  if (it == entries_.end()) return nullptr;
  ++hits_[code];
  return &it->second;
}

std::uint64_t WorkingMemory::hits(std::uint32_t code) const {
  auto it = hits_.find(code);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace quarnel_index::working_memory
