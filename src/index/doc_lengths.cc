/*
 * Records how many codes each document has, in a compact form as long as ids arrive ascending.
 * Consecutive ids share a run and take one byte each in lengths_; a length too big for that is
 * marked kLong and kept in long_, while the ids of short documents are also listed by length. The
 * first id that is not above the last one moves everything into map_ for good, which gives up the
 * lists by length and the ability to save. Restoring checks an image as it reads it, then rebuilds
 * the lists by length, which the image does not contain.
 */
#include "index/doc_lengths.h"

#include <algorithm>

#include "util/coding.h"

namespace quarnel_index::doc_lengths {

void DocLengths::add(std::uint64_t doc_id, std::uint64_t codes) {
  if (!map_mode_) {
    // A last run {10, 3} with 5 lengths stored ends at id 10 + (5 - 1 - 3) = 11. Id 12 then
    // extends that run, 15 opens a new run {15, 5}, and 11 or less leads to the map.
    const bool above = runs_.empty() ||
                       doc_id > runs_.back().first_id + (lengths_.size() - 1 - runs_.back().first);
    if (above) {
      const std::uint64_t next =
          runs_.empty() ? 0 : runs_.back().first_id + (lengths_.size() - runs_.back().first);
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
        // long_length() searches long_, so the copying has to finish before the vectors are
        // cleared.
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
  // Filing an id again adds to its length: 3 codes and then 4 make 7. A repeat of the last id also
  // ends up here, since it is not above it.
  map_[doc_id] += codes;
}

std::optional<std::uint64_t> DocLengths::find_in_runs(std::uint64_t doc_id) const {
  if (map_mode_) {
    auto it = map_.find(doc_id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Finds the first run starting after doc_id; the one before it is the only run that can hold the
  // id. With runs {10, 0} and {20, 3}, id 12 has offset 2 and is found, while 13 has offset 3 and
  // falls in the gap.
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
  // Paired with 0, the id sorts no later than its own entry, whatever length that entry holds.
  const auto it =
      std::lower_bound(long_.begin(), long_.end(), std::make_pair(doc_id, std::uint64_t{0}));
  return it != long_.end() && it->first == doc_id ? it->second : 0;
}

// The image: runs (count, then first_id and first of each), the lengths
// (count, then one byte each), the long documents (count, then id and
// length of each), every number a varint.
bool DocLengths::save(std::string& out) const {
  using quarnel::coding::put_varint64;
  // The image has no form for the map, so the caller gets false and out is left as it was.
  if (map_mode_) return false;
  put_varint64(out, runs_.size());
  for (const Run& r : runs_) {
    put_varint64(out, r.first_id);
    put_varint64(out, r.first);
  }
  put_varint64(out, lengths_.size());
  out.append(reinterpret_cast<const char*>(lengths_.data()), lengths_.size());
  put_varint64(out, long_.size());
  for (const auto& [id, codes] : long_) {
    put_varint64(out, id);
    put_varint64(out, codes);
  }
  return true;
}

bool DocLengths::restore(std::string_view image, const std::function<bool()>& stop) {
  if (map_mode_ || !lengths_.empty() || !runs_.empty()) return false;
  quarnel::coding::Reader in(image);
  // A run takes two varints of at least one byte each, so a count above half the bytes left cannot
  // be genuine and is refused before the loop.
  const std::uint64_t runs = in.varint_at_most(in.left() / 2);
  for (std::uint64_t i = 0; i < runs && in.ok(); ++i) {
    Run r;
    r.first_id = in.varint();
    r.first = static_cast<std::size_t>(in.varint());
    // Runs start at ascending places and ascending ids, past the run before.
    if (i == 0 ? r.first != 0
               : r.first <= runs_.back().first ||
                     r.first_id <= runs_.back().first_id + (r.first - 1 - runs_.back().first)) {
      in.fail();
    }
    runs_.push_back(r);
  }
  const std::string_view bytes = in.bytes(in.varint());
  // Runs and lengths must be both present or both absent, and the last run must start inside the
  // lengths, or the passes below would index past them.
  if (!in.ok() || (runs_.empty() != bytes.empty()) ||
      (!runs_.empty() && runs_.back().first >= bytes.size())) {
    return false;
  }
  lengths_.assign(bytes.begin(), bytes.end());
  const std::uint64_t longs = in.varint_at_most(in.left() / 2);
  for (std::uint64_t i = 0; i < longs && in.ok(); ++i) {
    const std::uint64_t id = in.varint();
    const std::uint64_t codes = in.varint();
    if (codes < kLong || (!long_.empty() && id <= long_.back().first)) in.fail();
    long_.emplace_back(id, codes);
  }
  if (!in.at_end()) return false;
  // The documents by length, as adding them in id order lists them: counted
  // first, so that each list is allocated once.  Each pass is false when
  // told to stop.
  auto each = [&](auto&& f) {
    // Moves only forward through long_, so a whole pass costs one walk along it instead of a
    // search for each marked document.
    std::size_t next_long = 0;
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const std::size_t end = r + 1 < runs_.size() ? runs_[r + 1].first : lengths_.size();
      for (std::size_t i = runs_[r].first; i < end; ++i) {
        // Asks once per kStopEvery documents, at the end of each stretch, so a shorter image is
        // restored without asking.
        if (i % kStopEvery == kStopEvery - 1 && stop && stop()) return false;
        const std::uint64_t id = runs_[r].first_id + (i - runs_[r].first);
        std::uint64_t codes = lengths_[i];
        if (codes == kLong) {
          // The long documents come in id order, as the marks do.
          while (next_long < long_.size() && long_[next_long].first < id) ++next_long;
          codes = next_long < long_.size() && long_[next_long].first == id ? long_[next_long].second
                                                                           : 0;
        }
        if (codes < kOrderedBelow) f(static_cast<std::size_t>(codes), id);
      }
    }
    return true;
  };
  std::vector<std::size_t> counts(kOrderedBelow, 0);
  std::size_t longest = 0;
  const bool counted = each([&](std::size_t codes, std::uint64_t) {
    ++counts[codes];
    // One more than the greatest length seen, which gives by_length_ the size that add() would
    // have grown it to.
    longest = std::max(longest, codes + 1);
  });
  if (!counted) return false;
  by_length_.resize(longest);
  for (std::size_t c = 0; c < longest; ++c) by_length_[c].reserve(counts[c]);
  return each([&](std::size_t codes, std::uint64_t id) { by_length_[codes].push_back(id); });
}

}  // namespace quarnel_index::doc_lengths
