// PostingList: for one key of one feature drawer, the documents that hold a
// code with that key and the positions of those codes in each document.
//
// The list is kept in its own byte form, so that to_bytes() is a copy and a
// reader decodes entries on the fly.  The stored form is the body of
// to_bytes() (everything after the leading doc_freq varint):
//
//   per entry:  doc delta | position count | position deltas...
//
// every number an unsigned LEB128 varint.  The doc delta of the first entry
// is its doc_id, of every later entry doc_id minus the previous entry's
// doc_id modulo 2^64; the position deltas restart with every entry and are
// taken after widening to 64 bits, modulo 2^64.  Beside the body the list
// tracks doc_freq, the last entry's doc_id and last position, and where the
// last entry's position count sits, so that add() touches only the end.
//
// Small bodies (up to kInlineBytes) live inside the object itself; larger
// ones in one heap block that also holds the tracked fields.  An object is
// 16 bytes either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/coding.h"

namespace quarnel_index::posting {

// The positions of one entry, decoded as they are walked.
class PositionIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = std::uint32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::uint32_t*;
  using reference = std::uint32_t;

  PositionIterator() = default;
  std::uint32_t operator*() const { return value_; }
  PositionIterator& operator++();
  PositionIterator operator++(int) {
    PositionIterator old = *this;
    ++*this;
    return old;
  }
  // Only comparison with the end iterator is meaningful.
  bool operator==(const PositionIterator& o) const { return left_ == o.left_; }

 private:
  friend class PostingEntry;
  PositionIterator(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t count);

  const std::uint8_t* p_ = nullptr;  // next undecoded delta
  const std::uint8_t* end_ = nullptr;
  std::uint64_t left_ = 0;  // positions not yet passed, the current one included
  std::uint64_t acc_ = 0;   // running sum of deltas, modulo 2^64
  std::uint32_t value_ = 0;
};

// A read-only view of one entry.  Valid while the list is not modified.
class PostingEntry {
 public:
  PostingEntry() = default;

  std::uint64_t doc_id() const { return doc_id_; }
  // Number of positions of the entry; at least 1 in a list built by add().
  std::uint64_t position_count() const { return count_; }

  struct Positions {
    PositionIterator b, e;
    PositionIterator begin() const { return b; }
    PositionIterator end() const { return e; }
  };
  Positions positions() const {
    return {PositionIterator(pos_, end_, count_), PositionIterator(end_, end_, 0)};
  }

 private:
  friend class EntryIterator;
  std::uint64_t doc_id_ = 0;
  std::uint64_t count_ = 0;
  const std::uint8_t* pos_ = nullptr;  // first position delta
  const std::uint8_t* end_ = nullptr;  // end of the whole body
};

// Walks the entries of a list in stored order.  Allocates nothing.
class EntryIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = PostingEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const PostingEntry*;
  using reference = const PostingEntry&;

  EntryIterator() = default;
  const PostingEntry& operator*() const { return cur_; }
  const PostingEntry* operator->() const { return &cur_; }
  EntryIterator& operator++() {
    if (!done_) load();
    return *this;
  }
  // Moves to the first later entry whose doc_id is at least `target`, or to
  // the end, as repeated ++ would, but with the walk's state kept in
  // registers.  REQUIRES: the ids ascend.
  void skip_below(std::uint64_t target);

 private:
  // The usual entry's length and doc delta, read from eight bytes at once.
  static unsigned usual_entry(std::uint64_t w);
  static std::uint64_t usual_delta(std::uint64_t w);
  // Reads the doc delta and position count of the entry at p, advancing p
  // past them; false at the end or at a cut varint.
  static bool read_head(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& delta,
                        std::uint64_t& count) {
    const quarnel::coding::VarintRead d = quarnel::coding::read_varint64(p, end);
    if (d.next == nullptr) return false;
    const quarnel::coding::VarintRead c = quarnel::coding::read_varint64(d.next, end);
    if (c.next == nullptr) return false;
    p = c.next;
    delta = d.value;
    count = c.value;
    return true;
  }

 public:
  // Only comparison with the end iterator is meaningful.
  bool operator==(const EntryIterator& o) const { return done_ == o.done_; }

 private:
  friend class PostingList;
  EntryIterator(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t prev_doc = 0);
  void load();

  const std::uint8_t* next_ = nullptr;  // start of the entry after cur_
  const std::uint8_t* end_ = nullptr;
  std::uint64_t prev_doc_ = 0;
  PostingEntry cur_;
  bool done_ = true;
};

