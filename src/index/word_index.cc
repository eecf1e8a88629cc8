/*
 * Files each document's words into an open-addressing table of posting lists and answers lookups
 * by word key. Both filing methods note the document's id, cut its words into batches, grow the
 * table ahead of each batch and pass the keys to one shared routine, which also keeps skip entries
 * and bitmaps in step with the lists. A slot names its bitmap by place plus one, so bitmap places
 * must stay put while any slot refers to them.
 */
#include "index/word_index.h"

#include <algorithm>
#include <utility>

#include "hsh/word_code.h"

namespace quarnel_index::word_index {

namespace {

constexpr std::uint32_t kKeyBits = 0x0FFFFFFF;
constexpr std::size_t kBatch = 32;

// The table masks the result to its low bits; taking the product's upper half lets high key bits
// reach them too.
std::size_t hash(std::uint32_t key) {
  return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

// The table must not be empty and must have a free slot, or the probe would not end; filling it to
// at most three quarters ensures that. Returns the key's slot, or the empty one where it belongs.
std::size_t WordIndex::find_slot(std::uint32_t key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash(key) & mask;
  while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

// Doubles the table, from nothing to 1024 slots, and probes each key anew because the mask
// changed. Slot pointers die here, but skip entries go by key and bitmaps by place, so neither
// needs updating.
void WordIndex::grow() {
  quarnel::huge_heap::Vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2);
  old.swap(slots_);
  for (Slot& s : old) {
    if (s.key == kEmpty) continue;
    Slot& to = slots_[find_slot(s.key)];
    to.key = s.key;
    to.bitmap = s.bitmap;
    to.saved = s.saved;
    to.list = std::move(s.list);
  }
}

// Call once per document, not per batch: a repeated id counts as out of order, and that state is
// never undone here.
void WordIndex::note_id(std::uint64_t doc_id) {
  if (filed_any_ && doc_id <= max_doc_id_ && ids_ascending_) {
    // Bitmaps need ascending ids; queries no longer use them either.
    ids_ascending_ = false;
    for (Slot& s : slots_) s.bitmap = 0;
    bitmaps_.clear();
    bitmaps_.shrink_to_fit();
    bitmap_marks_.clear();
    bitmap_marks_.shrink_to_fit();
    ++bitmaps_dropped_;
  }
  if (!filed_any_ || doc_id > max_doc_id_) max_doc_id_ = doc_id;
  filed_any_ = true;
}

void WordIndex::add_keys(std::uint64_t doc_id, const std::uint32_t* keys, std::size_t n,
                         std::uint32_t first_position) {
  // As the archive index files a document: the slots of a batch of words
  // are requested first, then their blocks' ends, so the cache misses
  // overlap.  REQUIRES: room for n more keys.
  Slot* slot[kBatch];
  for (std::size_t i = 0; i < n; ++i) {
    slot[i] = &slots_[hash(keys[i]) & (slots_.size() - 1)];
    __builtin_prefetch(slot[i], 1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    slot[i] = &slots_[find_slot(keys[i])];
    if (slot[i]->key == kEmpty) {  // claimed now, so that later keys probe past it
      slot[i]->key = keys[i];
      ++len_;
    }
    slot[i]->list.prefetch_block();
  }
  for (std::size_t i = 0; i < n; ++i) slot[i]->list.prefetch_end();
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = *slot[i];
    // The entry point is taken before the add, while the list still ends at the previous
    // occurrence.
    if (auto point = s.list.next_entry_point(doc_id, skip_entries::SkipEntries::kWordInterval)) {
      skips_[keys[i]].note(*point);
      if (ids_ascending_) review_bitmap(s, doc_id);
    }
    // Looked up only after the review, which may have created or dropped the bitmap or moved the
    // vector's elements. A new one lacks this document until the set below.
    doc_bitmap::DocBitmap* bits = s.bitmap != 0 ? &bitmaps_[s.bitmap - 1] : nullptr;
    if (bits != nullptr) {
      if (auto point = s.list.next_entry_point(doc_id, doc_bitmap::DocBitmap::kFineInterval))
        bits->note(*point);
    }
    s.list.add(doc_id, first_position + static_cast<std::uint32_t>(i));
    if (bits != nullptr) {
      // Ids that skip far ahead would make the bitmap huge: it goes once
      // they would thin it out.
      if (bits->stale(s.list, doc_id, kDenseEvery)) {
        *bits = doc_bitmap::DocBitmap();
        // The emptied bitmap keeps its place in the vector, so the other slots' numbers stay
        // right.
        s.bitmap = 0;
        ++bitmaps_dropped_;
      } else {
        bits->set(doc_id);
      }
    }
  }
  occurrences_ += n;
}

void WordIndex::review_bitmap(Slot& slot, std::uint64_t doc_id) {
  using doc_bitmap::DocBitmap;
  if (slot.bitmap == 0) {
    if (DocBitmap::due(slot.list, doc_id, kDenseEvery)) {
      // Reserving first means the later emplace cannot throw and leave the two vectors of
      // different lengths.
      bitmap_marks_.reserve(bitmaps_.size() + 1);
      bitmaps_.push_back(DocBitmap::of(slot.list, true));
      bitmap_marks_.emplace_back();
      slot.bitmap = static_cast<std::uint32_t>(bitmaps_.size());
    }
  } else if (DocBitmap& b = bitmaps_[slot.bitmap - 1]; b.stale(slot.list, doc_id, kDenseEvery)) {
    b = DocBitmap();
    slot.bitmap = 0;
    ++bitmaps_dropped_;
  }
}

// With 70 codes the batches start at positions 0, 32 and 64, the last holding 6. Growth assumes
// every key is new: at 1024 slots and 740 keys, 4 * 772 exceeds 3072, so the table doubles.
void WordIndex::add_document(std::uint64_t doc_id, std::span<const std::uint32_t> word_codes) {
  note_id(doc_id);
  std::uint32_t keys[kBatch];
  for (std::size_t start = 0; start < word_codes.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, word_codes.size() - start);
    while (4 * (len_ + n) > 3 * slots_.size()) grow();
    for (std::size_t i = 0; i < n; ++i) keys[i] = word_codes[start + i] & kKeyBits;
    add_keys(doc_id, keys, n, static_cast<std::uint32_t>(start));
  }
}

bool WordIndex::add_stored(std::uint64_t doc_id, std::string_view word_codes) {
  const auto words = quarnel_hsh::word_code::StoredWords::parse(word_codes);
  // Checked before the id is noted, so a rejected document leaves the index unchanged.
  if (!words) return false;
  note_id(doc_id);
  std::uint32_t keys[kBatch];
  for (std::size_t start = 0; start < words->size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, words->size() - start);
    while (4 * (len_ + n) > 3 * slots_.size()) grow();
    words->keys(start, n, keys);
    add_keys(doc_id, keys, n, static_cast<std::uint32_t>(start));
  }
  return true;
}

const PostingList* WordIndex::get(std::uint32_t key) const {
  // An empty table has no valid mask for the probe.
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[find_slot(key & kKeyBits)];
  return s.key == kEmpty ? nullptr : &s.list;
}

std::span<const skip_entries::SkipEntry> WordIndex::skips(std::uint32_t key) const {
  const auto it = skips_.find(key & kKeyBits);
  if (it == skips_.end()) return {};
  return it->second.entries();
}

const doc_bitmap::DocBitmap* WordIndex::bitmap(std::uint32_t key) const {
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[find_slot(key & kKeyBits)];
  return s.key == kEmpty || s.bitmap == 0 ? nullptr : &bitmaps_[s.bitmap - 1];
}

std::size_t WordIndex::memory_bytes() const {
  // A block of the index's heap has an 8-byte header.
  std::size_t n = slots_.capacity() * sizeof(Slot);
  // A list without a heap block adds no header either.
  for (const Slot& s : slots_) n += s.list.heap_bytes() == 0 ? 0 : s.list.heap_bytes() + 8;
  // The skip entries: the map's buckets, a node (the pair and the next
  // pointer) per list and its entries' block, each block with its header.
  n += skips_.bucket_count() * sizeof(void*);
  for (const auto& [key, skips] : skips_) {
    n += sizeof(*skips_.begin()) + sizeof(void*) + 8 + skips.heap_bytes() + 8;
  }
  n += bitmaps_.capacity() * sizeof(doc_bitmap::DocBitmap) +
       bitmap_marks_.capacity() * sizeof(BitmapMark);
  for (const auto& b : bitmaps_) n += b.heap_bytes() == 0 ? 0 : b.heap_bytes() + 8;
  return n;
}

}  // namespace quarnel_index::word_index
