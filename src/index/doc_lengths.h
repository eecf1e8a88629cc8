// DocLengths: the number of codes filed under each document id.
//
// Documents arrive in ascending id order, nearly always with consecutive
// ids, so the lengths are kept as runs of consecutive ids over one flat
// array: one byte a document, the length itself below kLong, else a mark
// that sends the reader to the few long documents, kept by id.  (A query
// reads the lengths of many documents far apart: the fewer bytes, the
// fewer of those reads wait on memory.)  Should an id arrive that is not
// above all before it (hand-made write-ahead rows), every length moves to
// a hash map and a repeated id adds its codes to the ones filed before.
//
// Until then the ids are also kept by length, for readers that look for the
// shortest documents first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/huge_heap.h"

namespace quarnel_index::doc_lengths {

class DocLengths {
 public:
  // Records that `codes` more codes were filed under `doc_id`.
  void add(std::uint64_t doc_id, std::uint64_t codes);

  // The codes filed under `doc_id`, or none when nothing was.
  std::optional<std::uint64_t> find(std::uint64_t doc_id) const {
    // Nearly always one run: the ids of a memory's documents are consecutive.
    if (runs_.size() == 1) {
      const std::uint64_t offset = doc_id - runs_[0].first_id;
      if (doc_id >= runs_[0].first_id && offset < lengths_.size()) {
        if (lengths_[offset] < kLong) return lengths_[offset];
        return long_length(doc_id);
      }
      return std::nullopt;
    }
    return find_in_runs(doc_id);
  }

  std::size_t size() const { return map_mode_ ? map_.size() : lengths_.size(); }

  // A saved index keeps the lengths while ids ascend (ordered()): the runs,
  // the bytes and the long documents.  save() writes nothing and returns
  // false otherwise.  restore() fills empty lengths from what save() wrote,
  // or returns false.  restore() takes time with the number of documents,
  // and asks `stop` every kStopEvery of them: true ends it, returning false
  // (the lengths are then to be dropped).
  bool save(std::string& out) const;
  bool restore(std::string_view image, const std::function<bool()>& stop = nullptr);
  static constexpr std::size_t kStopEvery = std::size_t{1} << 16;

  // The documents of each length below kOrderedBelow, ascending by id, so
  // that a reader can visit documents shortest first (and, at one length,
  // smallest id first).  Kept while ids ascend (ordered()); longer
  // documents are not listed.
  static constexpr std::uint64_t kOrderedBelow = 512;
  bool ordered() const { return !map_mode_; }
  std::span<const std::uint64_t> of_length(std::uint64_t codes) const {
    if (codes >= by_length_.size()) return {};
    return by_length_[static_cast<std::size_t>(codes)];
  }

 private:
  struct Run {
    std::uint64_t first_id;
    std::size_t first;  // index of first_id's length in lengths_
  };
  std::optional<std::uint64_t> find_in_runs(std::uint64_t doc_id) const;
  // The length of a document marked long in lengths_.
  std::uint64_t long_length(std::uint64_t doc_id) const;

  static constexpr std::uint8_t kLong = 255;
  std::vector<Run> runs_;
  quarnel::huge_heap::Vector<std::uint8_t> lengths_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> long_;  // (id, length), ascending by id
  bool map_mode_ = false;
  std::unordered_map<std::uint64_t, std::uint64_t> map_;
  std::vector<quarnel::huge_heap::Vector<std::uint64_t>> by_length_;  // while !map_mode_
};

}  // namespace quarnel_index::doc_lengths