class PostingList {
 public:
  // Largest body kept inside the object.
  static constexpr std::size_t kInlineBytes = 15;

  // An empty list: no entries, doc_freq 0.
  PostingList() noexcept { clear_inline(); }
  ~PostingList();
  PostingList(const PostingList& o);
  PostingList& operator=(const PostingList& o);
  PostingList(PostingList&& o) noexcept;
  PostingList& operator=(PostingList&& o) noexcept;

  // Records one occurrence.  When the list has entries and the last one's
  // doc_id equals `doc_id`, `position` is appended to that entry; otherwise
  // a new entry (doc_id, [position]) is appended and doc_freq grows by one.
  // Only the last entry is compared: any order of calls is accepted and
  // reproduced exactly by to_bytes() and the readers.
  void add(std::uint64_t doc_id, std::uint32_t position);

  // Number of entries appended so far (wraps modulo 2^32).
  std::uint32_t doc_freq() const;
  // A heap-form list is never empty, so this reads only the object itself.
  bool empty() const { return rep_[kInlineBytes] == 0; }
  // doc_id of the last entry.  REQUIRES: !empty().
  std::uint64_t last_doc_id() const;

  // The byte form: varint doc_freq followed by body().  A new string each call.
  std::string to_bytes() const;
  // The byte form appended to `out` (a buffer reused from row to row).
  void append_bytes(std::string& out) const;
  // to_bytes().size(), without building the bytes.
  std::size_t byte_size() const;
  // The byte form without its leading doc_freq.  Valid as entries() is.
  std::string_view body() const;

  // The entries in stored order.  Valid until the list is next added to,
  // moved or destroyed.
  struct Entries {
    EntryIterator b, e;
    EntryIterator begin() const { return b; }
    EntryIterator end() const { return e; }
  };
  Entries entries() const;
  // The entries from the one starting at byte `offset` of body(), whose
  // doc delta counts from `prev_doc`.  REQUIRES: an entry starts there and
  // prev_doc is the doc_id of the entry before it.
  Entries entries_from(std::size_t offset, std::uint64_t prev_doc) const;

  // Where the entry that add(doc_id, ...) would start begins, when add()
  // starts a new entry whose number (0-based) is a nonzero multiple of
  // `every`: the doc_id of the last entry, and the body's size.  Otherwise
  // none.  REQUIRES: every >= 8 (an inline body never holds that many).
  struct EntryPoint {
    std::uint64_t prev_doc;
    std::uint64_t offset;
  };
  std::optional<EntryPoint> next_entry_point(std::uint64_t doc_id, std::uint32_t every) const;
  // The points next_entry_point() gave for the entries already added.
  std::vector<EntryPoint> entry_points(std::uint32_t every) const;

  // Hints that add() will soon run: the first loads the heap block's start,
  // the second (best after the first has landed) the end where add() writes.
  // Neither changes anything.
  void prefetch_block() const;
  void prefetch_end() const;

  // Heap bytes held by the list beyond the object itself (0 when inline).
  std::size_t heap_bytes() const;

  // The fields tracked beside the body: what add() needs to append, and
  // what a saved index keeps so that loading a list need not walk it.
  struct Tail {
    std::uint64_t last_doc = 0;
    std::uint64_t count_off = 0;  // offset of the last entry's position count
    std::uint32_t doc_freq = 0;
    std::uint32_t last_pos = 0;
  };
  Tail tail() const;
  // The list whose body is `body` and whose tracked fields are `tail`, as
  // tail() gave them for that body.  The body is copied.
  static PostingList restored(std::string_view body, const Tail& tail);
  // The same a piece at a time: restoring(size, tail) is a list with room
  // for a body of `size` bytes and none of it yet; append_restored() adds
  // the body's bytes in order.  Until all `size` are there the list may
  // only be appended to, asked body().size(), moved or destroyed.
  static PostingList restoring(std::size_t size, const Tail& tail);
  // REQUIRES: body().size() + bytes.size() <= the size it was made for.
  void append_restored(std::string_view bytes);

