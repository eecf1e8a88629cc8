#include "index/skip_entries.h"

#include <algorithm>

namespace quarnel_index::skip_entries {

void SkipCursor::advance_to(std::uint64_t target) {
  if (done() || at_->doc_id() >= target) return;
  // The last skip entry whose previous entry lies below target: every entry
  // before it does too.  Jumped to only when it is ahead of the cursor.
  if (next_skip_ < skips_.size() && skips_[next_skip_].prev_doc < target) {
    const auto rest = skips_.subspan(next_skip_);
    const auto it = std::partition_point(rest.begin(), rest.end(),
                                         [&](const SkipEntry& s) { return s.prev_doc < target; });
    const std::size_t k = next_skip_ + static_cast<std::size_t>(it - rest.begin()) - 1;
    next_skip_ = k + 1;
    if (skips_[k].prev_doc >= at_->doc_id()) {
      at_ = list_->entries_from(skips_[k].offset, skips_[k].prev_doc).begin();
    }
  }
  at_.skip_below(target);
}

}  // namespace quarnel_index::skip_entries
