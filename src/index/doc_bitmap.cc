#include "index/doc_bitmap.h"

namespace quarnel_index::doc_bitmap {

DocBitmap DocBitmap::of(const posting::PostingList& list, bool fine) {
  DocBitmap b;
  b.fine_ = fine;
  if (fine) {
    for (const auto& point : list.entry_points(kFineInterval)) b.note(point);
  }
  b.first_ = list.entries().begin()->doc_id();
  b.bits_.resize(static_cast<std::size_t>((list.last_doc_id() - b.first_) >> 6) + 1);
  for (const posting::PostingEntry& e : list.entries()) b.set(e.doc_id());
  return b;
}

}  // namespace quarnel_index::doc_bitmap
