/*
 * Files the words of documents into hash tables split over four shards, one posting list per word
 * key, and keeps skip entries and, for dense lists, document bitmaps beside them. Filing in turn
 * goes through add_words(), which checks the id, makes room in the shards and hands batches of up
 * to 32 words to add_keys(). A run instead goes through begin_run(), file_shard() for each shard
 * and end_run(), and shares make_room() and add_keys() with the first path, so both grow the
 * tables alike. Bitmaps sit in one vector shared by the shards, and a slot names its bitmap by
 * place.
 */
#include "index/word_index.h"

#include <algorithm>
#include <new>
#include <utility>

#include "hsh/word_code.h"

namespace quarnel_index::word_index {

namespace {

// The low 28 bits. A masked key can therefore never equal kEmpty, which marks a free slot.
constexpr std::uint32_t kKeyBits = 0x0FFFFFFF;
constexpr std::size_t kBatch = 32;

// Gives bits 32 to 63 of the product. A table of 1024 slots uses bits 32 to 41, well clear of bits
// 62 and 63, which are the same for all keys of a shard.
std::size_t hash(std::uint32_t key) {
  return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

unsigned WordIndex::shard_of(std::uint32_t key) {
  // The top bits of the product; a table's slot takes bits from the 32nd.
  static_assert(kShards == 4);
  return static_cast<unsigned>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 62);
}

// Gives the slot holding `key`, or the free one where it belongs. REQUIRES a table that is not
// empty and has a free slot, or the probe would not end; make_room() sees to both. Keys are not
// removed, so the first free slot proves the key absent.
std::size_t WordIndex::find_slot(const Shard& shard, std::uint32_t key) const {
  const std::size_t mask = shard.slots.size() - 1;
  std::size_t i = hash(key) & mask;
  while (shard.slots[i].key != kEmpty && shard.slots[i].key != key) i = (i + 1) & mask;
  return i;
}

const WordIndex::Slot* WordIndex::find(std::uint32_t key) const {
  const Shard& shard = shards_[shard_of(key)];
  // A shard without keys may have no table, and the mask of size 0 would be all ones.
  if (shard.slots.empty()) return nullptr;
  const Slot& s = shard.slots[find_slot(shard, key)];
  return s.key == kEmpty ? nullptr : &s;
}

std::size_t WordIndex::len() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) n += shard.len;
  return n;
}

std::uint64_t WordIndex::occurrences() const {
  // Starts from the restored count, which belongs to no shard.
  std::uint64_t n = occurrences_;
  for (const Shard& shard : shards_) n += shard.occurrences;
  return n;
}

std::uint64_t WordIndex::bitmaps_dropped() const {
  std::uint64_t n = bitmaps_dropped_;
  for (const Shard& shard : shards_) n += shard.dropped;
  return n;
}

// Doubles the table, or makes the first one of 1024 slots. The new table is allocated before
// anything changes, so running out of memory there leaves the shard as it was. Keys in a table are
// distinct, so the probe looks just for a free slot. Slots move: pointers to them or their lists
// don't survive this.
void WordIndex::grow(Shard& shard) {
  quarnel::huge_heap::Vector<Slot> old(shard.slots.empty() ? 1024 : shard.slots.size() * 2);
  old.swap(shard.slots);
  const std::size_t mask = shard.slots.size() - 1;
  for (Slot& s : old) {
    if (s.key == kEmpty) continue;
    std::size_t i = hash(s.key) & mask;
    while (shard.slots[i].key != kEmpty) i = (i + 1) & mask;
    Slot& to = shard.slots[i];
    to.key = s.key;
    to.bitmap = s.bitmap;
    to.saved = s.saved;
    to.list = std::move(s.list);
  }
}

// Tracks the largest id and whether ids still ascend. An equal id ends the ascent too: after 5 and
// 9, another 9 drops the bitmaps. This happens once, since the flag is not set again here.
void WordIndex::note_id(std::uint64_t doc_id) {
  if (filed_any_ && doc_id <= max_doc_id_ && ids_ascending_) {
    // Bitmaps need ascending ids; queries no longer use them either.
    ids_ascending_ = false;
    // The slots must forget their places before the vector is emptied, or bitmap_of() would index
    // past its end.
    for (Shard& shard : shards_) {
      for (Slot& s : shard.slots) s.bitmap = 0;
    }
    bitmaps_.clear();
    bitmaps_.shrink_to_fit();
    bitmap_marks_.clear();
    bitmap_marks_.shrink_to_fit();
    ++bitmaps_dropped_;
  }
  if (!filed_any_ || doc_id > max_doc_id_) max_doc_id_ = doc_id;
  filed_any_ = true;
}

