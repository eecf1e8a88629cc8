#include "core/query.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <iterator>
#include <utility>

#include "core/query_scores.h"
#include "hsh/hsh_code.h"

namespace quarnel_core {

using quarnel_hsh::hsh_code::HSHCode;
using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::archive_index::FeatureDrawer;
using quarnel_index::posting::PostingEntry;
using quarnel_index::posting::PostingList;

namespace {

constexpr std::uint32_t kCodeBits = 0xFFFFF;  // feat, sim and abs

std::uint32_t first_position(const PostingEntry& e) { return *e.positions().begin(); }

}  // namespace

// ---- the merge ---------------------------------------------------------------

void Query::add_list(const PostingList& list, std::uint32_t code_index, std::uint32_t weight) {
  const auto entries = list.entries();
  if (entries.begin() == entries.end()) return;
  cursors_.push_back({entries.begin(), code_index, weight});
}

bool Query::heap_less(std::uint32_t a, std::uint32_t b) const {
  const std::uint64_t da = cursors_[a].at->doc_id();
  const std::uint64_t db = cursors_[b].at->doc_id();
  return da != db ? da < db : a < b;
}

void Query::sift_down(std::size_t i) {
  const std::size_t n = heap_.size();
  const std::uint32_t moving = heap_[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_less(heap_[child + 1], heap_[child])) ++child;
    if (!heap_less(heap_[child], moving)) break;
    heap_[i] = heap_[child];
    i = child;
  }
  heap_[i] = moving;
}

void Query::build_heap() {
  heap_.resize(cursors_.size());
  for (std::size_t i = 0; i < heap_.size(); ++i) heap_[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
}

bool Query::advance_top() {
  Cursor& c = cursors_[heap_[0]];
  ++c.at;
  if (c.at == quarnel_index::posting::EntryIterator()) {
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) sift_down(0);
    return false;
  }
  sift_down(0);
  return true;
}

// ---- results -----------------------------------------------------------------

void Query::emit(std::uint64_t doc_id, std::uint32_t code, std::uint32_t position,
                 std::uint8_t level, float score, const DocTexts& texts) {
  QueryResult& r = out_.emplace_back();
  r.doc_id = doc_id;
  r.hsh = code;
  r.position = position;
  r.score = score;
  r.match_level = level;
  if (level >= kSimLevel) {
    if (auto t = texts.find(doc_id); t != texts.end()) r.text = t->second;
  }
}

// ---- the tiers -----------------------------------------------------------------

void Query::exact_tier(const ArchiveIndex& index, std::uint64_t top_k) {
  cursors_.clear();
  lengths_.clear();
  std::uint32_t total_weight = 0;
  // Lists in the order of their first query code: that code is the
  // document's first exact hit in the literal order.
  order_.clear();
  for (std::uint32_t i = 0; i < distinct_.size(); ++i) order_.push_back(i);
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return distinct_[a].code_index < distinct_[b].code_index;
  });
  for (std::uint32_t i : order_) {
    const Distinct& d = distinct_[i];
    const FeatureDrawer& drawer = *index.drawer(static_cast<std::uint8_t>(d.masked >> 16));
    if (const PostingList* list = drawer.get(static_cast<std::uint16_t>(d.masked))) {
      const std::size_t before = cursors_.size();
      add_list(*list, d.code_index, d.weight);
      if (cursors_.size() == before) continue;
      lengths_.push_back(list->doc_freq());
      total_weight += d.weight;
    }
  }
  const std::uint32_t n = static_cast<std::uint32_t>(cursors_.size());

  if (by_count_.size() < total_weight + 1) by_count_.resize(total_weight + 1);
  for (auto& b : by_count_) b.clear();
  count_totals_.assign(total_weight + 1, 0);

  // A document enters the first top_k only if fewer than top_k documents
  // seen so far match at least as many codes (those rank before it, and
  // later ones only add to them).  `need` is the least count that still
  // enters; it only grows.  A document of a count below `need` is dropped
  // unrecorded, so the totals are exact from `need` up.
  std::uint32_t need = 1;
  std::uint64_t at_least_need = 0;  // documents recorded with a count >= need
  std::uint32_t alive = total_weight;

  // The longest lists whose weights sum to less than `need` cannot bring a
  // document to `need` on their own: documents are drawn from the other,
  // essential lists through the heap, and these are only stepped forward
  // to each drawn document.
  by_length_.clear();
  for (std::uint32_t i = 0; i < n; ++i) by_length_.push_back(i);
  std::sort(by_length_.begin(), by_length_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return lengths_[a] != lengths_[b] ? lengths_[a] > lengths_[b] : a < b;
  });
  state_.assign(n, kEssential);
  stepped_.clear();
  auto partition = [&] {
    stepped_.clear();
    std::uint32_t sum = 0;
    for (std::uint32_t i : by_length_) {
      if (state_[i] == kExhausted) continue;
      if (sum + cursors_[i].weight < need) {
        sum += cursors_[i].weight;
        state_[i] = kStepped;
        stepped_.push_back(i);
      } else {
        state_[i] = kEssential;
      }
    }
    heap_.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      if (state_[i] == kEssential) heap_.push_back(i);
    }
    for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
  };
  partition();

  while (!heap_.empty() && need <= alive) {
    const std::uint64_t doc = top().at->doc_id();
    std::uint32_t count = 0;
    std::uint32_t first = UINT32_MAX;  // the least cursor holding doc: the first exact hit
    std::uint32_t position = 0;
    do {
      const std::uint32_t i = heap_[0];
      count += cursors_[i].weight;
      if (i < first) {
        first = i;
        position = first_position(*cursors_[i].at);
      }
      if (!advance_top()) {
        alive -= cursors_[i].weight;
        state_[i] = kExhausted;
      }
    } while (!heap_.empty() && top().at->doc_id() == doc);
    for (std::uint32_t i : stepped_) {
      if (state_[i] == kExhausted) continue;
      Cursor& c = cursors_[i];
      while (c.at != quarnel_index::posting::EntryIterator() && c.at->doc_id() < doc) ++c.at;
      if (c.at == quarnel_index::posting::EntryIterator()) {
        alive -= c.weight;
        state_[i] = kExhausted;
        continue;
      }
      if (c.at->doc_id() != doc) continue;
      count += c.weight;
      if (i < first) {
        first = i;
        position = first_position(*c.at);
      }
    }

    if (count < need) continue;
    ++count_totals_[count];
    ++at_least_need;
    if (by_count_[count].size() < top_k) {
      by_count_[count].push_back({doc, cursors_[first].code_index, position});
    }
    if (at_least_need >= top_k) {
      while (at_least_need >= top_k) {
        at_least_need -= count_totals_[need];
        ++need;
      }
      if (need <= alive) partition();
    }
  }
}

