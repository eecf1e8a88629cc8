// Query: the ranked hits of a sequence of query codes, computed without
// walking what cannot reach the result.
//
// The results equal those of literal_query() (query_literal.h) field for
// field and in order.  Because every match level has a fixed score, the
// hits form tiers: exact keys (1.0), same sim (0.7), same drawer (0.4), then
// each distinct related score 0.2 * w, descending.  A document's best hit is
// the first hit, in the literal candidate order, of the strongest tier that
// reaches it.  The tiers are gathered from the strongest down, and a weaker
// tier is consulted only while places in top_k are still open.
//
// Within a tier, the lists of that tier are merged by doc_id (a k-way merge
// ordered by (doc_id, place of the list in the literal order)), so the first
// time a document appears is its best hit.  The documents of a tier are
// then ranked by the order among equal scores (query_literal.h): first the
// query words they hold, counted for every document by one merge of the
// query words' lists in the word index, and their longest run, found for
// the documents that are ranked; then, in the exact tier, the query codes
// they match; then their length and id.  Only the places still open are
// sorted.
//
// The exact tier first takes only the documents holding the most query
// words, as many as fill the places open should they all match a code
// exactly: the rarest word's list is walked, and each of its documents
// looked up in the others (one bit where a list keeps a bitmap, doc_bitmap.h;
// else a cursor jumping by skip entries).  Each document is weighed in
// steps, each only while it could still take a place: with the longest run
// its words allow, then with its run, then with its exact codes.  The exact
// lists are merged whole only when the documents holding query words do not
// fill the places.  A query of one frequent word visits the documents
// shortest first instead, and stops as soon as no later one can rank.
//
// The merge needs every list sorted by doc_id with each document once,
// which ArchiveIndex::ids_ascending() and WordIndex::ids_ascending() vouch
// for, and related scores below the drawer tier's, which the router's
// matrix keeps.  When either fails, or the working memory has entries,
// run() hands the query to literal_query(), which accepts any list content.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/query_literal.h"
#include "core/query_result.h"
#include "core/query_words.h"
#include "index/archive_index.h"
#include "index/doc_bitmap.h"
#include "index/doc_lengths.h"
#include "index/posting.h"
#include "index/skip_entries.h"
#include "index/word_index.h"
#include "index/working_memory.h"
#include "router/router.h"
#include "util/interrupt.h"

namespace quarnel_core {

// Holds scratch buffers reused from one run to the next; one Query serves
// one caller at a time.
class Query {
 public:
  // The hits of `codes` (raw query codes in text order), best first, at
  // most top_k of them; `words` are the word codes of the query's words
  // (see literal_query).  Consults the working memory once per code, in
  // order, also when top_k is 0.  Reads everything else only.
  //
  // Asks interrupt_requested() before ranking and now and then while it
  // reduces the codes and words of a long query; told to stop, it returns
  // no hits and interrupted() is true.
  std::vector<QueryResult> run(const quarnel_index::archive_index::ArchiveIndex& index,
                               const quarnel_router::Router& router,
                               quarnel_index::working_memory::WorkingMemory& wm,
                               const DocTexts& texts,
                               const quarnel_index::word_index::WordIndex& word_index,
                               const quarnel_index::doc_lengths::DocLengths& lengths,
                               std::span<const std::uint32_t> codes,
                               std::span<const std::uint32_t> words, std::uint64_t top_k);

  // True when the last run() stopped because it was asked to.
  bool interrupted() const { return interrupted_; }

  static constexpr std::size_t kFewCodes = 4096;

 private:
  // One list being merged.  Its place in cursors_ is its place in the
  // literal order of its tier.
  struct Cursor {
    quarnel_index::posting::EntryIterator at;  // the current entry
    std::uint32_t code_index;                  // query code (or query word) that reached the list
    std::uint32_t weight;                      // distinct query codes it stands for (exact tier)
  };
  // Every 64k steps of a long query, asks interrupt_requested(); true (and
  // interrupted_ set) when told to stop.
  bool asked_to_stop(std::size_t step) {
    if ((step & 0xFFFF) != 0 || interrupted_) return interrupted_;
    return interrupted_ = quarnel::interrupt_requested();
  }

