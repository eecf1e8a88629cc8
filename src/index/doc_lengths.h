// DocLengths: the number of codes filed under each document id.
//
// Documents arrive in ascending id order, nearly always with consecutive
// ids, so the lengths are kept as runs of consecutive ids over one flat
// array: four bytes a document.  Should an id arrive that is not above all
// before it (hand-made write-ahead rows), every length moves to a hash map
// and a repeated id adds its codes to the ones filed before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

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
      if (doc_id >= runs_[0].first_id && offset < lengths_.size()) return lengths_[offset];
      return std::nullopt;
    }
    return find_in_runs(doc_id);
  }

  std::size_t size() const { return map_mode_ ? map_.size() : lengths_.size(); }

 private:
  struct Run {
    std::uint64_t first_id;
    std::size_t first;  // index of first_id's length in lengths_
  };
  std::optional<std::uint64_t> find_in_runs(std::uint64_t doc_id) const;

  std::vector<Run> runs_;
  std::vector<std::uint32_t> lengths_;
  bool map_mode_ = false;
  std::unordered_map<std::uint64_t, std::uint64_t> map_;
};

}  // namespace quarnel_index::doc_lengths