// The pointer goes stale when `made` or bitmaps_ grows.
doc_bitmap::DocBitmap* WordIndex::bitmap_of(Shard& shard, const Slot& slot) {
  if (slot.bitmap == 0) return nullptr;
  if ((slot.bitmap & kMade) != 0) return &shard.made[slot.bitmap & ~kMade].bitmap;
  return &bitmaps_[slot.bitmap - 1];
}

// Erasing the entry instead would shift the places that other slots name. The slot's number is
// cleared last because bitmap_of() still needs it.
void WordIndex::drop_bitmap(Shard& shard, Slot& slot) {
  // Its place stays taken, by an empty bitmap.
  *bitmap_of(shard, slot) = doc_bitmap::DocBitmap();
  slot.bitmap = 0;
  ++shard.dropped;
}

// Slot pointers are held across all the loops, so no table may grow in here; that is why callers
// make room first. A word occurring twice in the batch finds the slot its first occurrence
// claimed, and its positions are added in order.
void WordIndex::add_keys(std::uint64_t doc_id, const std::uint32_t* keys,
                         const std::uint32_t* positions, std::size_t n) {
  // As the archive index files a document: the slots of a batch of words
  // are requested first, then their blocks' ends, so the cache misses
  // overlap.
  Shard* shard[kBatch];
  Slot* slot[kBatch];
  for (std::size_t i = 0; i < n; ++i) {
    shard[i] = &shards_[shard_of(keys[i])];
    // Just the home slot, as a guess for the prefetch; the next loop does the real probe.
    slot[i] = &shard[i]->slots[hash(keys[i]) & (shard[i]->slots.size() - 1)];
    __builtin_prefetch(slot[i], 1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    slot[i] = &shard[i]->slots[find_slot(*shard[i], keys[i])];
    if (slot[i]->key == kEmpty) {  // claimed now, so that later keys probe past it
      slot[i]->key = keys[i];
      ++shard[i]->len;
    }
    slot[i]->list.prefetch_block();
  }
  for (std::size_t i = 0; i < n; ++i) slot[i]->list.prefetch_end();
  for (std::size_t i = 0; i < n; ++i) {
    Shard& sh = *shard[i];
    Slot& s = *slot[i];
    // Asked before add() below, while the list does not yet hold this occurrence.
    if (auto point = s.list.next_entry_point(doc_id, skip_entries::SkipEntries::kWordInterval)) {
      sh.skips[keys[i]].note(*point);
      if (ids_ascending_) review_bitmap(sh, s, doc_id, positions[i]);
    }
    // Fetched after review_bitmap(), which may have made or dropped the bitmap, or moved others by
    // growing their vector.
    doc_bitmap::DocBitmap* bits = bitmap_of(sh, s);
    if (bits != nullptr) {
      if (auto point = s.list.next_entry_point(doc_id, doc_bitmap::DocBitmap::kFineInterval))
        bits->note(*point);
    }
    s.list.add(doc_id, positions[i]);
    if (bits != nullptr) {
      // Ids that skip far ahead would make the bitmap huge: it goes once
      // they would thin it out.
      if (bits->stale(s.list, doc_id, kDenseEvery)) {
        drop_bitmap(sh, s);
      } else {
        bits->set(doc_id);
      }
    }
    ++sh.occurrences;
  }
}

// Runs before the occurrence is added, so a bitmap made here covers the list without it;
// add_keys() then sets the bit of doc_id.
void WordIndex::review_bitmap(Shard& shard, Slot& slot, std::uint64_t doc_id,
                              std::uint32_t position) {
  using doc_bitmap::DocBitmap;
  if (slot.bitmap == 0) {
    if (!DocBitmap::due(slot.list, doc_id, kDenseEvery)) return;
    if (by_shards_) {
      // Placed by end_run(), in the order filing in turn would have.
      shard.made.push_back({doc_id, position, slot.key, DocBitmap::of(slot.list, true)});
      // An index into `made` under the top bit: the third bitmap made is 0x80000002.
      slot.bitmap = kMade | static_cast<std::uint32_t>(shard.made.size() - 1);
    } else {
      // Reserved first, so that once the bitmap is in, adding its mark cannot fail and the two
      // vectors keep equal lengths.
      bitmap_marks_.reserve(bitmaps_.size() + 1);
      bitmaps_.push_back(DocBitmap::of(slot.list, true));
      bitmap_marks_.emplace_back();
      slot.bitmap = static_cast<std::uint32_t>(bitmaps_.size());
    }
  } else if (bitmap_of(shard, slot)->stale(slot.list, doc_id, kDenseEvery)) {
    drop_bitmap(shard, slot);
  }
}

// Keeps a table at most three quarters full: 1024 slots take 768 keys, and room for a 769th
// doubles them. `n` counts occurrences, including repeats and keys already held, so a table may
// grow a little early. With no keys at all, an empty shard stays without a table.
void WordIndex::make_room(Shard& shard, std::size_t n) {
  while (4 * (shard.len + n) > 3 * shard.slots.size()) grow(shard);
}

template <class Keys>
void WordIndex::add_words(std::uint64_t doc_id, std::size_t count, const Keys& keys_of) {
  // Runs even for a document without words, whose id then still counts.
  note_id(doc_id);
  std::uint32_t keys[kBatch];
  std::uint32_t positions[kBatch];
  // 70 words go in batches of 32, 32 and 6, the last starting at position 64.
  for (std::size_t start = 0; start < count; start += kBatch) {
    const std::size_t n = std::min(kBatch, count - start);
    keys_of(start, n, keys);
    // Each shard makes room for its own keys, as file_shard() does.
    std::size_t in_shard[kShards] = {};
    for (std::size_t i = 0; i < n; ++i) {
      ++in_shard[shard_of(keys[i])];
      positions[i] = static_cast<std::uint32_t>(start + i);
    }
    for (unsigned sh = 0; sh < kShards; ++sh) make_room(shards_[sh], in_shard[sh]);
    add_keys(doc_id, keys, positions, n);
  }
}

void WordIndex::add_document(std::uint64_t doc_id, std::span<const std::uint32_t> word_codes) {
  add_words(doc_id, word_codes.size(), [&](std::size_t start, std::size_t n, std::uint32_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = word_codes[start + i] & kKeyBits;
  });
}

bool WordIndex::add_stored(std::uint64_t doc_id, std::string_view word_codes) {
  const auto words = quarnel_hsh::word_code::StoredWords::parse(word_codes);
  // Returns before note_id(), so a rejected document leaves the ids untouched.
  if (!words) return false;
  add_words(doc_id, words->size(), [&](std::size_t start, std::size_t n, std::uint32_t* out) {
    words->keys(start, n, out);
  });
  return true;
}

// Plays note_id() through on local copies. With 10 the largest id filed, a run of 11, 12, 12
// returns false at the second 12. Documents that don't parse are skipped, as add_stored() would.
// Once ids no longer ascend there are no bitmaps to lose, and any order is accepted.
bool WordIndex::begin_run(std::span<const StoredDocument> docs) {
  // Only note_id() looks across shards: a run that would end the ids'
  // ascent, dropping every bitmap part way, is filed in turn.
  bool any = filed_any_;
  std::uint64_t top = max_doc_id_;
  for (const StoredDocument& d : docs) {
    if (!quarnel_hsh::word_code::StoredWords::parse(d.words)) continue;
    if (any && d.id <= top && ids_ascending_) return false;
    if (!any || d.id > top) top = d.id;
    any = true;
  }
  // Set for the whole run now, because file_shard() does not call note_id() and the shards'
  // threads must not write these shared fields.
  filed_any_ = any;
  max_doc_id_ = top;
  by_shards_ = true;
  return true;
}

// Each call decodes every document and keeps the words of its own shard. Bitmaps it makes go to
// the shard's `made`, so bitmaps_ is not resized while other threads use it.
std::size_t WordIndex::file_shard(unsigned n, std::span<const StoredDocument> docs) {
  Shard& shard = shards_[n];
  std::size_t failed = docs.size();
  std::uint32_t all[kBatch];
  std::uint32_t keys[kBatch];
  std::uint32_t positions[kBatch];
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto words = quarnel_hsh::word_code::StoredWords::parse(docs[d].words);
    if (!words) continue;
    try {
      for (std::size_t start = 0; start < words->size(); start += kBatch) {
        const std::size_t len = std::min(kBatch, words->size() - start);
        words->keys(start, len, all);
        std::size_t m = 0;
        for (std::size_t i = 0; i < len; ++i) {
          if (shard_of(all[i]) != n) continue;
          keys[m] = all[i];
          // The position stays the one in the document: word 3 of the batch starting at 32 gets
          // 35, however many before it belonged to other shards.
          positions[m++] = static_cast<std::uint32_t>(start + i);
        }
        // The same count add_words() passes for this batch, so the table grows at the same points.
        make_room(shard, m);
        add_keys(docs[d].id, keys, positions, m);
      }
    } catch (const std::bad_alloc&) {
      // Keeps the first failure; the rest of this document's words in the shard are skipped.
      if (failed == docs.size()) failed = d;
    }
  }
  return failed;
}

