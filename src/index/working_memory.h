// WorkingMemory: texts remembered under an exact raw code, consulted by the
// query before the index.  Each lookup that finds its code counts one hit.
// The memory does not fill it today, so its lookups find nothing; capacity
// is reported, not enforced.  It stays for the statistics and the arguments
// that name it (docs/reference.md, "Kept for compatibility").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quarnel_index::working_memory {

struct WorkingEntry {
  std::string text;
  std::uint64_t doc_id = 0;
};

class WorkingMemory {
 public:
  explicit WorkingMemory(std::uint64_t capacity) : capacity_(capacity) {}

  std::size_t len() const { return entries_.size(); }
  std::uint64_t capacity() const { return capacity_; }

  // Remembers `entry` under `code`, replacing an earlier one; a new code
  // starts with 0 hits.
  void remember(std::uint32_t code, WorkingEntry entry);

  // The entry under `code`, counting one hit, or nullptr.  The pointer is
  // valid until the next remember().
  const WorkingEntry* lookup(std::uint32_t code);

  // Hits counted for `code` (0 for a code never remembered).
  std::uint64_t hits(std::uint32_t code) const;

 private:
  std::unordered_map<std::uint32_t, WorkingEntry> entries_;
  std::unordered_map<std::uint32_t, std::uint64_t> hits_;  // every key of entries_ is here
  std::uint64_t capacity_;
};

}  // namespace quarnel_index::working_memory
