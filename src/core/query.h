// Query: the ranked hits of a sequence of query codes, computed without
// walking what cannot reach the result.
//
// The results equal those of literal_query() (query_literal.h) field for
// field and in order.  Because every match level has a fixed score, the
// hits form tiers: exact keys (1.0), same sim (0.7), same drawer (0.4), then
// each distinct related score 0.2 * w, descending.  A document's best hit is
// the first hit, in the literal candidate order, of the strongest tier that
// reaches it.  The tiers are gathered from the strongest down, and a weaker
// tier is consulted only while places in top_k are still open; within a
// tier, documents rank in the order among equal scores (query_candidate.h).
//
// The pieces, each in a file of its own:
//   QueryKeys    the query codes reduced to distinct drawer keys;
//   WordHits     the query's words in the word index: the documents holding
//                the most of them, and their runs;
//   ExactTier    the exact tier and its stopping rule;
//   WeakerTiers  the tiers below it;
//   DocMerge     the k-way merge of lists by doc_id that the tiers share;
//   QueryHits    the results as the tiers add them.
//
// The merge needs every list sorted by doc_id with each document once,
// which ArchiveIndex::ids_ascending() and WordIndex::ids_ascending() vouch
// for, and related scores below the drawer tier's, which the router's
// matrix keeps.  When either fails, or the working memory has entries,
// run() hands the query to literal_query(), which accepts any list content.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/doc_merge.h"
#include "core/exact_tier.h"
#include "core/query_candidate.h"
#include "core/query_hits.h"
#include "core/query_keys.h"
#include "core/query_literal.h"
#include "core/query_result.h"
#include "core/query_stop.h"
#include "core/query_word_hits.h"
#include "core/weaker_tiers.h"
#include "index/archive_index.h"
#include "index/doc_lengths.h"
#include "index/word_index.h"
#include "index/working_memory.h"
#include "router/router.h"

namespace quarnel_core {

// Holds scratch space reused from one run to the next; one Query serves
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
  bool interrupted() const { return stop_.stopped(); }

 private:
  // True when every related score lies below the drawer tier's for the
  // features of `codes`, so that the tiers can be gathered in order.
  bool related_below(const quarnel_router::Router& router, std::span<const std::uint32_t> codes);

  QueryStop stop_;
  QueryKeys keys_;
  WordHits words_;
  DocMerge merge_;
  ExactTier exact_;
  WeakerTiers weaker_;
  QueryHits hits_;
  std::vector<Candidate> tier_;
};

}  // namespace quarnel_core