// Moves the bitmaps from the shards into bitmaps_ and turns the slots' kMade numbers into places.
bool WordIndex::end_run() {
  by_shards_ = false;
  std::size_t made = 0;
  for (const Shard& shard : shards_) made += shard.made.size();
  if (made == 0) return true;
  bool placed = true;
  try {
    std::vector<std::pair<Shard*, Made*>> order;
    order.reserve(made);
    for (Shard& shard : shards_) {
      for (Made& m : shard.made) order.emplace_back(&shard, &m);
    }
    // A bitmap made at document 7, position 3 goes before one made at position 9, whichever shards
    // they come from.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.second->doc_id != b.second->doc_id ? a.second->doc_id < b.second->doc_id
                                                  : a.second->position < b.second->position;
    });
    // Both reserves come before the first move, so the loop needs no further memory for these
    // vectors and does not stop half way.
    bitmaps_.reserve(bitmaps_.size() + made);
    bitmap_marks_.reserve(bitmaps_.size() + made);
    for (auto& [shard, m] : order) {
      Slot& s = shard->slots[find_slot(*shard, m->key)];
      const auto local = static_cast<std::uint32_t>(m - shard->made.data());
      // A bitmap dropped during the run is moved as well, empty, since it would hold a place after
      // filing in turn too.
      bitmaps_.push_back(std::move(m->bitmap));
      bitmap_marks_.emplace_back();
      // A slot whose bitmap was dropped, or made again, names another.
      if (s.bitmap == (kMade | local)) s.bitmap = static_cast<std::uint32_t>(bitmaps_.size());
    }
  } catch (const std::bad_alloc&) {
    placed = false;
    for (Shard& shard : shards_) {
      for (Made& m : shard.made) {
        Slot& s = shard.slots[find_slot(shard, m.key)];
        // Bitmaps placed before the run are kept. A key with two entries in `made` is counted
        // once, as its slot is already 0 the second time.
        if ((s.bitmap & kMade) != 0) {
          s.bitmap = 0;
          ++shard.dropped;
        }
      }
    }
  }
  for (Shard& shard : shards_) {
    shard.made.clear();
    shard.made.shrink_to_fit();
  }
  return placed;
}

