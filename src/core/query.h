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
// time a document appears is its best hit and the smallest ids come first.
// The exact tier's order also counts the distinct query codes matching each
// document, so it is walked until no later document can enter top_k: one
// enters only while fewer than top_k documents seen match at least as many
// codes.  The longest lists, whose codes together cannot lift a document to
// that count, are only stepped forward to the documents the other lists
// bring.  Once a tier has been exhausted, every list it merged holds only
// documents already taken, and weaker tiers skip those lists whole.
//
// The merge needs every list sorted by doc_id with each document once,
// which ArchiveIndex::ids_ascending() vouches for, and related scores below
// the drawer tier's, which the router's matrix keeps.  When either fails,
// or the working memory has entries, run() hands the query to
// literal_query(), which accepts any list content.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/query_literal.h"
#include "core/query_result.h"
#include "index/archive_index.h"
#include "index/posting.h"
#include "index/working_memory.h"
#include "router/router.h"

namespace quarnel_core {

// Holds scratch buffers reused from one run to the next; one Query serves
// one caller at a time.
class Query {
 public:
  // The hits of `codes` (raw query codes in text order), best first, at
  // most top_k of them.  Consults the working memory once per code, in
  // order, also when top_k is 0.  Reads `index` and `texts` only.
  std::vector<QueryResult> run(const quarnel_index::archive_index::ArchiveIndex& index,
                               const quarnel_router::Router& router,
                               quarnel_index::working_memory::WorkingMemory& wm,
                               const DocTexts& texts, std::span<const std::uint32_t> codes,
                               std::uint64_t top_k);

 private:
  // One list being merged.  Its place in cursors_ is its place in the
  // literal order of its tier.
  struct Cursor {
    quarnel_index::posting::EntryIterator at;  // the current entry
    std::uint32_t code_index;                  // query code that reached the list
    std::uint32_t weight;                      // distinct query codes it stands for (exact tier)
  };
  // A document of the exact tier: its first query code and position.
  struct ExactHit {
    std::uint64_t doc_id;
    std::uint32_t code_index;
    std::uint32_t position;
  };
  // A query code reduced to the 20 bits that choose its drawer and key.
  struct Distinct {
    std::uint32_t masked;      // feat << 16 | key
    std::uint32_t code_index;  // first query code with these bits
    std::uint32_t weight;      // distinct raw codes with these bits
  };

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

  // Gathers the exact tier into by_count_: per count of matching codes,
  // the first top_k documents with that count, ascending.
  void exact_tier(const quarnel_index::archive_index::ArchiveIndex& index, std::uint64_t top_k);
  // Merges the lists added since the previous tier as one weaker tier,
  // appending its new documents to out_ until top_k is reached.
  void weaker_tier(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
                   const DocTexts& texts, std::uint64_t top_k);
  void emit(std::uint64_t doc_id, std::uint32_t code, std::uint32_t position, std::uint8_t level,
            float score, const DocTexts& texts);

  std::vector<Cursor> cursors_;
  std::vector<std::uint32_t> heap_;
  std::vector<Distinct> distinct_;                // sorted by masked
  // Exact tier: distinct_ in query order; per cursor its list's doc_freq
  // and state; cursors by descending length; those stepped, not merged.
  enum : std::uint8_t { kEssential, kStepped, kExhausted };
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::uint32_t> by_length_;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint32_t> stepped_;
  std::vector<std::vector<ExactHit>> by_count_;   // exact tier: first top_k per count
  std::vector<std::uint64_t> count_totals_;       // exact tier: documents per count
  std::vector<std::uint64_t> taken_;              // ids in out_, sorted
  std::vector<std::uint64_t> tier_ids_;           // ids a weaker tier added, ascending
  std::vector<std::uint64_t> merged_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> raw_;  // (raw code, its index)
  std::vector<Related> related_;
  std::vector<QueryResult> out_;
};

}  // namespace quarnel_core
