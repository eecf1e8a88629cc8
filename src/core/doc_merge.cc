/*
 * Keeps a binary min-heap of places, each naming a cursor, so that the list with the least current
 * doc_id sits at heap_[0]. add() only collects cursors; start() must follow the adds, as it builds
 * the heap. After that advance_top() steps the top cursor and repairs the heap from the root.
 */
#include "core/doc_merge.h"

namespace quarnel_core {

using quarnel_index::posting::EntryIterator;
using quarnel_index::posting::PostingList;

void DocMerge::add(const PostingList& list, std::uint32_t code_index, std::uint32_t weight) {
  const auto entries = list.entries();
  if (entries.begin() == entries.end()) return;
  cursors_.push_back({entries.begin(), code_index, weight});
}

bool DocMerge::less(std::uint32_t a, std::uint32_t b) const {
  const std::uint64_t da = cursors_[a].at->doc_id();
  const std::uint64_t db = cursors_[b].at->doc_id();
  return da != db ? da < db : a < b;
}

void DocMerge::sift_down(std::size_t i) {
  const std::size_t n = heap_.size();
  const std::uint32_t moving = heap_[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && less(heap_[child + 1], heap_[child])) ++child;
    if (!less(heap_[child], moving)) break;
    heap_[i] = heap_[child];
    i = child;
  }
  heap_[i] = moving;
}

void DocMerge::start() {
  heap_.resize(cursors_.size());
  for (std::size_t i = 0; i < heap_.size(); ++i) heap_[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
}

bool DocMerge::advance_top() {
  Cursor& c = cursors_[heap_[0]];
  ++c.at;
  // A default-constructed iterator marks the end; it is tested before sift_down() could read a
  // doc_id through it.
  if (c.at == EntryIterator()) {
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) sift_down(0);
    return false;
  }
  sift_down(0);
  return true;
}

}  // namespace quarnel_core