const PostingList* WordIndex::get(std::uint32_t key) const {
  const Slot* s = find(key & kKeyBits);
  return s == nullptr ? nullptr : &s->list;
}

std::span<const skip_entries::SkipEntry> WordIndex::skips(std::uint32_t key) const {
  const auto& skips = shards_[shard_of(key & kKeyBits)].skips;
  const auto it = skips.find(key & kKeyBits);
  if (it == skips.end()) return {};
  return it->second.entries();
}

const doc_bitmap::DocBitmap* WordIndex::bitmap(std::uint32_t key) const {
  const Slot* s = find(key & kKeyBits);
  // Reads the number as a place, without testing kMade, so it holds only outside a run.
  return s == nullptr || s->bitmap == 0 ? nullptr : &bitmaps_[s->bitmap - 1];
}

// Visits every slot of every table, so its cost grows with the index.
std::size_t WordIndex::memory_bytes() const {
  // A block of the index's heap has an 8-byte header.
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    n += shard.slots.capacity() * sizeof(Slot);
    // A list without a heap block lies within its slot, which the table's size already covers.
    for (const Slot& s : shard.slots) n += s.list.heap_bytes() == 0 ? 0 : s.list.heap_bytes() + 8;
    // The skip entries: the map's buckets, a node (the pair and the next
    // pointer) per list and its entries' block, each block with its header.
    n += shard.skips.bucket_count() * sizeof(void*);
    for (const auto& [key, skips] : shard.skips) {
      n += sizeof(*shard.skips.begin()) + sizeof(void*) + 8 + skips.heap_bytes() + 8;
    }
  }
  n += bitmaps_.capacity() * sizeof(doc_bitmap::DocBitmap) +
       bitmap_marks_.capacity() * sizeof(BitmapMark);
  for (const auto& b : bitmaps_) n += b.heap_bytes() == 0 ? 0 : b.heap_bytes() + 8;
  return n;
}

}  // namespace quarnel_index::word_index
