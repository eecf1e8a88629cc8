// WordIndex: the exact-word index of a memory.  For every word key
// (word_code.h: a word code without its feature), the documents that hold
// the word and its positions in each, as a PostingList: the same varint
// byte form as the drawers' lists, so a word occurrence costs a few bytes.
//
// The lists live in one open-addressing table (linear probing, each slot a
// key beside its list), not in a node per key.  Keys, entries and
// positions are only ever added.  Pointers returned by get() stay valid
// until the next filing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/doc_bitmap.h"
#include "index/posting.h"
#include "index/skip_entries.h"

namespace quarnel_index::word_index {

using posting::PostingList;

class WordIndex {
 public:
  WordIndex() = default;
  WordIndex(const WordIndex&) = delete;
  WordIndex& operator=(const WordIndex&) = delete;

  // Files the word codes of a document: the key of word_codes[i] gets
  // (doc_id, i).  Callers file documents in ascending id order, which keeps
  // each list's entries ascending; any other order is stored as given.
  void add_document(std::uint64_t doc_id, std::span<const std::uint32_t> word_codes);
  // The same from the stored form (word_code.h).  Bytes of no stored form
  // hold no known words: it files nothing and returns false.
  bool add_stored(std::uint64_t doc_id, std::string_view word_codes);

  // The list of word key `key` (the feature bits are ignored), or nullptr.
  const PostingList* get(std::uint32_t key) const;

  // The skip entries of the list of `key` (empty for a short list).
  std::span<const skip_entries::SkipEntry> skips(std::uint32_t key) const;

  // The bitmap of the documents of `key`'s list when the list is dense
  // (doc_bitmap.h), else nullptr.  Kept only while ids_ascending().  A list
  // holding one document in kDenseEvery has one.
  static constexpr std::uint64_t kDenseEvery = 64;
  const doc_bitmap::DocBitmap* bitmap(std::uint32_t key) const;

  // As ArchiveIndex::ids_ascending(): every filing carried a doc_id
  // greater than all filed before it.
  bool ids_ascending() const { return ids_ascending_; }

  // Number of distinct word keys, and of word occurrences filed.
  std::size_t len() const { return len_; }
  std::uint64_t occurrences() const { return occurrences_; }
  // Bytes held: the table and every list's heap block.
  std::size_t memory_bytes() const;

  // Saving and restoring (word_index_image.cc).  The image holds all but
  // the lists' bodies, which are saved as rows of their own, a piece at a
  // time: rows (key, part) whose bytes, in part order, are the body.  Each
  // list remembers how much of it is saved, and in how many rows, so that a
  // save writes only what the lists gained.
  // Calls f(key, list) for every list, ascending by key.
  void for_each_list(const std::function<void(std::uint32_t, const PostingList&)>& f) const;
  // With `whole`, the image holds every bitmap word itself, as when no row
  // holds any (the form two indexes are compared in).
  void save_image(std::string& out, bool whole = false) const;

  static constexpr std::uint32_t kMaxParts = 256;
  static std::uint64_t row_key(std::uint32_t key, std::uint32_t part) {
    return std::uint64_t{key} << 8 | part;
  }
  // A list of one row up to this size is saved again whole when it grows;
  // a longer one gets a row for what it gained.
  static constexpr std::size_t kWholeRowBytes = 16384;
  struct Row {
    std::uint64_t key;  // row_key()
    std::string_view bytes;
    std::string_view replaced;  // what the row held before, when it held anything
  };
  // Calls f(row) for the rows of a save, ascending by key, and marks what
  // it saved: with `whole` every list as one row, else the rows of the
  // lists grown since their last save.  f returns false to stop; the marks
  // are then to be forgotten (a whole save next).
  bool save_lists(bool whole, const std::function<bool(const Row&)>& f);
  // The most rows any list is saved in.
  std::uint32_t most_parts() const { return most_parts_; }

  // The bitmaps' words are saved the same way, in rows (place << 8 | part)
  // of the words that can no longer change (all but the last), the image
  // holding the last.  Calls f(row) for the rows of a save (with `whole`,
  // every bitmap's from its first word) and marks what it saved; false
  // when f stops it, or a bitmap would need more rows than kMaxParts.
  bool save_bitmaps(bool whole, const std::function<bool(const Row&)>& f);
  // Whether a save must write the bitmaps whole: one was dropped since the
  // last save, whose rows no mark remembers.
  bool bitmaps_dropped_since_save() const { return bitmaps_dropped_ != dropped_at_save_; }
  std::uint32_t most_bitmap_parts() const;
  // While restoring, after begin_restore(): the bitmap rows, in ascending
  // key order, then end_restore_bitmaps(), false unless every bitmap got
  // its words.  These touch the bitmaps only, so another thread may
  // restore the lists meanwhile.
  bool restore_bitmap_row(std::uint64_t key, std::string_view bytes);
  bool end_restore_bitmaps();

  // Restores an empty index: begin_restore(image), restore_row(key, bytes)
  // for every row in ascending key order, end_restore(); each false when
  // the rows and the image disagree.  The restored lists count as saved.
  bool begin_restore(std::string_view image);
  bool restore_row(std::uint64_t key, std::string_view bytes);
  bool end_restore();

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // never a word key

  struct Slot {
    std::uint32_t key = kEmpty;
    std::uint32_t bitmap = 0;  // 1 + its place in bitmaps_, 0 for none
    PostingList list;
    std::uint32_t saved = 0;  // body bytes saved
    std::uint32_t parts = 0;  // in this many rows
  };
  // Ends the list being restored.
  bool end_list();

  std::size_t find_slot(std::uint32_t key) const;
  void note_id(std::uint64_t doc_id);
  // Files the keys of a document's words, keys[i] at first_position + i.
  void add_keys(std::uint64_t doc_id, const std::uint32_t* keys, std::size_t n,
                std::uint32_t first_position);
  void grow();
  // At every skip entry of a list: gives it a bitmap once it is long and
  // dense, takes it back once it thins out.
  void review_bitmap(Slot& slot, std::uint64_t doc_id);

  std::vector<Slot> slots_;  // size a power of two, at most three quarters used
  std::size_t len_ = 0;
  std::uint64_t occurrences_ = 0;
  bool ids_ascending_ = true;
  bool filed_any_ = false;
  std::uint64_t max_doc_id_ = 0;
  // The skip entries of the lists long enough to have any.
  std::unordered_map<std::uint32_t, skip_entries::SkipEntries> skips_;
  std::vector<doc_bitmap::DocBitmap> bitmaps_;
  // While restoring: the image's keys with their lists' fields.
  struct Pending {
    std::uint32_t key;
    std::uint32_t bitmap;
    posting::PostingList::Tail tail;
  };
  std::vector<Pending> restoring_;
  std::size_t restored_ = 0;
  std::string restoring_body_;  // the rows so far of the list being restored
  std::uint32_t restoring_parts_ = 0;
  std::uint32_t most_parts_ = 0;
  // Per bitmap (same places as bitmaps_): how many of its words its rows
  // hold, in how many rows.
  struct BitmapMark {
    std::uint32_t words = 0;
    std::uint32_t parts = 0;
  };
  std::vector<BitmapMark> bitmap_marks_;
  std::size_t restoring_bitmap_ = 0;   // while restoring: the bitmap the rows are at
  std::uint32_t restoring_words_ = 0;  // and its words so far
  std::uint64_t bitmaps_dropped_ = 0;
  std::uint64_t dropped_at_save_ = 0;
};

}  // namespace quarnel_index::word_index
