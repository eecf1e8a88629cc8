// DocBitmap: the documents of a dense posting list, one bit per document id
// over the span of ids the list covers, so that asking whether a document
// holds a frequent word costs one load instead of a walk through its list.
//
// A list is dense when at least one id in `every` of its span is in it, the
// owner choosing `every`: the bitmap then costs at most every / 8 bytes per
// entry, and a frequent word (one that most documents hold) costs a bit per
// document.  The owner builds the bitmap from the list once the list is long
// and dense enough, sets a bit for every document it files afterwards, and
// drops the bitmap when the list thins out to half that density.  Ids must
// be filed in ascending order.
//
// Beside the bitmap it may keep fine skip entries, for lists whose entries
// are looked up at many nearby documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/posting.h"
#include "index/skip_entries.h"

namespace quarnel_index::doc_bitmap {

class DocBitmap {
 public:
  // A list of at least kMinEntries entries is worth a bitmap.
  static constexpr std::uint32_t kMinEntries = 1024;

  // Asked by the owner just before it adds `doc_id` to `list`, at each of
  // the list's skip entries.  `due`: a list without a bitmap should get one,
  // at least one id in `every` of its span being in it.  `stale`: this
  // bitmap, made at that density, should be dropped, fewer than one id in
  // 2 * every being in it.
  static bool due(const posting::PostingList& list, std::uint64_t doc_id, std::uint64_t every) {
    const std::uint64_t entries = std::uint64_t{list.doc_freq()} + 1;  // with doc_id's
    return entries >= kMinEntries && doc_id - list.entries().begin()->doc_id() < entries * every;
  }
  bool stale(const posting::PostingList& list, std::uint64_t doc_id, std::uint64_t every) const {
    const std::uint64_t entries = std::uint64_t{list.doc_freq()} + 1;
    return doc_id - first_ >= entries * 2 * every;
  }

  // The bitmap of every document of `list`.  REQUIRES: !list.empty(), ids
  // ascending.  With `fine`, also skip entries every kFineInterval entries,
  // which the owner keeps current by calling note() as it files (as with
  // SkipEntries, but with next_entry_point(doc_id, kFineInterval)).
  static DocBitmap of(const posting::PostingList& list, bool fine);

  // A dense list is read at many documents close together: its fine skip
  // entries let a reader jump to within a few entries of each.
  static constexpr std::uint32_t kFineInterval = 16;
  bool fine() const { return fine_; }
  void note(const posting::PostingList::EntryPoint& point) {
    skip_entries::append_entry(skips_, point.prev_doc, point.offset);
  }
  std::span<const skip_entries::SkipEntry> skips() const { return skips_; }

  // Marks `doc_id`.  REQUIRES: doc_id >= first().
  void set(std::uint64_t doc_id) {
    const std::uint64_t bit = doc_id - first_;
    const std::size_t word = static_cast<std::size_t>(bit >> 6);
    if (word >= bits_.size()) {
      // Grown by an eighth at a time: the slack stays small, the copies few.
      if (word >= bits_.capacity()) bits_.reserve(word + 1 + bits_.size() / 8);
      bits_.resize(word + 1);
    }
    bits_[word] |= std::uint64_t{1} << (bit & 63);
  }
  bool has(std::uint64_t doc_id) const {
    if (doc_id < first_) return false;
    const std::uint64_t bit = doc_id - first_;
    const std::uint64_t word = bit >> 6;
    return word < bits_.size() && (bits_[static_cast<std::size_t>(word)] >> (bit & 63) & 1) != 0;
  }
  // Hints that has(doc_id) will soon be asked.
  void prefetch(std::uint64_t doc_id) const {
    const std::uint64_t word = (doc_id - first_) >> 6;
    if (doc_id >= first_ && word < bits_.size()) __builtin_prefetch(bits_.data() + word);
  }
  std::uint64_t first() const { return first_; }
  // Ids first() + 64 * i to first() + 64 * i + 63, one bit each; 0 past the end.
  std::uint64_t word(std::size_t i) const { return i < bits_.size() ? bits_[i] : 0; }
  std::size_t words() const { return bits_.size(); }
  // The 64 ids from `from` on (bit k for from + k), 0 where unknown.
  std::uint64_t bits_from(std::uint64_t from) const {
    if (from + 64 <= first_) return 0;
    if (from < first_) return word(0) << (first_ - from);
    const std::uint64_t bit = from - first_;
    const std::size_t i = static_cast<std::size_t>(bit >> 6);
    const unsigned shift = static_cast<unsigned>(bit & 63);
    if (shift == 0) return word(i);
    return word(i) >> shift | word(i + 1) << (64 - shift);
  }
  // out[i] &= bits_from(from + 64 * i) for every i: the bitmaps of several
  // lists intersected a list at a time, in one pass over each.
  void and_into(std::uint64_t from, std::span<std::uint64_t> out) const;
  // A saved index keeps its bitmaps: first(), fine(), the number of words,
  // how many of the first ones are saved elsewhere (`elsewhere`), the
  // others raw, and the fine skip entries.  load() gives the bitmap save()
  // wrote, or none, the first `elsewhere` words zero until fill_words()
  // puts them back.
  void save(std::string& out, std::size_t elsewhere = 0) const;
  static std::optional<DocBitmap> load(quarnel::coding::Reader& in,
                                       std::size_t* elsewhere = nullptr);
  // Words at..at+n-1 from `raw` (n words, little-endian).  False when they
  // lie outside the bitmap or `raw` is not whole words.
  bool fill_words(std::size_t at, std::string_view raw);
  // Words at..at+n-1 raw, as fill_words() takes them.  REQUIRES: in range.
  std::string_view raw_words(std::size_t at, std::size_t n) const {
    return {reinterpret_cast<const char*>(bits_.data() + at), n * sizeof(std::uint64_t)};
  }

  std::size_t heap_bytes() const {
    return bits_.capacity() * sizeof(std::uint64_t) +
           skips_.capacity() * sizeof(skip_entries::SkipEntry);
  }

 private:
  std::uint64_t first_ = 0;
  quarnel::huge_heap::Vector<std::uint64_t> bits_;
  bool fine_ = false;
  skip_entries::Entries skips_;
};

}  // namespace quarnel_index::doc_bitmap
