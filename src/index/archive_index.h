// ArchiveIndex: the in-memory inverted index of a memory.  Sixteen
// FeatureDrawers, one per 4-bit feature; each maps the 16-bit key
// sim << 8 | abs of a code to the PostingList of that key.
//
// A drawer is a two-level table: 256 pages, one per `sim`, each of 256
// posting lists, one per `abs`, allocated when its first key arrives.  A key
// is present exactly when its list is non-empty.  Lookups are O(1), the keys
// of one `sim` are one page, and walking a page in slot order is walking
// its keys in ascending order.
//
// Keys, entries and positions are only ever added.  Pointers and references
// returned by the readers stay valid until the next filing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/doc_bitmap.h"
#include "index/posting.h"
#include "index/skip_entries.h"
#include "util/huge_heap.h"

namespace quarnel_index::archive_index {

using posting::PostingList;

class FeatureDrawer {
 public:
  explicit FeatureDrawer(std::uint8_t feat) : feat_(feat) {}
  FeatureDrawer(const FeatureDrawer&) = delete;
  FeatureDrawer& operator=(const FeatureDrawer&) = delete;

  std::uint8_t feat() const { return feat_; }
  // Number of keys.
  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }

  // The list under `key`, or nullptr.
  const PostingList* get(std::uint16_t key) const {
    const Page* page = pages_[key >> 8].get();
    if (page == nullptr) return nullptr;
    const PostingList& list = page->lists[key & 0xFF];
    return list.empty() ? nullptr : &list;
  }

  // The skip entries of the list under `key` (empty for a short list).
  std::span<const skip_entries::SkipEntry> skips(std::uint16_t key) const {
    const auto it = skips_.find(key);
    if (it == skips_.end()) return {};
    return it->second.entries();
  }

  // The bitmap of the documents under `key` when its list is dense
  // (doc_bitmap.h), else nullptr.  Kept only while the index's ids ascend.
  // A drawer's lists hold most of a memory's postings, so only lists
  // holding one document in kDenseEvery get one; the lists of frequent
  // codes, which queries step through at most documents, are among them.
  static constexpr std::uint64_t kDenseEvery = 4;
  const doc_bitmap::DocBitmap* bitmap(std::uint16_t key) const {
    if ((dense_[key >> 6] >> (key & 63) & 1) == 0) return nullptr;
    return &bitmaps_[place_of(key) - 1];
  }

  // Saving and restoring (archive_index_image.cc).  The flush writes each
  // list's stored form as a drawer row; the image holds the rest of the
  // drawer: every list's tracked fields, the skip entries and the bitmaps.
  void save_image(std::string& out) const;
  // Restores an empty drawer: begin_restore(image), then restore_list(key,
  // stored form) for every row in ascending key order, then end_restore().
  // Each returns false when the rows and the image disagree; the drawer is
  // then to be discarded.
  bool begin_restore(std::string_view image);
  bool restore_list(std::uint16_t key, std::string_view stored);
  bool end_restore();

  // The lists of keys sim*256 .. sim*256+255, in ascending key order.
  std::vector<const PostingList*> sim_prefix_scan(std::uint8_t sim) const;

  // Calls f(key, list) for every key of the block of `sim`, ascending;
  // sim_prefix_scan without building the vector.
  template <typename F>
  void for_each_in_sim(std::uint8_t sim, F&& f) const {
    const Page* page = pages_[sim].get();
    if (page == nullptr) return;
    for (unsigned a = 0; a < 256; ++a) {
      const PostingList& list = page->lists[a];
      if (!list.empty()) f(static_cast<std::uint16_t>(sim << 8 | a), list);
    }
  }

  // Every (key, list) of the drawer in ascending key order.
  struct Item {
    std::uint16_t key;
    const PostingList& list;
  };
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;

    Item operator*() const {
      return {static_cast<std::uint16_t>(slot_), drawer_->pages_[slot_ >> 8]->lists[slot_ & 0xFF]};
    }
    Iterator& operator++() {
      ++slot_;
      settle();
      return *this;
    }
    bool operator==(const Iterator& o) const { return slot_ == o.slot_; }

