// WeakerTiers: the hits below the exact tier, strongest tier first, while
// places are open:
//   0.7  the lists of the sim block of each query code's drawer, first code
//        first, but for the query's own keys (the exact tier had them);
//   0.4  every other list of each query code's drawer;
//   0.2 * w, one tier per distinct related score, strongest first: the sim
//        block of each query code in each related drawer g (affinity w),
//        by code, then drawer; the query's own drawers and the blocks a
//        stronger tier merged are left out.
// Each tier's lists are merged by doc_id in that order (DocMerge), so the
// first time a document appears is its best hit in the tier; a document an
// earlier tier holds is passed over.  The tiers come in order of score
// because the router's fixed matrix keeps related scores below 0.4.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/doc_merge.h"
#include "core/query_candidate.h"
#include "core/query_hits.h"
#include "core/query_keys.h"
#include "core/query_literal.h"
#include "core/query_word_hits.h"
#include "index/archive_index.h"
#include "index/doc_lengths.h"
#include "router/router.h"

namespace quarnel_core {

class WeakerTiers {
 public:
  // Adds the weaker tiers' hits of the query `codes` (reduced to `keys`)
  // to `hits` until it is full.  `words` holds every document holding a
  // query word (at_least(1)); `merge` is scratch.
  void add(const quarnel_index::archive_index::ArchiveIndex& index,
           const quarnel_router::Router& router, std::span<const std::uint32_t> codes,
           const QueryKeys& keys, const DocTexts& texts,
           const quarnel_index::doc_lengths::DocLengths& lengths, WordHits& words, DocMerge& merge,
           QueryHits& hits);

 private:
  // Merges the lists in `merge` as one tier and adds its best to `hits`.
  void rank(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
            const DocTexts& texts, const quarnel_index::doc_lengths::DocLengths& lengths,
            WordHits& words, DocMerge& merge, QueryHits& hits);

  // One related drawer of one query code: the hits of block (g, sim of the
  // code) score `score`.
  struct Related {
    float score;
    std::uint32_t code_index;
    std::uint8_t g;
  };
  std::vector<Related> related_;
  std::vector<Candidate> tier_;
};

}  // namespace quarnel_core
