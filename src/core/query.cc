/*
 * Answers one query by either of two routes. The tiered route collects exact matches and then
 * weaker ones into hits_; it runs only when working memory is empty, both indexes hold ascending
 * ids and related_below() is true. Otherwise literal_query does the work. Stops are recorded in
 * stop_, since an empty result can also mean no codes or a zero top_k.
 */
#include "core/query.h"

#include "core/query_scores.h"
#include "hsh/hsh_code.h"

namespace quarnel_core {

using quarnel_hsh::hsh_code::HSHCode;
using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::word_index::WordIndex;

// True when no related pair of different features, starting from a feature of the query, scores
// kFeatScore or more. It also returns true when stopped, so check stop_ before using the answer.
bool Query::related_below(const quarnel_router::Router& router,
                          std::span<const std::uint32_t> codes) {
  std::uint32_t query_feats = 0;  // one bit per feature of the query's codes
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (stop_.at(i)) return true;
    // Features 3 and 5 give 8 | 32 = 40; repeated features set the same bit, so each router row is
    // scanned once.
    query_feats |= 1u << HSHCode::from_raw(codes[i]).feat();
  }
  for (std::uint8_t f = 0; f < ArchiveIndex::kDrawers; ++f) {
    if ((query_feats >> f & 1u) == 0) continue;
    for (std::uint8_t g = 0; g < ArchiveIndex::kDrawers; ++g) {
      const float w = router.affinity(f, g);
      // The negated comparison makes a NaN score count as not below, which selects literal_query.
      if (g != f && related(w) && !(related_score(w) < kFeatScore)) return false;
    }
  }
  return true;
}

std::vector<QueryResult> Query::run(const ArchiveIndex& index, const quarnel_router::Router& router,
                                    quarnel_index::working_memory::WorkingMemory& wm,
                                    const DocTexts& texts, const WordIndex& word_index,
                                    const DocLengths& lengths, std::span<const std::uint32_t> codes,
                                    std::span<const std::uint32_t> words, std::uint64_t top_k) {
  stop_.reset();
  const bool in_order = related_below(router, codes);
  if (stop_.stopped()) return {};
  if (wm.len() != 0 || !index.ids_ascending() || !word_index.ids_ascending() || !in_order) {
    bool stopped = false;
    auto out =
        literal_query(index, router, wm, texts, word_index, lengths, codes, words, top_k, &stopped);
    // literal_query reports a stop through its own flag; copying it lets both routes report
    // through stop_.
    if (stopped) stop_.set();
    return out;
  }
  // An empty working memory finds nothing and counts nothing, but the
  // query consults it all the same.
  for (std::uint32_t c : codes) wm.lookup(c);
  if (codes.empty() || top_k == 0 || stop_.at(0)) return {};

  hits_.start(top_k);
  if (!keys_.reduce(codes, stop_)) return {};
  words_.prepare(word_index, words, stop_);
  if (stop_.stopped() || stop_.at(0)) return {};

  exact_.gather(index, lengths, keys_, words_, merge_, top_k, tier_);
  hits_.add_tier(tier_, kExactLevel, kExactScore, codes, texts);
  // Runs after the exact tier is added, so hits_ already holds those matches.
  weaker_.add(index, router, codes, keys_, texts, lengths, words_, merge_, hits_);
  return hits_.take();
}

}  // namespace quarnel_core
