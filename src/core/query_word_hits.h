// WordHits: the query's words in the word index, and the documents that
// hold them.
//
// prepare() finds the list of each distinct query word (a word no document
// holds has none) and builds the automaton of the query's runs
// (query_words.h).  at_least(need) then gathers the documents holding at
// least `need` of those words, ascending by id, each with how many it
// holds: a document holding `need` of n words is in at least one of the
// n - need + 1 shortest lists, so those are merged (or, when one has a
// bitmap and they hold many of the ids they span, counted a byte per id)
// and each document they give is looked up in the others (one bit where a
// list keeps a bitmap, doc_bitmap.h; else a cursor jumping by skip
// entries).  start_all() and more() gather the documents holding every
// word a block at a time instead.  A document's longest run is read from
// the lists' positions only when asked for.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/doc_merge.h"
#include "core/query_candidate.h"
#include "core/query_stop.h"
#include "core/query_words.h"
#include "index/doc_bitmap.h"
#include "index/doc_lengths.h"
#include "index/posting.h"
#include "index/skip_entries.h"
#include "index/word_index.h"

namespace quarnel_core {

class WordHits {
 public:
  // A document holding query words: how many distinct ones, the longest run.
  struct Hit {
    std::uint64_t doc_id;
    std::uint32_t found;
    std::uint32_t run;  // kRunUnknown until asked for
  };
  static constexpr std::uint32_t kRunUnknown = UINT32_MAX;

  // The list of one distinct query word held somewhere.
  struct List {
    const quarnel_index::posting::PostingList* list;
    std::uint32_t key;
    std::span<const quarnel_index::skip_entries::SkipEntry> skips;
    const quarnel_index::doc_bitmap::DocBitmap* bits;  // nullptr unless the list is dense
  };

  // Finds the lists of `words` (word codes in text order) and builds the
  // automaton of their runs; hits() is left empty.  Asks `stop` now and
  // then on a long query, and leaves the rest undone when told to.
  void prepare(const quarnel_index::word_index::WordIndex& index,
               std::span<const std::uint32_t> words, QueryStop& stop);

  // Sets hits() to the documents holding at least `need` of the query's
  // distinct words; with `need` 1, every document holding one.
  void at_least(std::uint32_t need);
  std::span<Hit> hits() { return hits_; }

  // The documents holding every query word, gathered a block at a time
  // for a caller that may stop early, or narrow what it asks for, once it
  // has seen the first of them: start_all() empties hits(), and each
  // more() appends the hits among the next documents of the rarest word
  // (or, when every list has a bitmap, the next ids of its bitmap's span),
  // taken in id order, the first block small and each next one larger;
  // false once there are none left.  A document whose length in `lengths`
  // is `shorter_than` or more is left out without asking the other lists
  // about it.  Once more() gave false, hits() is what at_least(size())
  // gives, but for the documents left out.  REQUIRES: streams().
  bool streams() const { return lists_.size() >= 2; }
  void start_all();
  bool more(const quarnel_index::doc_lengths::DocLengths& lengths, std::uint64_t shorter_than);

  // The number of distinct query words some document holds.
  std::uint32_t size() const { return static_cast<std::uint32_t>(lists_.size()); }
  const List& list(std::size_t i) const { return lists_[i]; }
  // True when every list has a bitmap.
  bool all_dense() const;
  // The number of documents holding the rarest word.  REQUIRES: size() > 0.
  std::uint64_t rarest_doc_freq() const { return lists_[by_length_[0]].list->doc_freq(); }

  // The longest run a document holding `found` query words could have.
  std::uint32_t bound(std::uint32_t found) { return runs_.bound(found); }

