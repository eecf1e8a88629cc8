// WordIndex: the exact-word index of a memory.  For every word key
// (word_code.h: a word code without its feature), the documents that hold
// the word and its positions in each, as a PostingList: the same varint
// byte form as the drawers' lists, so a word occurrence costs a few bytes.
//
// The lists live in open-addressing tables (linear probing, each slot a
// key beside its list), not in a node per key: one table per shard, a
// fixed hash of the key choosing the shard, so that a run of documents can
// be filed by a thread per shard (word_filer.h) and ends exactly as filing
// them one after another.  Keys, entries and positions are only ever
// added.  Pointers returned by get() stay valid until the next filing.
#pragma once

#include <array>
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
#include "util/huge_heap.h"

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
  static constexpr std::uint64_t kDenseEvery = 96;
  const doc_bitmap::DocBitmap* bitmap(std::uint32_t key) const;

  // As ArchiveIndex::ids_ascending(): every filing carried a doc_id
  // greater than all filed before it.
  bool ids_ascending() const { return ids_ascending_; }

  // Number of distinct word keys, and of word occurrences filed.
  std::size_t len() const;
  std::uint64_t occurrences() const;

  // Filing a run of documents shard by shard, each shard on any thread:
  // begin_run(docs), then file_shard(n, ...) once for every shard n, at
  // the same time or not, then end_run().  The index ends as add_stored()
  // for each document in turn leaves it.  Nothing else may touch the index
  // from begin_run() to end_run().
  static constexpr unsigned kShards = 4;
  struct StoredDocument {
    std::uint64_t id;
    std::string_view words;  // the stored form (word_code.h)
  };
  // False, having changed nothing, when the run cannot be filed by shards:
  // an id of it would end the ids' ascent, which drops every bitmap at that
  // document.  The caller then files each document with add_stored().
  bool begin_run(std::span<const StoredDocument> docs);
  // Files the run's words of shard n.  Returns the first document whose
  // filing ran out of memory, which leaves it partly filed, or docs.size();
  // the documents after it are filed all the same.
  std::size_t file_shard(unsigned n, std::span<const StoredDocument> docs);
  // Gives the bitmaps the shards made their places, in the order filing
  // the documents in turn makes them.  False when memory ran out doing so:
  // those bitmaps are then dropped.
  bool end_run();
  // Bytes held: the tables and every list's heap block.
  std::size_t memory_bytes() const;

  // Saving and restoring (word_index_image.cc).  The image holds all but
  // the lists' bodies, which are saved in rows of their own, numbered from
  // 0 in the order they were written.  A row holds pieces, each a list's key
  // and bytes of its body, keys ascending within the row; a list's pieces,
  // read in row order, are its body.  Each list remembers how much of it is
  // saved, so that a save writes only what the lists gained, as rows added
  // after the others: a save dirties no page of the rows before it.
  // Calls f(key, list) for every list, ascending by key.
  void for_each_list(const std::function<void(std::uint32_t, const PostingList&)>& f) const;
  // With `whole`, the image holds every bitmap word itself, as when no row
  // holds any (the form two indexes are compared in).
  void save_image(std::string& out, bool whole = false) const;

  static constexpr std::uint32_t kMaxParts = 256;
  // A row is closed once its pieces hold this many bytes.
  static constexpr std::size_t kRowBytes = std::size_t{1} << 20;
  struct Row {
    std::uint64_t key;
    std::string_view bytes;
  };
  // Calls f(row) for the rows of a save and marks what it saved: with
  // `whole` every list from its first byte, in rows from 0, else what the
  // lists gained since their last save, in rows after the last one saved.
  // f returns false to stop; the marks are then to be forgotten (a whole
  // save next).
  bool save_lists(bool whole, const std::function<bool(const Row&)>& f);
  // Whether the next save had better write every list again, whole: the
  // pieces since the last whole save have become many for the bytes they
  // hold (a piece costs a load about what 64 bytes do).  Pieces repeat no
  // byte, so the rows never hold more than the lists.
  bool lists_due_whole() const { return pieces_ > (whole_bytes_ + piece_bytes_) / 64 + 4096; }

  // The bitmaps' words are saved in rows of their own (place << 8 | part)
  // of the words that can no longer change (all but the last), the image
  // holding the last.  Calls f(row) for the rows of a save (with `whole`,
  // every bitmap's from its first word) and marks what it saved; false
  // when f stops it, or a bitmap would need more rows than kMaxParts.
  bool save_bitmaps(bool whole, const std::function<bool(const Row&)>& f);
  // Whether a save must write the bitmaps whole: one was dropped since the
  // last save, whose rows no mark remembers.
  bool bitmaps_dropped_since_save() const { return bitmaps_dropped() != dropped_at_save_; }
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
  // Each list is made at begin_restore(), with room for the body the image
  // names, and the rows' pieces are appended to it.  begin_restore() takes
  // time with the number of words, and asks `stop` every kStopEvery of
  // them: true ends it, returning false.
  bool begin_restore(std::string_view image, const std::function<bool()>& stop = nullptr);
  static constexpr std::uint64_t kStopEvery = 4096;
  bool restore_row(std::uint64_t key, std::string_view bytes);
  bool end_restore();

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // never a word key

  // A slot's bitmap while a run is filed by shards: one its shard made in
  // the run (made[bitmap & ~kMade]), not yet given its place.
  static constexpr std::uint32_t kMade = 0x80000000;

  struct Slot {
    std::uint32_t key = kEmpty;
    std::uint32_t bitmap = 0;  // 1 + its place in bitmaps_, 0 for none (or kMade | ...)
    PostingList list;
    std::uint32_t saved = 0;  // body bytes saved
  };
  // A bitmap made while a run is filed by shards: by the word at `position`
  // of document `doc_id`, the moment that fixes its place.
  struct Made {
    std::uint64_t doc_id;
    std::uint32_t position;
    std::uint32_t key;
    doc_bitmap::DocBitmap bitmap;
  };
  struct Shard {
    quarnel::huge_heap::Vector<Slot> slots;  // size a power of two, at most three quarters used
    std::size_t len = 0;
    std::uint64_t occurrences = 0;  // filed into it
    std::uint64_t dropped = 0;      // bitmaps it dropped
    // The skip entries of its lists long enough to have any.
    std::unordered_map<
        std::uint32_t, skip_entries::SkipEntries, std::hash<std::uint32_t>, std::equal_to<>,
        quarnel::huge_heap::Allocator<std::pair<const std::uint32_t, skip_entries::SkipEntries>>>
        skips;
    std::vector<Made> made;  // while a run is filed by shards
  };

  static unsigned shard_of(std::uint32_t key);
  std::size_t find_slot(const Shard& shard, std::uint32_t key) const;
  const Slot* find(std::uint32_t key) const;
  // Every list's slot, ascending by key.
  std::vector<const Slot*> sorted_slots() const;
  void note_id(std::uint64_t doc_id);
  // Files a document's `count` words, their keys given kBatch at a time by
  // keys_of(first, n, out).
  template <class Keys>
  void add_words(std::uint64_t doc_id, std::size_t count, const Keys& keys_of);
  // Files keys[i] at positions[i] of document doc_id.  REQUIRES: room in
  // each shard for its keys among them, n <= kBatch.
  void add_keys(std::uint64_t doc_id, const std::uint32_t* keys, const std::uint32_t* positions,
                std::size_t n);
  // Room in `shard` for n more keys.
  static void make_room(Shard& shard, std::size_t n);
  static void grow(Shard& shard);
  // The bitmap a slot of `shard` names, or nullptr.
  doc_bitmap::DocBitmap* bitmap_of(Shard& shard, const Slot& slot);
  // At every skip entry of a list: gives it a bitmap once it is long and
  // dense, takes it back once it thins out.
  void review_bitmap(Shard& shard, Slot& slot, std::uint64_t doc_id, std::uint32_t position);
  void drop_bitmap(Shard& shard, Slot& slot);
  std::uint64_t bitmaps_dropped() const;

  std::array<Shard, kShards> shards_;
  bool by_shards_ = false;         // a run is being filed by shards
  std::uint64_t occurrences_ = 0;  // restored, beside those the shards count
  bool ids_ascending_ = true;
  bool filed_any_ = false;
  std::uint64_t max_doc_id_ = 0;
  std::vector<doc_bitmap::DocBitmap> bitmaps_;
  // While restoring: the image's keys, ascending, with their lists' slots
  // (whose `saved` is the body's size) and the bytes the rows so far gave.
  struct Pending {
    std::uint32_t key;
    std::uint32_t filled;
    std::size_t slot;  // in shards_[shard_of(key)]
  };
  std::vector<Pending> restoring_;
  std::uint64_t restoring_row_ = 0;  // the key the next row must have
  // The saved rows: how many (the next row's key), the bytes of the last
  // whole save, and the pieces written since, with their bytes.
  std::uint64_t rows_ = 0;
  std::uint64_t whole_bytes_ = 0;
  std::uint64_t pieces_ = 0;
  std::uint64_t piece_bytes_ = 0;
  // Per bitmap (same places as bitmaps_): how many of its words its rows
  // hold, in how many rows.
  struct BitmapMark {
    std::uint32_t words = 0;
    std::uint32_t parts = 0;
  };
  std::vector<BitmapMark> bitmap_marks_;
  std::size_t restoring_bitmap_ = 0;   // while restoring: the bitmap the rows are at
  std::uint32_t restoring_words_ = 0;  // and its words so far
  std::uint64_t bitmaps_dropped_ = 0;  // beside those the shards count
  std::uint64_t dropped_at_save_ = 0;
};

}  // namespace quarnel_index::word_index