void Query::weaker_tier(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
                        const DocTexts& texts, std::uint64_t top_k) {
  build_heap();
  tier_ids_.clear();
  std::uint64_t last = 0;
  bool any = false;
  while (!heap_.empty() && out_.size() < top_k) {
    const Cursor& c = top();
    const std::uint64_t doc = c.at->doc_id();
    if (!any || doc != last) {
      any = true;
      last = doc;
      if (!std::binary_search(taken_.begin(), taken_.end(), doc)) {
        emit(doc, codes[c.code_index], first_position(*c.at), level, score, texts);
        tier_ids_.push_back(doc);
      }
    }
    advance_top();
  }
  merged_.clear();
  std::merge(taken_.begin(), taken_.end(), tier_ids_.begin(), tier_ids_.end(),
             std::back_inserter(merged_));
  taken_.swap(merged_);
  cursors_.clear();
}

std::vector<QueryResult> Query::run(const ArchiveIndex& index, const quarnel_router::Router& router,
                                    quarnel_index::working_memory::WorkingMemory& wm,
                                    const DocTexts& texts, std::span<const std::uint32_t> codes,
                                    std::uint64_t top_k) {
  // Related scores must stay below the drawer tier for the tiers to be
  // ordered as they are gathered; the fixed matrix keeps them below 0.2.
  bool related_below = true;
  for (std::uint32_t c : codes) {
    const std::uint8_t f = HSHCode::from_raw(c).feat();
    for (std::uint8_t g = 0; g < ArchiveIndex::kDrawers; ++g) {
      const float w = router.affinity(f, g);
      if (g != f && related(w) && !(related_score(w) < kFeatScore)) related_below = false;
    }
  }
  if (wm.len() != 0 || !index.ids_ascending() || !related_below) {
    return literal_query(index, router, wm, texts, codes, top_k);
  }
  // An empty working memory finds nothing and counts nothing, but the
  // query consults it all the same.
  for (std::uint32_t c : codes) wm.lookup(c);
  if (codes.empty() || top_k == 0) return {};

  out_.clear();
  taken_.clear();

  // Distinct drawer keys of the query, each with its first query code and
  // the number of distinct raw codes behind it.
  distinct_.clear();
  raw_.clear();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    raw_.emplace_back(codes[i], static_cast<std::uint32_t>(i));
  }
  std::sort(raw_.begin(), raw_.end(), [](const auto& a, const auto& b) {
    const std::uint32_t ma = a.first & kCodeBits, mb = b.first & kCodeBits;
    return ma != mb ? ma < mb : a < b;
  });
  for (std::size_t i = 0; i < raw_.size(); ++i) {
    const std::uint32_t m = raw_[i].first & kCodeBits;
    if (distinct_.empty() || distinct_.back().masked != m) {
      distinct_.push_back({m, raw_[i].second, 1});
    } else if (raw_[i].first != raw_[i - 1].first) {
      ++distinct_.back().weight;
      distinct_.back().code_index = std::min(distinct_.back().code_index, raw_[i].second);
    }
  }

  // Tier 1.0: by count descending, then doc_id ascending.
  exact_tier(index, top_k);
  for (std::size_t count = by_count_.size(); count-- > 1 && out_.size() < top_k;) {
    for (const ExactHit& h : by_count_[count]) {
      if (out_.size() == top_k) break;
      emit(h.doc_id, codes[h.code_index], h.position, kExactLevel, kExactScore, texts);
    }
  }
  if (out_.size() == top_k) return std::move(out_);
  for (const QueryResult& r : out_) taken_.push_back(r.doc_id);
  std::sort(taken_.begin(), taken_.end());

  // The query's features, and per feature the sims of its codes.
  std::uint16_t features = 0;
  std::array<std::bitset<256>, ArchiveIndex::kDrawers> sims{};
  for (std::uint32_t c : codes) {
    const HSHCode code = HSHCode::from_raw(c);
    features |= static_cast<std::uint16_t>(1u << code.feat());
    sims[code.feat()].set(code.sim());
  }
  auto is_exact_key = [&](std::uint8_t f, std::uint16_t key) {
    const std::uint32_t m = std::uint32_t{f} << 16 | key;
    auto it = std::lower_bound(distinct_.begin(), distinct_.end(), m,
                               [](const Distinct& d, std::uint32_t v) { return d.masked < v; });
    return it != distinct_.end() && it->masked == m;
  };

  // Tier 0.7: the sim block of each code's drawer, first code first; the
  // exact keys among them are exhausted.
  std::bitset<ArchiveIndex::kDrawers * 256> blocks;  // (drawer, sim) blocks already merged
  cursors_.clear();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const HSHCode code = HSHCode::from_raw(codes[i]);
    const std::size_t block = std::size_t{code.feat()} * 256 + code.sim();
    if (blocks.test(block)) continue;
    blocks.set(block);
    index.drawer(code.feat())->for_each_in_sim(code.sim(), [&](std::uint16_t key, const PostingList& list) {
      if (!is_exact_key(code.feat(), key)) add_list(list, static_cast<std::uint32_t>(i), 0);
    });
  }
  weaker_tier(kSimLevel, kSimScore, codes, texts, top_k);
  if (out_.size() == top_k) return std::move(out_);

  // Tier 0.4: each code's whole drawer, first code first; the sim blocks of
  // the query are exhausted.
  std::uint16_t drawers_done = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint8_t f = HSHCode::from_raw(codes[i]).feat();
    if (drawers_done & (1u << f)) continue;
    drawers_done |= static_cast<std::uint16_t>(1u << f);
    const FeatureDrawer& drawer = *index.drawer(f);
    for (unsigned s = 0; s < 256; ++s) {
      if (sims[f].test(s)) continue;
      drawer.for_each_in_sim(static_cast<std::uint8_t>(s), [&](std::uint16_t, const PostingList& list) {
        add_list(list, static_cast<std::uint32_t>(i), 0);
      });
    }
  }
  weaker_tier(kFeatLevel, kFeatScore, codes, texts, top_k);
  if (out_.size() == top_k) return std::move(out_);

  // Related tiers, one per distinct score, strongest first; within one, by
  // code, then drawer.  The query's own drawers are exhausted, and so is
  // every block a stronger related tier merged.
  std::vector<Related>& related_drawers = related_;
  related_drawers.clear();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const HSHCode code = HSHCode::from_raw(codes[i]);
    for (std::uint8_t g = 0; g < ArchiveIndex::kDrawers; ++g) {
      const float w = router.affinity(code.feat(), g);
      if (g == code.feat() || !related(w) || (features & (1u << g))) continue;
      related_drawers.push_back({related_score(w), static_cast<std::uint32_t>(i), g});
    }
  }
  std::stable_sort(related_drawers.begin(), related_drawers.end(),
                   [](const Related& a, const Related& b) { return a.score > b.score; });
  for (std::size_t t = 0; t < related_drawers.size() && out_.size() < top_k;) {
    const float score = related_drawers[t].score;
    for (; t < related_drawers.size() && related_drawers[t].score == score; ++t) {
      const Related& r = related_drawers[t];
      const std::uint8_t s = HSHCode::from_raw(codes[r.code_index]).sim();
      const std::size_t block = std::size_t{r.g} * 256 + s;
      if (blocks.test(block)) continue;
      blocks.set(block);
      index.drawer(r.g)->for_each_in_sim(s, [&](std::uint16_t, const PostingList& list) {
        add_list(list, r.code_index, 0);
      });
    }
    weaker_tier(kRelatedLevel, score, codes, texts, top_k);
  }
  return std::move(out_);
}

}  // namespace quarnel_core
