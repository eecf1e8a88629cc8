// DocMerge: a k-way merge of posting lists by document id.
//
// The lists are added in an order of the caller's choosing, their place;
// the merge then yields their entries ordered by (doc_id, place), so that
// where several lists hold one document, the first of them comes first.
// Each list must ascend strictly by doc_id (ArchiveIndex::ids_ascending(),
// WordIndex::ids_ascending()).  The lists must outlive the merge and stay
// unmodified while it runs.
#pragma once

#include <cstdint>
#include <vector>

#include "index/posting.h"

namespace quarnel_core {

class DocMerge {
 public:
  // One list being merged, at its current entry.
  struct Cursor {
    quarnel_index::posting::EntryIterator at;
    std::uint32_t code_index;  // the query code (or word) that reached the list
    std::uint32_t weight;      // distinct query codes it stands for (exact tier)
  };

  // Forgets every list.
  void clear() {
    cursors_.clear();
    heap_.clear();
  }
  // Adds a list at the next place; an empty list takes no place.
  void add(const quarnel_index::posting::PostingList& list, std::uint32_t code_index,
           std::uint32_t weight);
  // Starts the merge of the lists added since clear().
  void start();

  bool empty() const { return heap_.empty(); }
  // The least entry: its list's cursor and place.  REQUIRES: !empty().
  const Cursor& top() const { return cursors_[heap_[0]]; }
  std::uint32_t top_place() const { return heap_[0]; }
  // Moves the least list to its next entry; false when it ran out (it
  // leaves the merge).
  bool advance_top();

  const Cursor& cursor(std::uint32_t place) const { return cursors_[place]; }

 private:
  bool less(std::uint32_t a, std::uint32_t b) const;
  void sift_down(std::size_t i);

  std::vector<Cursor> cursors_;      // by place
  std::vector<std::uint32_t> heap_;  // places, the least on top
};

}  // namespace quarnel_core
