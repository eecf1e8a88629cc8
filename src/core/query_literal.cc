#include "core/query_literal.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "core/query_scores.h"
#include "hsh/hsh_code.h"

namespace quarnel_core {

using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::archive_index::FeatureDrawer;
using quarnel_index::posting::PostingList;
using quarnel_index::working_memory::WorkingEntry;
using quarnel_hsh::hsh_code::HSHCode;

namespace {

struct Best {
  QueryResult hit;                 // text left empty until the cut
  const WorkingEntry* wm_entry = nullptr;  // the entry behind a working-memory hit
  std::uint32_t exact_codes = 0;   // distinct query codes matching exactly
  std::size_t last_counted = SIZE_MAX;  // last distinct code counted in exact_codes
};

class Collector {
 public:
  explicit Collector(std::unordered_map<std::uint64_t, Best>& best) : best_(best) {}

  // Offers one candidate; `distinct` is the index of the first occurrence of
  // the candidate's query code, or SIZE_MAX when the code occurred before.
  void offer(std::uint64_t doc, std::uint32_t position, float score, std::uint8_t level,
             std::uint32_t hsh, const WorkingEntry* entry, std::size_t distinct) {
    auto [it, fresh] = best_.try_emplace(doc);
    Best& b = it->second;
    if (fresh || score > b.hit.score) {
      b.hit.doc_id = doc;
      b.hit.position = position;
      b.hit.score = score;
      b.hit.match_level = level;
      b.hit.hsh = hsh;
      b.wm_entry = entry;
    }
    if (level == kExactLevel && distinct != SIZE_MAX && b.last_counted != distinct) {
      b.last_counted = distinct;
      ++b.exact_codes;
    }
  }

  void offer_list(const PostingList& list, float score, std::uint8_t level, std::uint32_t hsh,
                  std::size_t distinct) {
    for (const auto& e : list.entries()) {
      for (std::uint32_t p : e.positions()) offer(e.doc_id(), p, score, level, hsh, nullptr, distinct);
    }
  }

 private:
  std::unordered_map<std::uint64_t, Best>& best_;
};

}  // namespace

std::vector<QueryResult> literal_query(const ArchiveIndex& index,
                                       const quarnel_router::Router& router,
                                       quarnel_index::working_memory::WorkingMemory& wm,
                                       const DocTexts& texts,
                                       std::span<const std::uint32_t> codes, std::uint64_t top_k) {
  std::unordered_map<std::uint64_t, Best> best;
  Collector collect(best);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint32_t c = codes[i];
    const std::size_t distinct =
        std::find(codes.begin(), codes.begin() + i, c) == codes.begin() + i ? i : SIZE_MAX;
    if (const WorkingEntry* entry = wm.lookup(c)) {
      collect.offer(entry->doc_id, 0, kExactScore, kExactLevel, c, entry, distinct);
    }
    const HSHCode code = HSHCode::from_raw(c);
    const std::uint8_t f = code.feat();
    const std::uint8_t s = code.sim();
    const FeatureDrawer& own = *index.drawer(f);
    if (const PostingList* list = own.get(code.sim_abs())) {
      collect.offer_list(*list, kExactScore, kExactLevel, c, distinct);
    }
    own.for_each_in_sim(s, [&](std::uint16_t, const PostingList& list) {
      collect.offer_list(list, kSimScore, kSimLevel, c, SIZE_MAX);
    });
    for (FeatureDrawer::Item item : own.iter()) {
      collect.offer_list(item.list, kFeatScore, kFeatLevel, c, SIZE_MAX);
    }
    for (std::uint8_t g = 0; g < ArchiveIndex::kDrawers; ++g) {
      const float w = router.affinity(f, g);
      if (g == f || !related(w)) continue;
      const float score = related_score(w);
      index.drawer(g)->for_each_in_sim(s, [&](std::uint16_t, const PostingList& list) {
        collect.offer_list(list, score, kRelatedLevel, c, SIZE_MAX);
      });
    }
  }

  std::vector<const Best*> order;
  order.reserve(best.size());
  for (const auto& [doc, b] : best) order.push_back(&b);
  std::sort(order.begin(), order.end(), [](const Best* a, const Best* b) {
    if (a->hit.score != b->hit.score) return a->hit.score > b->hit.score;
    if (a->exact_codes != b->exact_codes) return a->exact_codes > b->exact_codes;
    return a->hit.doc_id < b->hit.doc_id;
  });
  if (order.size() > top_k) order.resize(static_cast<std::size_t>(top_k));

  std::vector<QueryResult> out;
  out.reserve(order.size());
  for (const Best* b : order) {
    QueryResult r = b->hit;
    if (b->wm_entry != nullptr) {
      r.text = b->wm_entry->text;
    } else if (r.match_level >= kSimLevel) {
      if (auto t = texts.find(r.doc_id); t != texts.end()) r.text = t->second;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quarnel_core