  // Starts a walk of hits() by ascending id: of() and run_of() may then be
  // asked for ids that ascend.
  void rewind();
  // The hit of a document, or nullptr.
  Hit* of(std::uint64_t doc_id);
  // The document's longest run, found the first time it is asked for.
  std::uint32_t run_of(Hit& h);
  // The candidate of a document at the walk's place: its words and run
  // from hits(), its length from `lengths`.
  Candidate candidate(const quarnel_index::doc_lengths::DocLengths& lengths, std::uint64_t doc_id,
                      std::uint32_t exact, std::uint32_t code_index, std::uint32_t position);

  // The longest run of a document holding `found` query words, from
  // `cursors` (one per list, as cursors() makes them, stepped forward to
  // doc_id).
  std::uint32_t run_in(std::span<quarnel_index::skip_entries::SkipCursor> cursors,
                       std::uint64_t doc_id, std::uint32_t found);
  // A cursor at the start of each list, into `out`.
  void cursors(std::vector<quarnel_index::skip_entries::SkipCursor>& out) const;

 private:
  std::vector<std::uint32_t> keys_;                             // the query's word keys, text order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed_;  // (word key, its place)
  std::vector<std::uint32_t> firsts_;                           // each distinct key's first place
  QueryRuns runs_;
  std::vector<List> lists_;
  std::vector<std::uint32_t> by_length_;  // lists_ indexes, shortest list first
  std::vector<Hit> hits_;                 // ascending doc_id

  // at_least()'s scratch: the driving lists' merge, the others' lookups,
  // and the documents being asked about.
  DocMerge driving_;
  std::vector<quarnel_index::skip_entries::SkipCursor> probes_;
  std::vector<const quarnel_index::doc_bitmap::DocBitmap*> probe_bits_;
  std::vector<Hit> chunk_;
  std::vector<std::uint64_t> and_;  // the dense lists' bitmaps intersected
  static constexpr std::size_t kProbeChunk = 4096;
  // start_all()'s walk of the rarest word's list, and the size of its next block.
  quarnel_index::posting::EntryIterator stream_at_;
  std::size_t stream_block_ = 0;
  static constexpr std::size_t kFirstBlock = 64;
  // With every list dense: the next word of the rarest list's bitmap to
  // intersect, and how many words the next block takes.
  std::size_t and_at_ = 0;
  std::size_t and_block_ = 0;
  static constexpr std::size_t kMostAndBlock = 64;

  // When one of the first `driving` lists in by_length_ order has a
  // bitmap, sets counts_ to how many of them hold each id from
  // counted_from_ on (padded with zeros to a multiple of eight) and
  // returns true; false otherwise, and when the ids they span are more
  // than kCountedPerEntry for each of their entries, or kMostCounted.
  bool count_driving(std::size_t driving);
  std::vector<std::uint8_t> counts_;
  std::uint64_t counted_from_ = 0;
  // At most this many ids counted, and at most this many per driving entry.
  static constexpr std::uint64_t kMostCounted = std::uint64_t{1} << 25;
  static constexpr std::uint64_t kCountedPerEntry = 4;

  // Sets probes_ and probe_bits_ to the lists after the first `driving`
  // in by_length_ order.
  void set_probes(std::size_t driving);
  // Asks the probes about the documents of chunk_ (each holding `found`
  // of the driving lists), appends those holding at least `need` words to
  // hits_, and empties chunk_.
  void ask_others(std::uint32_t need, std::size_t driving);
  // more() when every list has a bitmap.
  bool more_dense(const quarnel_index::doc_lengths::DocLengths& lengths,
                  std::uint64_t shorter_than);
  // With every list dense: appends to hits_ the documents of words
  // at..at+n-1 of the shortest list's bitmap that every list holds, but
  // for those whose length in `lengths` (when given) is `shorter_than` or
  // more.
  void intersect(std::size_t at, std::size_t n,
                 const quarnel_index::doc_lengths::DocLengths* lengths, std::uint64_t shorter_than);

  // The walk's place in hits_, and its cursors for runs.
  std::size_t at_ = 0;
  std::vector<quarnel_index::skip_entries::SkipCursor> walk_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> held_;  // (position, key) of one document
};

}  // namespace quarnel_core
