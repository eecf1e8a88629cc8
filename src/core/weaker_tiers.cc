/*
 * Fills the places still open in a query's hits from posting lists that match it less than
 * exactly: the same drawer and sim, then the rest of the drawer, then drawers the router relates
 * to it. Each tier runs one cycle: add() puts lists into the shared merge, and rank() drains it
 * into candidates, hands them to the hits and leaves the merge empty for the next tier. The sets
 * of merged blocks and of query features outlive a tier, so that later tiers skip lists already
 * covered.
 */
#include "core/weaker_tiers.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "core/query_scores.h"
#include "hsh/hsh_code.h"

namespace quarnel_core {

using quarnel_hsh::hsh_code::HSHCode;
using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::archive_index::FeatureDrawer;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::posting::PostingList;

void WeakerTiers::rank(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
                       const DocTexts& texts, const DocLengths& lengths, WordHits& words,
                       DocMerge& merge, QueryHits& hits) {
  merge.start();
  words.rewind();
  tier_.clear();
  std::uint64_t last = 0;
  bool any = false;
  while (!merge.empty()) {
    const DocMerge::Cursor& c = merge.top();
    const std::uint64_t doc = c.at->doc_id();
    // `any` lets a first document with id 0 through, since `last` also starts at 0. Comparing with
    // the last id alone is enough because the merge yields equal ids one after another: 3, 3, 8
    // gives two candidates.
    if (!any || doc != last) {
      any = true;
      last = doc;
      if (!hits.taken(doc)) {
        tier_.push_back(words.candidate(lengths, doc, 0, c.code_index, *c.at->positions().begin()));
      }
    }
    // `c` refers to the merge's top, so everything needed from it is read before this step.
    merge.advance_top();
  }
  hits.add_tier(tier_, level, score, codes, texts);
  merge.clear();
}

void WeakerTiers::add(const ArchiveIndex& index, const quarnel_router::Router& router,
                      std::span<const std::uint32_t> codes, const QueryKeys& keys,
                      const DocTexts& texts, const DocLengths& lengths, WordHits& words,
                      DocMerge& merge, QueryHits& hits) {
  if (hits.full()) return;
  // The query's features, and per feature the sims of its codes.
  std::uint16_t features = 0;
  // Tier 0.4 passes over the sims set here, whose blocks tier 0.7 has already gone through.
  std::array<std::bitset<256>, ArchiveIndex::kDrawers> sims{};
  for (std::uint32_t c : codes) {
    const HSHCode code = HSHCode::from_raw(c);
    features |= static_cast<std::uint16_t>(1u << code.feat());
    sims[code.feat()].set(code.sim());
  }

  // Tier 0.7.
  std::bitset<ArchiveIndex::kDrawers * 256> blocks;  // (drawer, sim) blocks already merged
  merge.clear();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const HSHCode code = HSHCode::from_raw(codes[i]);
    // One number per drawer and sim: feature 2 with sim 0x10 is 2 * 256 + 16 = 528. Codes that
    // differ only in their low byte share a block, and its lists stay tied to the first such code.
    const std::size_t block = std::size_t{code.feat()} * 256 + code.sim();
    if (blocks.test(block)) continue;
    blocks.set(block);
    index.drawer(code.feat())
        ->for_each_in_sim(code.sim(), [&](std::uint16_t key, const PostingList& list) {
          if (!keys.has(code.feat(), key)) merge.add(list, static_cast<std::uint32_t>(i), 0);
        });
  }
  rank(kSimLevel, kSimScore, codes, texts, lengths, words, merge, hits);
  if (hits.full()) return;

  // Tier 0.4.
  std::uint16_t drawers_done = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint8_t f = HSHCode::from_raw(codes[i]).feat();
    // A drawer is walked once, on behalf of the first query code with its feature.
    if (drawers_done & (1u << f)) continue;
    drawers_done |= static_cast<std::uint16_t>(1u << f);
    const FeatureDrawer& drawer = *index.drawer(f);
    for (unsigned s = 0; s < 256; ++s) {
      if (sims[f].test(s)) continue;
      drawer.for_each_in_sim(static_cast<std::uint8_t>(s),
                             [&](std::uint16_t, const PostingList& list) {
                               merge.add(list, static_cast<std::uint32_t>(i), 0);
                             });
    }
  }
  rank(kFeatLevel, kFeatScore, codes, texts, lengths, words, merge, hits);
  if (hits.full()) return;

  // Related tiers.
  related_.clear();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const HSHCode code = HSHCode::from_raw(codes[i]);
    for (std::uint8_t g = 0; g < ArchiveIndex::kDrawers; ++g) {
      const float w = router.affinity(code.feat(), g);
      if (g == code.feat() || !related(w) || (features & (1u << g))) continue;
      related_.push_back({related_score(w), static_cast<std::uint32_t>(i), g});
    }
  }
  // Stability keeps equal scores in the order they were pushed, by code and then by drawer.
  std::stable_sort(related_.begin(), related_.end(),
                   [](const Related& a, const Related& b) { return a.score > b.score; });
  // Only the inner loop advances `t`, over one stretch of equal scores: 0.16, 0.16, 0.1 makes two
  // tiers. Whether the hits are full is asked between tiers, so a tier is merged whole.
  for (std::size_t t = 0; t < related_.size() && !hits.full();) {
    const float score = related_[t].score;
    for (; t < related_.size() && related_[t].score == score; ++t) {
      const Related& r = related_[t];
      const std::uint8_t s = HSHCode::from_raw(codes[r.code_index]).sim();
      const std::size_t block = std::size_t{r.g} * 256 + s;
      // Two codes with the same sim can reach the same drawer; the stronger relation, sorted
      // first, claims the block.
      if (blocks.test(block)) continue;
      blocks.set(block);
      index.drawer(r.g)->for_each_in_sim(
          s, [&](std::uint16_t, const PostingList& list) { merge.add(list, r.code_index, 0); });
    }
    rank(kRelatedLevel, score, codes, texts, lengths, words, merge, hits);
  }
}

}  // namespace quarnel_core
