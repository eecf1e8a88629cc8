// ExactTier: the documents that match a query key exactly (score 1.0), as
// many of the best as can take the places open.
//
// The documents holding query words rank before all others of the tier,
// and those holding more before those holding fewer.  So the tier first
// takes only the documents holding the most query words, as many as fill
// the places should they all match a key: those holding all n words, else
// at least n - 1, and so on (WordHits::at_least).  Each is weighed in
// steps, each taken only while it could still beat the worst of the best
// kept so far: with the longest run its words allow and every exact key,
// then with its run, read from the words' lists, then with its exact keys,
// read from the drawers' lists, which are longer.  The stopping rule: once
// `open` documents holding at least `need` words match, every document
// left out holds fewer words than each of them, and the tier is done.
// The documents holding all n words are gathered a block at a time while
// they are weighed (WordHits::start_all): once the places hold documents
// that only shorter ones can beat, the later blocks are narrowed by their
// documents' lengths before the other lists are asked about them.
// Only when the documents holding query words do not fill the places are
// the exact lists merged whole (DocMerge) for the others.
//
// A query of one frequent word visits the documents shortest first
// instead, and stops as soon as no later one can rank.
#pragma once

#include <cstdint>
#include <vector>

#include "core/doc_merge.h"
#include "core/query_candidate.h"
#include "core/query_keys.h"
#include "core/query_word_hits.h"
#include "index/archive_index.h"
#include "index/doc_bitmap.h"
#include "index/doc_lengths.h"
#include "index/skip_entries.h"

namespace quarnel_core {

class ExactTier {
 public:
  // Sets `out` to documents of the tier, each with its best hit, among
  // them the best `open` of the tier in the order among equal scores (the
  // caller cuts).  `words` is prepared for the same query; `merge` is
  // scratch.
  void gather(const quarnel_index::archive_index::ArchiveIndex& index,
              const quarnel_index::doc_lengths::DocLengths& lengths, const QueryKeys& keys,
              WordHits& words, DocMerge& merge, std::uint64_t open, std::vector<Candidate>& out);

  // A query of one word held by at least this many documents, and by one
  // document in kShortestFirstShare (as many as a word list with a bitmap
  // holds), is walked shortest document first, for at most
  // kVisitsPerDocument documents visited for each holding the word.
  static constexpr std::uint32_t kShortestFirstFrom = 4096;
  static constexpr std::uint64_t kShortestFirstShare = 96;
  static constexpr std::uint64_t kVisitsPerDocument = 4;

 private:
  // One exact list, stepped to the documents being weighed.
  struct Cursor {
    quarnel_index::skip_entries::SkipCursor at;
    const quarnel_index::doc_bitmap::DocBitmap* bits;  // the list's bitmap, when dense
    std::uint32_t code_index;
    std::uint32_t weight;
  };
  // The exact codes of a document: the distinct query codes it matches,
  // the first list holding it and the position there (kPositionUnknown
  // when that list answered by its bitmap).
  struct Match {
    std::uint32_t count = 0;
    std::uint32_t first = UINT32_MAX;
    std::uint32_t position = kPositionUnknown;
  };

  // Sets cursors_ to the lists of the query's keys, in the order of their
  // first query code (the literal order); returns the distinct query codes
  // they stand for.
  std::uint32_t open_lists(const quarnel_index::archive_index::ArchiveIndex& index,
                           const QueryKeys& keys);
  // `stepped` moves the cursors forward to doc_id (ids asked for must then
  // ascend); otherwise fresh cursors look it up.
  Match match(std::uint64_t doc_id, bool stepped);
  // Looks up the exact codes of c's document (its exact count, first list
  // and position left to be set here) and, when it matches a key, adds it
  // to the heap `out` should it rank; false when it matches none.
  bool keep_if_matched(Candidate c, bool stepped, std::uint64_t open, std::vector<Candidate>& out);
  // Looks up the positions left unknown in `out`.
  void resolve_positions(std::vector<Candidate>& out) const;
  // The walk shortest document first; true when it found the best `open`.
  bool shortest_first(const quarnel_index::archive_index::ArchiveIndex& index,
                      const QueryKeys& keys, const quarnel_index::doc_lengths::DocLengths& lengths,
                      WordHits& words, std::uint64_t open, std::vector<Candidate>& out);
  // The documents of words.hits(), holding at least `need` query words
  // (all of them, gathered as they are weighed, when `streamed`: see
  // WordHits::start_all()); the number of them that match a key, or at
  // least `open` when the best `open` were found without weighing them all.
  std::uint64_t weigh_word_hits(const quarnel_index::doc_lengths::DocLengths& lengths,
                                WordHits& words, std::uint32_t all_exact, std::uint64_t open,
                                bool streamed, std::vector<Candidate>& out);
  // The documents of words.hits() for a query of one word, visited
  // shortest first into the heap `out`, counting into `matched` those that
  // match a key: true when no other can rank, false when it stopped early,
  // leaving visited_ marking the documents visited, and the cursors at the
  // start.  REQUIRES: words.size() == 1, lengths_ holds the hits' lengths.
  bool shortest_hits(WordHits& words, std::uint32_t all_exact, std::uint64_t open,
                     std::vector<Candidate>& out, std::uint64_t& matched);
  // Moves the exact lists' cursors back to their lists' starts.
  void restart_cursors();
  // Adds to `out` (a heap of the best `open`, as keep_best() keeps it) the
  // documents of the exact lists that hold no query word.
  void merge_the_rest(const quarnel_index::archive_index::ArchiveIndex& index,
                      const QueryKeys& keys, const quarnel_index::doc_lengths::DocLengths& lengths,
                      WordHits& words, DocMerge& merge, std::uint64_t open,
                      std::vector<Candidate>& out);

  static constexpr std::uint64_t kLookupVisits = 32;
  // The documents holding a query's one word are visited shortest first
  // when there are at least so many, looked up in at most one in
  // kLookupShare; lengths from kCountedBelow on are sorted apart.
  static constexpr std::size_t kShortestHitsFrom = 1024;
  static constexpr std::size_t kLookupShare = 32;
  static constexpr std::uint64_t kCountedBelow = 512;

  std::vector<std::uint32_t> order_;  // QueryKeys::keys() indexes by first query code
  std::vector<Cursor> cursors_;
  std::vector<std::uint64_t> lengths_;    // the length of each word hit
  std::vector<std::uint32_t> starts_;     // shortest_hits(): where each length starts
  std::vector<std::uint32_t> by_length_;  // hits() indexes, shortest first
  std::vector<std::uint8_t> visited_;     // per hit: visited by shortest_hits()
  std::vector<quarnel_index::skip_entries::SkipCursor> probes_;
};

}  // namespace quarnel_core