  // A query code reduced to the 20 bits that choose its drawer and key.
  struct Distinct {
    std::uint32_t masked;      // feat << 16 | key
    std::uint32_t code_index;  // first query code with these bits
    std::uint32_t weight;      // distinct raw codes with these bits
  };
  // A document holding query words: how many distinct ones, the longest run.
  struct WordHit {
    std::uint64_t doc_id;
    std::uint32_t found;
    std::uint32_t run;
  };
  // A document of the tier being ranked, with its best hit.
  struct Candidate {
    std::uint64_t doc_id;
    std::uint64_t length;
    std::uint32_t found;
    std::uint32_t run;
    std::uint32_t exact;  // distinct query codes matching exactly
    std::uint32_t code_index;
    std::uint32_t position;  // kPositionUnknown until looked up in exact_cursors_[list]
    std::uint32_t list = 0;
  };
  static constexpr std::uint32_t kPositionUnknown = UINT32_MAX;

  // One related drawer of one query code: the hits of block (g, sim of the
  // code) score `score`.
  struct Related {
    float score;
    std::uint32_t code_index;
    std::uint8_t g;
  };

  void add_list(const quarnel_index::posting::PostingList& list, std::uint32_t code_index,
                std::uint32_t weight);
  void build_heap();
  bool heap_less(std::uint32_t a, std::uint32_t b) const;
  void sift_down(std::size_t i);
  // Moves the least cursor to its next entry; false when it ran out (it
  // leaves the heap).
  bool advance_top();
  const Cursor& top() const { return cursors_[heap_[0]]; }

  // Finds the lists of the query's words (word_lists_, by_length_) and
  // builds the automaton of its runs; word_hits_ is left empty.
  void prepare_words(const quarnel_index::word_index::WordIndex& word_index,
                     std::span<const std::uint32_t> words);
  // Fills word_hits_ with the documents holding at least `need` of the
  // query's distinct words, ascending by id, each with the number it
  // holds; with `need` 1, every document holding one.
  void words_at_least(std::uint32_t need);
  // True when every list of the query's words has a bitmap.
  bool all_dense() const;
  // The entry of a document holding query words, or nullptr; ids asked for
  // must ascend between two calls of rewind_words().
  WordHit* words_of(std::uint64_t doc_id);
  // The document's longest run, found the first time it is asked for; ids
  // asked for must ascend between two calls of rewind_words().
  std::uint32_t run_of(WordHit& w);
  // The longest run of a document holding `found` query words, from
  // `cursors` (one per word list, stepped forward to doc_id).
  std::uint32_t run_in(std::span<quarnel_index::skip_entries::SkipCursor> cursors,
                       std::uint64_t doc_id, std::uint32_t found);
  // A cursor at the start of each word list, into `out`.
  void word_cursors(std::vector<quarnel_index::skip_entries::SkipCursor>& out) const;
  void rewind_words();
  // Adds a document of the current tier to candidates_.
  void add_candidate(const quarnel_index::doc_lengths::DocLengths& lengths, std::uint64_t doc_id,
                     std::uint32_t exact, std::uint32_t code_index, std::uint32_t position);
  // The order among equal scores: true when a ranks before b.
  static bool ranks_before(const Candidate& a, const Candidate& b);
  // Emits the best of candidates_, as many as places are open.
  void rank_candidates(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
                       const DocTexts& texts, std::uint64_t top_k);