 private:
  struct Block;  // heap form: tracked fields followed by the body

  static constexpr unsigned char kHeapTag = 0xFF;

  bool is_heap() const { return rep_[kInlineBytes] == kHeapTag; }
  Block* block() const;
  void clear_inline() noexcept;
  std::size_t body_size() const;
  const std::uint8_t* body_data() const;
  static Tail scan(const std::uint8_t* p, std::size_t n);

  // rep_[15] is kHeapTag for the heap form, else the inline body length;
  // the heap form keeps its Block pointer in rep_[0..7].
  alignas(8) unsigned char rep_[16];
};

// Past `count` varints from p, or to end.
inline const std::uint8_t* skip_varints(const std::uint8_t* p, const std::uint8_t* end,
                                        std::uint64_t count) {
  while (count > 0 && p < end) {
    if ((*p & 0x80) == 0) --count;
    ++p;
  }
  return p;
}

// The usual entry, a doc delta of one or two bytes, a position count of 1
// and one position of one byte, read from the low bytes of w (eight bytes
// from where it starts, least significant first): usual_entry() is its
// length, 3 or 4, or 0 when the entry is of another shape; usual_delta()
// its doc delta.
inline unsigned EntryIterator::usual_entry(std::uint64_t w) {
  const unsigned two = static_cast<unsigned>(w >> 7) & 1;  // the delta's second byte
  const std::uint64_t rest = w >> (8 + 8 * two);           // count, then position
  return (w >> 15 & two) == 0 && (rest & 0x80FF) == 1 ? 3 + two : 0;
}
inline std::uint64_t EntryIterator::usual_delta(std::uint64_t w) {
  const std::uint64_t two = w >> 7 & 1;
  return (w & 0x7F) | ((w >> 1 & 0x3F80) & (0 - two));
}

inline void EntryIterator::load() {
  const std::uint8_t* p = next_;
  if (end_ - p >= 8) {
    const std::uint64_t w = quarnel::coding::get_le64(p);
    if (const unsigned n = usual_entry(w); n != 0) {
      prev_doc_ += usual_delta(w);
      cur_.doc_id_ = prev_doc_;
      cur_.count_ = 1;
      cur_.pos_ = p + n - 1;
      next_ = p + n;
      cur_.end_ = next_;
      return;
    }
  }
  std::uint64_t delta, count;
  if (!read_head(p, end_, delta, count)) {
    done_ = true;
    return;
  }
  prev_doc_ += delta;  // modulo 2^64; prev_doc_ starts at 0 for the first entry
  cur_.doc_id_ = prev_doc_;
  cur_.count_ = count;
  cur_.pos_ = p;
  next_ = skip_varints(p, end_, count);
  cur_.end_ = next_;
}

inline void EntryIterator::skip_below(std::uint64_t target) {
  if (done_ || cur_.doc_id_ >= target) return;
  const std::uint8_t* p = next_;
  const std::uint8_t* const end = end_;
  std::uint64_t doc = prev_doc_;
  for (;;) {
    // Most entries passed over hold a doc delta of one or two bytes and one
    // position of one byte, three or four bytes in all: two of them are
    // read from eight bytes loaded at once, without a branch on the length
    // of either.
    if (end - p >= 8) {
      const std::uint64_t w = quarnel::coding::get_le64(p);
      const unsigned first = usual_entry(w);
      if (first != 0 && doc + usual_delta(w) < target) {
        doc += usual_delta(w);
        const std::uint64_t w2 = w >> (8 * first);  // the 4 or 5 bytes after it
        const unsigned second = usual_entry(w2);
        if (second != 0 && doc + usual_delta(w2) < target) {
          doc += usual_delta(w2);
          p += first + second;
        } else {
          p += first;
        }
        continue;
      }
    }
    std::uint64_t delta, count;
    if (!read_head(p, end, delta, count)) {
      done_ = true;
      return;
    }
    doc += delta;  // modulo 2^64
    const std::uint8_t* const positions = p;
    p = skip_varints(p, end, count);
    if (doc >= target) {
      prev_doc_ = doc;
      cur_.doc_id_ = doc;
      cur_.count_ = count;
      cur_.pos_ = positions;
      cur_.end_ = p;
      next_ = p;
      return;
    }
  }
}

}  // namespace quarnel_index::posting
