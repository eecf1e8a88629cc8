/*
 * Files the codes of documents into posting lists and keeps each drawer's bitmaps in step with
 * them. note_document() settles whether ids still ascend, and its Filing carries that verdict to
 * file_codes(), which finds or creates each list and hands it to add_to(). From there
 * review_bitmap() runs at skip entries, and set_bit() while the key's dense_ bit is set. That bit
 * also guards place_of(), whose probe ends only at a recorded key, so set_place() must come before
 * it is set.
 */
#include "index/archive_index.h"

#include <algorithm>
#include <bit>

namespace quarnel_index::archive_index {

void FeatureDrawer::Iterator::settle() {
  // Stepping past key 65535 gives 65536, whose word index would lie outside present_.
  if (slot_ >= kKeys) return;
  std::size_t word = slot_ >> 6;
  // Masks off the keys below slot_: from slot 70, word 1 loses bits 0 to 5, so key 69 is not
  // returned again.
  std::uint64_t bits = drawer_->present_[word] & (~std::uint64_t{0} << (slot_ & 63));
  while (bits == 0) {
    if (++word == drawer_->present_.size()) {
      slot_ = kKeys;
      return;
    }
    bits = drawer_->present_[word];
  }
  slot_ = static_cast<std::uint32_t>(word * 64 + static_cast<unsigned>(std::countr_zero(bits)));
}

std::vector<const PostingList*> FeatureDrawer::sim_prefix_scan(std::uint8_t sim) const {
  std::vector<const PostingList*> out;
  for_each_in_sim(sim, [&](std::uint16_t, const PostingList& list) { out.push_back(&list); });
  return out;
}

PostingList& FeatureDrawer::slot(std::uint16_t key) {
  std::unique_ptr<Page>& page = pages_[key >> 8];
  if (page == nullptr) page = std::make_unique<Page>();
  return page->lists[key & 0xFF];
}

void FeatureDrawer::review_bitmap(std::uint16_t key, const PostingList& list,
                                  std::uint64_t doc_id) {
  using doc_bitmap::DocBitmap;
  std::uint64_t& dense = dense_[key >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (key & 63);
  if ((dense & bit) == 0) {
    // A place must fit the low 16 bits of an entry in places_, where 0 means free, hence at most
    // 65535 bitmaps.
    if (bitmaps_.size() < UINT16_MAX && DocBitmap::due(list, doc_id, kDenseEvery)) {
      // The list does not hold doc_id yet; add_to() adds it next and, finding the dense_ bit set,
      // marks it through set_bit().
      bitmaps_.push_back(DocBitmap::of(list, false));
      set_place(key, static_cast<std::uint32_t>(bitmaps_.size()));
      dense |= bit;
    }
  } else if (DocBitmap& b = bitmaps_[place_of(key) - 1]; b.stale(list, doc_id, kDenseEvery)) {
    // Emptied but not erased, since erasing would shift the places of other keys. If the key turns
    // dense again it gets a new place, which overwrites this one.
    b = DocBitmap();
    dense &= ~bit;
  }
}

void FeatureDrawer::set_bit(std::uint16_t key, const PostingList& list, std::uint64_t doc_id) {
  doc_bitmap::DocBitmap& b = bitmaps_[place_of(key) - 1];
  if (b.stale(list, doc_id, kDenseEvery)) {
    b = doc_bitmap::DocBitmap();
    dense_[key >> 6] &= ~(std::uint64_t{1} << (key & 63));
    return;
  }
  b.set(doc_id);
}

void FeatureDrawer::set_place(std::uint16_t key, std::uint32_t place) {
  // Keeps the table at most half full, so that probing always meets a free slot. With 16 slots,
  // the call after eight keys are in doubles it to 32, and all entries are placed anew because the
  // mask changed.
  if (2 * (places_used_ + 1) > places_.size()) {
    std::vector<std::uint32_t> old(places_.empty() ? 16 : places_.size() * 2);
    old.swap(places_);
    places_used_ = 0;
    for (std::uint32_t e : old) {
      if ((e & 0xFFFF) != 0) set_place(static_cast<std::uint16_t>(e >> 16), e & 0xFFFF);
    }
  }
  const std::size_t mask = places_.size() - 1;
  // Must match the hash in place_of(); the mask works because the size is a power of two.
  std::size_t i = (key * 0x9E3779B1u) >> 16 & mask;
  while ((places_[i] & 0xFFFF) != 0 && places_[i] >> 16 != key) i = (i + 1) & mask;
  if ((places_[i] & 0xFFFF) == 0) ++places_used_;
  places_[i] = std::uint32_t{key} << 16 | place;
}

void FeatureDrawer::drop_bitmaps() {
  // Has to go together with places_: a bit left set would send place_of() into an empty table.
  dense_.fill(0);
  bitmaps_.clear();
  bitmaps_.shrink_to_fit();
  places_.clear();
  places_.shrink_to_fit();
  places_used_ = 0;
}

ArchiveIndex::ArchiveIndex() {
  for (std::size_t n = 0; n < kDrawers; ++n) {
    drawers_[n] = std::make_unique<FeatureDrawer>(static_cast<std::uint8_t>(n));
  }
}

ArchiveIndex::Filing ArchiveIndex::note_document(std::uint64_t doc_id) {
  Filing f;
  // A repeated id ends the order too: after 5 and 9, another 9 asks for the drop. Later documents
  // do not ask again, as ids_ascending_ is already false.
  if (filed_any_ && doc_id <= max_doc_id_ && ids_ascending_) {
    ids_ascending_ = false;
    f.drop_bitmaps = true;
  }
  if (!filed_any_ || doc_id > max_doc_id_) max_doc_id_ = doc_id;
  filed_any_ = true;
  f.ascending = ids_ascending_;
  return f;
}

void ArchiveIndex::file_codes(Filing filing, std::uint64_t doc_id,
                              std::span<const std::uint32_t> codes, DrawerSet drawers) {
  if (filing.drop_bitmaps) {
    for (std::size_t n = 0; n < kDrawers; ++n) {
      if (drawers >> n & 1) drawers_[n]->drop_bitmaps();
    }
  }
  // The lists of a document lie scattered over the whole index, so they are
  // filed in batches: first every touched line is requested, in three waves
  // (slot, block start, block end), so the cache misses overlap instead of
  // being paid one after another.
  constexpr std::size_t kBatch = 32;
  const bool all = drawers == kAllDrawers;
  // Code i is filed at position i; positions wrap past 2^32 - 1 codes, as a
  // 32-bit counter does.
  for (std::size_t start = 0; start < codes.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, codes.size() - start);
    const std::uint32_t* batch = codes.data() + start;
    PostingList* lists[kBatch];
    std::uint32_t code[kBatch], position[kBatch];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Code 0x010203 goes to drawer 1, key 0x0203.
      const unsigned drawer = (batch[i] >> 16) & 0xF;
      if (!all && (drawers >> drawer & 1) == 0) continue;
      lists[m] = &drawers_[drawer]->slot(static_cast<std::uint16_t>(batch[i]));
      __builtin_prefetch(lists[m], 1);
      code[m] = batch[i];
      // Counts skipped codes as well, so a document split among several drawer sets gets the same
      // positions as one filed whole.
      position[m++] = static_cast<std::uint32_t>(start + i);
    }
    for (std::size_t i = 0; i < m; ++i) lists[i]->prefetch_block();
    for (std::size_t i = 0; i < m; ++i) lists[i]->prefetch_end();
    // Runs in code order, so a key repeated within the batch receives its positions ascending.
    for (std::size_t i = 0; i < m; ++i) {
      drawers_[(code[i] >> 16) & 0xF]->add_to(static_cast<std::uint16_t>(code[i]), *lists[i],
                                              doc_id, position[i], filing.ascending);
    }
  }
}

void ArchiveIndex::merge_from_hsh_seq(std::uint64_t doc_id, std::span<const std::uint32_t> codes) {
  // A document without codes still counts for the id order and can end it.
  file_codes(note_document(doc_id), doc_id, codes, kAllDrawers);
}

}  // namespace quarnel_index::archive_index
