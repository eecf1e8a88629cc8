#include "index/archive_index.h"

namespace quarnel_index::archive_index {

void FeatureDrawer::Iterator::settle() {
  while (slot_ < kKeys) {
    const Page* page = drawer_->pages_[slot_ >> 8].get();
    if (page == nullptr) {
      slot_ = (slot_ | 0xFF) + 1;  // first slot of the next page
      continue;
    }
    if (!page->lists[slot_ & 0xFF].empty()) return;
    ++slot_;
  }
}

std::vector<const PostingList*> FeatureDrawer::sim_prefix_scan(std::uint8_t sim) const {
  std::vector<const PostingList*> out;
  for_each_in_sim(sim, [&](std::uint16_t, const PostingList& list) { out.push_back(&list); });
  return out;
}

void FeatureDrawer::add(std::uint16_t key, std::uint64_t doc_id, std::uint32_t position) {
  std::unique_ptr<Page>& page = pages_[key >> 8];
  if (page == nullptr) page = std::make_unique<Page>();
  PostingList& list = page->lists[key & 0xFF];
  if (list.empty()) ++len_;
  list.add(doc_id, position);
}

ArchiveIndex::ArchiveIndex() {
  for (std::size_t n = 0; n < kDrawers; ++n) {
    drawers_[n] = std::make_unique<FeatureDrawer>(static_cast<std::uint8_t>(n));
  }
}

void ArchiveIndex::merge_from_hsh_seq(std::uint64_t doc_id, std::span<const std::uint32_t> codes) {
  std::uint32_t position = 0;
  for (std::uint32_t code : codes) {
    drawers_[(code >> 16) & 0xF]->add(static_cast<std::uint16_t>(code & 0xFFFF), doc_id, position);
    ++position;  // wraps past 2^32 - 1 codes, as a 32-bit counter does
  }
}

}  // namespace quarnel_index::archive_index
