#include "index/skip_entries.h"

#include <algorithm>

namespace quarnel_index::skip_entries {

void SkipCursor::advance_to(std::uint64_t target) {
  if (done() || at_->doc_id() >= target) return;
  // The last skip entry whose previous entry lies below target: every entry
  // before it does too.  Jumped to only when it is ahead of the cursor.
  if (next_skip_ < skips_.size() && skips_[next_skip_].prev_doc < target) {
    // Galloping from the cursor's place, then a binary search of the last
    // stride: a target near the cursor, the usual one, is found among the
    // entries next to it, not by a search across the whole list.
    std::size_t below = next_skip_;  // an entry whose previous document lies below target
    std::size_t stride = 1;
    while (below + stride < skips_.size() && skips_[below + stride].prev_doc < target) {
      below += stride;
      stride *= 2;
    }
    const auto rest = skips_.subspan(below + 1, std::min(stride, skips_.size() - below) - 1);
    const auto it = std::partition_point(rest.begin(), rest.end(),
                                         [&](const SkipEntry& s) { return s.prev_doc < target; });
    const std::size_t k = below + static_cast<std::size_t>(it - rest.begin());
    next_skip_ = k + 1;
    if (skips_[k].prev_doc >= at_->doc_id()) {
      at_ = list_->entries_from(skips_[k].offset, skips_[k].prev_doc).begin();
    }
  }
  at_.skip_below(target);
}

void SkipEntries::save_entries(std::span<const SkipEntry> entries, std::string& out) {
  quarnel::coding::put_varint64(out, entries.size());
  // The growths are taken modulo 2^64, as load_entries() adds them up.
  std::uint64_t prev_doc = 0;
  std::uint64_t offset = 0;
  for (const SkipEntry& e : entries) {
    quarnel::coding::put_varint64(out, e.prev_doc - prev_doc);
    quarnel::coding::put_varint64(out, e.offset - offset);
    prev_doc = e.prev_doc;
    offset = e.offset;
  }
}

bool SkipEntries::load_entries(quarnel::coding::Reader& in, Entries& entries) {
  // Each entry takes at least two bytes: a count beyond that is no count.
  const std::uint64_t n = in.varint_at_most(in.left() / 2);
  entries.reserve(room_for(entries.size() + static_cast<std::size_t>(n)));
  std::uint64_t prev_doc = 0;
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < n && in.ok(); ++i) {
    prev_doc += in.varint();
    offset += in.varint();
    append_entry(entries, prev_doc, offset);
  }
  return in.ok();
}

}  // namespace quarnel_index::skip_entries