   private:
    friend class FeatureDrawer;
    Iterator(const FeatureDrawer* d, std::uint32_t slot) : drawer_(d), slot_(slot) { settle(); }
    void settle();  // moves slot_ to the first present key at or after it

    const FeatureDrawer* drawer_;
    std::uint32_t slot_;  // 65536 at the end
  };
  struct Range {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  Range iter() const { return {Iterator(this, 0), Iterator(this, kKeys)}; }

 private:
  friend class ArchiveIndex;
  static constexpr std::uint32_t kKeys = 65536;
  struct Page {
    std::array<PostingList, 256> lists;
    // In the index's heap, beside the lists' bodies.
    static void* operator new(std::size_t n) { return quarnel::huge_heap::allocate_or_throw(n); }
    static void operator delete(void* p) { quarnel::huge_heap::release(p); }
  };

  // The list slot of `key`, creating its page if absent.  The slot may hold
  // an empty list; add_to() keeps len_ right when it fills it.
  PostingList& slot(std::uint16_t key);
  void add_to(std::uint16_t key, PostingList& list, std::uint64_t doc_id, std::uint32_t position,
              bool ascending) {
    if (list.empty()) {
      ++len_;
      present_[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
    if (auto point = list.next_entry_point(doc_id, skip_entries::SkipEntries::kInterval)) {
      skips_[key].note(*point);
      if (ascending) review_bitmap(key, list, doc_id);
    }
    list.add(doc_id, position);
    if ((dense_[key >> 6] >> (key & 63) & 1) != 0) set_bit(key, list, doc_id);
  }
  // The place (1-based) in bitmaps_ of a key that has had a bitmap.
  std::uint32_t place_of(std::uint16_t key) const {
    const std::size_t mask = places_.size() - 1;
    for (std::size_t i = (key * 0x9E3779B1u) >> 16 & mask;; i = (i + 1) & mask) {
      if (places_[i] >> 16 == key && (places_[i] & 0xFFFF) != 0) return places_[i] & 0xFFFF;
    }
  }
  void set_place(std::uint16_t key, std::uint32_t place);
  // At every skip entry of a list: gives it a bitmap once it is long and
  // dense, takes it back once it thins out.
  void review_bitmap(std::uint16_t key, const PostingList& list, std::uint64_t doc_id);
  // Marks doc_id in the bitmap of `key`, or drops the bitmap when doc_id
  // lies so far past the list's documents that it would thin out (ids
  // that skip far ahead would otherwise make it huge).
  void set_bit(std::uint16_t key, const PostingList& list, std::uint64_t doc_id);
  // Drops every bitmap (ids no longer ascend).
  void drop_bitmaps();

  std::uint8_t feat_;
  std::size_t len_ = 0;
  std::array<std::unique_ptr<Page>, 256> pages_;
  // One bit per key holding a non-empty list, so that a walk over the
  // drawer skips absent keys 64 at a time instead of testing every slot.
  std::array<std::uint64_t, kKeys / 64> present_{};
  // The skip entries of the lists long enough to have any.  The keys are
  // mixed before they choose a bucket: as they are, the keys of a memory of
  // exact codes, sim * 257 under sim = abs, would all share one of the
  // table's 257 buckets, and a look-up would walk them all.
  struct KeyHash {
    std::size_t operator()(std::uint16_t key) const {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
    }
  };
  std::unordered_map<
      std::uint16_t, skip_entries::SkipEntries, KeyHash, std::equal_to<>,
      quarnel::huge_heap::Allocator<std::pair<const std::uint16_t, skip_entries::SkipEntries>>>
      skips_;
  // One bit per key whose list has a bitmap in bitmaps_, and where: a
  // small open-addressing table of key << 16 | place (0 for a free slot),
  // one slot per key that ever had a bitmap.
  std::array<std::uint64_t, kKeys / 64> dense_{};
  std::vector<doc_bitmap::DocBitmap> bitmaps_;
  std::vector<std::uint32_t> places_;
  std::size_t places_used_ = 0;
  // While restoring: the keys of the image with their lists' tracked
  // fields, and how many of them have had their row.
  struct Pending {
    std::uint16_t key;
    std::uint32_t doc_freq;
    posting::PostingList::Tail tail;
  };
  std::vector<Pending> restoring_;
  std::size_t restored_ = 0;
};

class ArchiveIndex {
 public:
  static constexpr std::size_t kDrawers = 16;

  // Sixteen empty drawers, numbered 0 to 15.
  ArchiveIndex();
  ArchiveIndex(const ArchiveIndex&) = delete;
  ArchiveIndex& operator=(const ArchiveIndex&) = delete;

  // Files every code of a document: code i (0-based) is added at position i
  // to the list of key (code & 0xFFFF) in drawer (code >> 16) & 0xF.
  // Callers file documents in ascending id order, which keeps each list's
  // entries ascending; any other order is stored as given.  Throws
  // std::bad_alloc when memory runs out, the document then partly filed.
  void merge_from_hsh_seq(std::uint64_t doc_id, std::span<const std::uint32_t> codes);

  // merge_from_hsh_seq in two steps, so that threads can file one
  // document's codes side by side, each into drawers of its own.
  // note_document() is called for each document in filing order, and says
  // how its codes are filed; file_codes() files the codes that fall in
  // `drawers` (bit n for drawer n).  The calls for one drawer must follow
  // the order of the documents' note_document() calls; a drawer is never
  // filed by two threads at once.  file_codes() throws as
  // merge_from_hsh_seq does.
  struct Filing {
    bool ascending = true;      // ids_ascending() after the document
    bool drop_bitmaps = false;  // this document ends the ascending ids
  };
  using DrawerSet = std::uint16_t;
  static constexpr DrawerSet kAllDrawers = 0xFFFF;
  Filing note_document(std::uint64_t doc_id);
  void file_codes(Filing filing, std::uint64_t doc_id, std::span<const std::uint32_t> codes,
                  DrawerSet drawers);

  // True while every filing so far (empty ones included) carried a doc_id
  // strictly greater than all filed before it.  Then every posting list
  // holds each document in at most one entry, in strictly ascending doc_id
  // order, and readers may merge lists by doc_id.  Once false, stays false.
  bool ids_ascending() const { return ids_ascending_; }

  // Drawer `feat`, or nullptr when feat > 15.
  const FeatureDrawer* drawer(std::uint8_t feat) const {
    return feat < kDrawers ? drawers_[feat].get() : nullptr;
  }
  // The same, to restore it (FeatureDrawer::begin_restore).
  FeatureDrawer* drawer_to_restore(std::uint8_t feat) {
    return feat < kDrawers ? drawers_[feat].get() : nullptr;
  }

  // The index's own fields, for a saved index (archive_index_image.cc):
  // whether ids ascend and the largest one filed.
  void save_header(std::string& out) const;
  bool restore_header(std::string_view image);

  // The flush hand-over: calls f(drawer, key, list) for every key of every
  // drawer, drawers 0 to 15 and keys ascending within each.  f returns true
  // to go on; returns false if f stopped the walk.
  template <typename F>
  bool for_each_key(F&& f) const {
    for (std::size_t n = 0; n < kDrawers; ++n) {
      for (FeatureDrawer::Item item : drawers_[n]->iter()) {
        if (!f(static_cast<std::uint8_t>(n), item.key, item.list)) return false;
      }
    }
    return true;
  }

 private:
  std::array<std::unique_ptr<FeatureDrawer>, kDrawers> drawers_;
  bool ids_ascending_ = true;
  bool filed_any_ = false;
  std::uint64_t max_doc_id_ = 0;  // largest doc_id filed, when filed_any_
};

}  // namespace quarnel_index::archive_index
