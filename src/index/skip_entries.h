// SkipEntries: every so many entries of a long posting list, kept beside
// the list in memory so that a reader can jump over the entries before a
// document instead of decoding each of them.  The list's bytes are not
// touched; skip entries are only ever appended, as the list grows.
//
// Skip entry k names entry (k + 1) * interval of the list, the interval
// being its owner's choice: the doc_id of the entry before it (from which
// its doc delta counts) and its byte offset in the list's body().  A list
// of fewer than interval + 1 entries has none.
//
// SkipCursor walks a list as EntryIterator does, and advance_to() jumps by
// the skip entries.  It relies on the list's entries ascending strictly by
// doc_id (ArchiveIndex::ids_ascending(), WordIndex::ids_ascending()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "index/posting.h"
#include "util/coding.h"
#include "util/huge_heap.h"

namespace quarnel_index::skip_entries {

using posting::EntryIterator;
using posting::PostingEntry;
using posting::PostingList;

// Two 32-bit fields: a long list's skip entries are among the largest
// things its index keeps beside it.  Ids and offsets beyond 32 bits are not
// kept (below).
struct SkipEntry {
  std::uint32_t prev_doc;  // doc_id of the entry before the named one
  std::uint32_t offset;    // where the named entry starts in body()
};

// Skip entries live as long as their list, in the index's heap.
using Entries = quarnel::huge_heap::Vector<SkipEntry>;

// Whether the entry point (prev_doc, offset) can be kept as a skip entry.
// Both only grow along a list whose ids ascend, so once one cannot be kept
// no later one can: the entries kept name the list's first entry points,
// and past the last of them a cursor decodes the list as it would a list
// without skip entries.  (A list whose ids do not ascend is never walked by
// a cursor.)
constexpr bool can_keep(std::uint64_t prev_doc, std::uint64_t offset) {
  return prev_doc <= UINT32_MAX && offset <= UINT32_MAX;
}

// The room for `n` skip entries and those to come: an eighth more.  A
// list's skip entries grow with it for as long as it lives; loaded, they
// get the same room, so the first one noted after the load does not move
// them.
inline std::size_t room_for(std::size_t n) { return n + n / 8 + 4; }

// Appends the entry point (prev_doc, offset) to `entries` when it can be
// kept, growing them by an eighth at a time.
inline void append_entry(Entries& entries, std::uint64_t prev_doc, std::uint64_t offset) {
  if (!can_keep(prev_doc, offset)) return;
  if (entries.size() == entries.capacity()) entries.reserve(room_for(entries.size()));
  entries.push_back({static_cast<std::uint32_t>(prev_doc), static_cast<std::uint32_t>(offset)});
}

class SkipEntries {
 public:
  // The drawers' lists, which hold most postings, keep one entry in 128;
  // the word index's lists, stepped to a document at a time far more often
  // than they are walked, one in 64.
  static constexpr std::uint32_t kInterval = 128;
  static constexpr std::uint32_t kWordInterval = 64;

  // The owner of a list calls, just before list.add(doc_id, ...):
  //   if (auto p = list.next_entry_point(doc_id, SkipEntries::kInterval))
  //     skips_of_the_list.note(*p);
  // (the lookup of the list's SkipEntries is paid once every kInterval
  // entries only).
  void note(const PostingList::EntryPoint& point) {
    append_entry(entries_, point.prev_doc, point.offset);
  }

  std::span<const SkipEntry> entries() const { return entries_; }
  std::size_t heap_bytes() const { return entries_.capacity() * sizeof(SkipEntry); }

  // A saved index keeps the entries: their number, then each as the growth
  // of prev_doc and of offset over the entry before (varints).  load()
  // appends what save() wrote, but for entries that cannot be kept; false
  // when the bytes do not hold such entries.
  void save(std::string& out) const { save_entries(entries_, out); }
  bool load(quarnel::coding::Reader& in) { return load_entries(in, entries_); }
  static void save_entries(std::span<const SkipEntry> entries, std::string& out);
  static bool load_entries(quarnel::coding::Reader& in, Entries& entries);

 private:
  Entries entries_;
};

class SkipCursor {
 public:
  SkipCursor() = default;
  // At the first entry of `list`; `skips` are its skip entries (may be
  // empty).  Both must outlive the cursor and stay unmodified.
  SkipCursor(const PostingList& list, std::span<const SkipEntry> skips)
      : list_(&list), skips_(skips), at_(list.entries().begin()) {}

  // A cursor at the first entry of the same list, with the same skip entries.
  SkipCursor restarted() const { return SkipCursor(*list_, skips_); }

  bool done() const { return at_ == EntryIterator(); }
  const PostingEntry& operator*() const { return *at_; }
  const PostingEntry* operator->() const { return &*at_; }
  void next() { ++at_; }

  // Moves to the first entry whose doc_id is at least `target` (or to the
  // end); never backwards.
  void advance_to(std::uint64_t target);

 private:
  const PostingList* list_ = nullptr;
  std::span<const SkipEntry> skips_;
  std::size_t next_skip_ = 0;  // skip entries before this one are behind the cursor
  EntryIterator at_;
};

}  // namespace quarnel_index::skip_entries
