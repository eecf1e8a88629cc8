#include "index/doc_lengths.h"

#include <algorithm>

namespace quarnel_index::doc_lengths {

void DocLengths::add(std::uint64_t doc_id, std::uint64_t codes) {
  if (!map_mode_) {
    const bool above = runs_.empty() ||
                       doc_id > runs_.back().first_id + (lengths_.size() - 1 - runs_.back().first);
    if (above) {
      const std::uint64_t next = runs_.empty()
                                     ? 0
                                     : runs_.back().first_id + (lengths_.size() - runs_.back().first);
      if (runs_.empty() || doc_id != next) runs_.push_back({doc_id, lengths_.size()});
      if (codes >= kLong) long_.emplace_back(doc_id, codes);
      lengths_.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(codes, kLong)));
      if (codes < kOrderedBelow) {
        if (by_length_.size() <= codes) by_length_.resize(static_cast<std::size_t>(codes) + 1);
        by_length_[static_cast<std::size_t>(codes)].push_back(doc_id);
      }
      return;
    }
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const std::size_t end = r + 1 < runs_.size() ? runs_[r + 1].first : lengths_.size();
      for (std::size_t i = runs_[r].first; i < end; ++i) {
        const std::uint64_t id = runs_[r].first_id + (i - runs_[r].first);
        map_[id] = lengths_[i] < kLong ? lengths_[i] : long_length(id);
      }
    }
    long_.clear();
    long_.shrink_to_fit();
    runs_.clear();
    runs_.shrink_to_fit();
    lengths_.clear();
    lengths_.shrink_to_fit();
    by_length_.clear();
    by_length_.shrink_to_fit();
    map_mode_ = true;
  }
  map_[doc_id] += codes;
}

std::optional<std::uint64_t> DocLengths::find_in_runs(std::uint64_t doc_id) const {
  if (map_mode_) {
    auto it = map_.find(doc_id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  auto it = std::upper_bound(runs_.begin(), runs_.end(), doc_id,
                             [](std::uint64_t v, const Run& r) { return v < r.first_id; });
  if (it == runs_.begin()) return std::nullopt;
  --it;
  const std::size_t end = it + 1 != runs_.end() ? (it + 1)->first : lengths_.size();
  const std::uint64_t offset = doc_id - it->first_id;
  if (offset >= end - it->first) return std::nullopt;
  const std::uint8_t length = lengths_[it->first + offset];
  return length < kLong ? length : long_length(doc_id);
}

std::uint64_t DocLengths::long_length(std::uint64_t doc_id) const {
  const auto it = std::lower_bound(long_.begin(), long_.end(), std::make_pair(doc_id, std::uint64_t{0}));
  return it != long_.end() && it->first == doc_id ? it->second : 0;
}

}  // namespace quarnel_index::doc_lengths
