// QueryHits: the results of one query as its tiers add them, strongest
// tier first, and the documents they already hold, which no weaker tier
// may add again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/query_candidate.h"
#include "core/query_literal.h"
#include "core/query_result.h"

namespace quarnel_core {

class QueryHits {
 public:
  // Starts a query that returns at most top_k hits.
  void start(std::uint64_t top_k) {
    out_.clear();
    taken_.clear();
    top_k_ = top_k;
  }
  bool full() const { return out_.size() >= top_k_; }
  std::uint64_t open() const { return top_k_ - out_.size(); }
  // True when an earlier tier holds the document.
  bool taken(std::uint64_t doc_id) const;

  // Adds the best of `tier` (the documents of one score, each with its
  // best hit, in any order), as many as places are open, in the order
  // among equal scores; `tier` is left empty.  `codes` are the query's raw
  // codes; a hit at level 3 or above carries the document's text.
  void add_tier(std::vector<Candidate>& tier, std::uint8_t level, float score,
                std::span<const std::uint32_t> codes, const DocTexts& texts);

  std::vector<QueryResult> take() { return std::move(out_); }

 private:
  std::vector<QueryResult> out_;
  std::uint64_t top_k_ = 0;
  std::vector<std::uint64_t> taken_;     // ids in out_, sorted
  std::vector<std::uint64_t> tier_ids_;  // ids the last tier added, sorted
  std::vector<std::uint64_t> merged_;
};

}  // namespace quarnel_core
