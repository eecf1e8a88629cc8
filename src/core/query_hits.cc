/*
 * Turns each tier into results and remembers which documents they cover. add_tier() cuts the tier
 * to the open places, sorts it, appends it to out_ and merges its ids into the sorted taken_,
 * which taken() searches by bisection. It doesn't call taken() itself, so a caller must leave out
 * documents already held.
 */
#include "core/query_hits.h"

#include <algorithm>
#include <iterator>

#include "core/query_scores.h"

namespace quarnel_core {

bool QueryHits::taken(std::uint64_t doc_id) const {
  return std::binary_search(taken_.begin(), taken_.end(), doc_id);
}

void QueryHits::add_tier(std::vector<Candidate>& tier, std::uint8_t level, float score,
                         std::span<const std::uint32_t> codes, const DocTexts& texts) {
  // Only the places still open are sorted.
  const std::uint64_t open = this->open();
  if (tier.size() > open) {
    // Here open is below tier.size(), so the cast fits even when top_k is UINT64_MAX.
    const auto cut = tier.begin() + static_cast<std::ptrdiff_t>(open);
    std::nth_element(tier.begin(), cut, tier.end(), ranks_before);
    tier.erase(cut, tier.end());
  }
  std::sort(tier.begin(), tier.end(), ranks_before);
  const std::size_t from = out_.size();
  for (const Candidate& c : tier) {
    QueryResult& r = out_.emplace_back();
    r.doc_id = c.doc_id;
    r.hsh = codes[c.code_index];
    r.position = c.position;
    r.score = score;
    r.match_level = level;
    r.words_found = c.found;
    if (level >= kSimLevel) {
      if (auto t = texts.find(c.doc_id)) r.text = *t;
    }
  }
  tier.clear();
  // taken_ is not updated on this path, so taken() misses the last tier's documents once full()
  // holds.
  if (full()) return;  // no weaker tier follows
  tier_ids_.clear();
  for (std::size_t i = from; i < out_.size(); ++i) tier_ids_.push_back(out_[i].doc_id);
  std::sort(tier_ids_.begin(), tier_ids_.end());
  merged_.clear();
  std::merge(taken_.begin(), taken_.end(), tier_ids_.begin(), tier_ids_.end(),
             std::back_inserter(merged_));
  taken_.swap(merged_);
}

}  // namespace quarnel_core