  // Sets exact_cursors_ to the lists of the query's distinct keys, in the
  // literal order; returns the distinct query codes they stand for.
  std::uint32_t exact_lists(const quarnel_index::archive_index::ArchiveIndex& index);
  // Looks up the positions that the exact tier left unknown in candidates_.
  void resolve_positions();
  // The exact codes of a document: the distinct query codes it matches,
  // the first of exact_cursors_ holding it and the position there
  // (kPositionUnknown when that list answered by its bitmap).  `stepped`
  // moves the cursors forward to it (ids asked for must then ascend);
  // otherwise fresh cursors look it up.
  struct ExactMatch {
    std::uint32_t count = 0;
    std::uint32_t first = UINT32_MAX;
    std::uint32_t position = kPositionUnknown;
  };
  ExactMatch exact_codes(std::uint64_t doc_id, bool stepped);
  // Adds c to the heap of the best `open` candidates.
  void keep_best(const Candidate& c, std::uint64_t open);
  // The exact tier by documents shortest first, when the query has one
  // word and it is frequent; true when it found the best `open` (in
  // candidates_).
  bool shortest_first(const quarnel_index::archive_index::ArchiveIndex& index,
                      const quarnel_index::doc_lengths::DocLengths& lengths, std::uint64_t open);
  static constexpr std::uint32_t kShortestFirstFrom = 4096;
  static constexpr std::uint64_t kShortestFirstShare = 16;  // the rarest word in one document in 16
  static constexpr std::uint64_t kLookupVisits = 32;

  // Gathers the exact tier into candidates_: the documents holding query
  // words, and only when fewer than `open` of them match, the others.
  void exact_tier(const quarnel_index::archive_index::ArchiveIndex& index,
                  const quarnel_index::doc_lengths::DocLengths& lengths, std::uint64_t open);
  // Merges the lists added since the previous tier as one weaker tier and
  // emits its best documents, as many as places are open.
  void weaker_tier(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
                   const DocTexts& texts, const quarnel_index::doc_lengths::DocLengths& lengths,
                   std::uint64_t top_k);
  void emit(const Candidate& c, std::uint32_t code, std::uint8_t level, float score,
            const DocTexts& texts);

  std::vector<Cursor> cursors_;
  std::vector<std::uint32_t> heap_;
  std::vector<Distinct> distinct_;                // sorted by masked
  std::vector<std::uint32_t> order_;
  static constexpr std::uint32_t kRunUnknown = UINT32_MAX;
  std::vector<WordHit> word_hits_;                // ascending doc_id
  std::vector<std::uint64_t> hit_lengths_;        // the length of each of word_hits_
  // Per distinct query word held anywhere, its list and key.
  struct WordList {
    const quarnel_index::posting::PostingList* list;
    std::uint32_t key;
    std::span<const quarnel_index::skip_entries::SkipEntry> skips;
    const quarnel_index::doc_bitmap::DocBitmap* bits;  // nullptr unless the list is dense
  };
  std::vector<WordList> word_lists_;
  std::vector<quarnel_index::skip_entries::SkipCursor> word_cursors_;  // run_of()'s places
  std::vector<std::uint32_t> by_length_;          // word_lists_ indexes, shortest list first
  std::vector<quarnel_index::skip_entries::SkipCursor> probes_;  // words_at_least()'s lookups
  std::vector<const quarnel_index::doc_bitmap::DocBitmap*> probe_bits_;  // ... of dense lists
  std::vector<WordHit> probe_chunk_;              // words_at_least()'s documents being asked about
  static constexpr std::size_t kProbeChunk = 4096;
  // The exact lists stepped to the documents holding query words, in the
  // literal order.
  struct ExactCursor {
    quarnel_index::skip_entries::SkipCursor at;
    const quarnel_index::doc_bitmap::DocBitmap* bits;  // the list's bitmap, when dense
    std::uint32_t code_index;
    std::uint32_t weight;
  };
  std::vector<ExactCursor> exact_cursors_;
  std::size_t word_at_ = 0;                       // words_of()'s place in word_hits_
  std::vector<std::uint32_t> word_keys_;          // the query's word keys, text order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed_;  // (word key, its place)
  bool interrupted_ = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> held_;  // (position, key) of one document
  QueryRuns runs_;
  std::vector<Candidate> candidates_;
  std::vector<std::uint64_t> taken_;              // ids in out_, sorted
  std::vector<std::uint64_t> tier_ids_;           // ids a weaker tier added, ascending
  std::vector<std::uint64_t> merged_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> raw_;  // (raw code, its index)
  std::vector<Related> related_;
  std::vector<QueryResult> out_;
};

}  // namespace quarnel_core
