/*
 * Scores every candidate the query codes reach and ranks the documents afterwards. The first loop
 * offers working-memory entries and posting lists to a Collector, which keeps one Best per
 * document in a shared map. Word postings are then gathered for just those documents, giving each
 * its words_found and longest run. Last, pointers into the map are sorted and cut, and texts are
 * attached to the survivors. The word pass must follow the candidate loop, since it skips
 * documents without a hit.
 */
#include "core/query_literal.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/query_scores.h"
#include "core/query_words.h"
#include "hsh/hsh_code.h"
#include "hsh/word_code.h"

namespace quarnel_core {

using quarnel_hsh::hsh_code::HSHCode;
using quarnel_hsh::word_code::word_key;
using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::archive_index::FeatureDrawer;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::posting::PostingList;
using quarnel_index::word_index::WordIndex;
using quarnel_index::working_memory::WorkingEntry;

namespace {

// What is known of one document: the hit it will return, and the values that break ties among
// equal scores.
struct Best {
  QueryResult hit;           // text left empty until the cut; words_found set before the sort
  std::uint32_t run = 0;     // longest run of query words
  std::uint64_t length = 0;  // codes filed under the id
  const WorkingEntry* wm_entry = nullptr;  // the entry behind a working-memory hit
  std::uint32_t exact_codes = 0;           // distinct query codes matching exactly
  std::size_t last_counted = SIZE_MAX;     // last distinct code counted in exact_codes
};

// Folds candidates into the caller's map, which must outlive it. The order of offers matters,
// because an earlier one wins a tie.
class Collector {
 public:
  explicit Collector(std::unordered_map<std::uint64_t, Best>& best) : best_(best) {}

  // Offers one candidate; `distinct` is the index of the first occurrence of
  // the candidate's query code, or SIZE_MAX when the code occurred before.
  void offer(std::uint64_t doc, std::uint32_t position, float score, std::uint8_t level,
             std::uint32_t hsh, const WorkingEntry* entry, std::size_t distinct) {
    auto [it, fresh] = best_.try_emplace(doc);
    Best& b = it->second;
    // The strict comparison keeps the first of equally scored hits. It also lets the loop below
    // offer an exact list again at sim and drawer scores without changing the hit.
    if (fresh || score > b.hit.score) {
      b.hit.doc_id = doc;
      b.hit.position = position;
      b.hit.score = score;
      b.hit.match_level = level;
      b.hit.hsh = hsh;
      b.wm_entry = entry;
    }
    // Counted even when the hit itself is not replaced. One code can reach a document several
    // times, through working memory and through each position. As codes are handled in order,
    // comparing with the last counted index is enough: offers at positions 0 and 2 for code 0 add
    // one.
    if (level == kExactLevel && distinct != SIZE_MAX && b.last_counted != distinct) {
      b.last_counted = distinct;
      ++b.exact_codes;
    }
  }

  void offer_list(const PostingList& list, float score, std::uint8_t level, std::uint32_t hsh,
                  std::size_t distinct) {
    for (const auto& e : list.entries()) {
      for (std::uint32_t p : e.positions())
        offer(e.doc_id(), p, score, level, hsh, nullptr, distinct);
    }
  }

 private:
  std::unordered_map<std::uint64_t, Best>& best_;
};

}  // namespace

std::vector<QueryResult> literal_query(
    const ArchiveIndex& index, const quarnel_router::Router& router,
    quarnel_index::working_memory::WorkingMemory& wm, const DocTexts& texts,
    const WordIndex& word_index, const DocLengths& lengths, std::span<const std::uint32_t> codes,
    std::span<const std::uint32_t> words, std::uint64_t top_k, bool* stopped) {
  std::unordered_map<std::uint64_t, Best> best;
  Collector collect(best);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint32_t c = codes[i];
    // For codes {a, b, a} this gives 0, 1 and SIZE_MAX, so the second a can still offer hits but
    // adds nothing to exact_codes.
    const std::size_t distinct =
        std::find(codes.begin(), codes.begin() + i, c) == codes.begin() + i ? i : SIZE_MAX;
    // Offered before the drawers, so that for the same code the entry's hit beats an index hit of
    // equal score.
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

  // What the documents' words say: every (position, word key) a document
  // holds among the query's words.
  std::vector<std::uint32_t> keys;
  for (std::uint32_t w : words) keys.push_back(word_key(w));
  // keys keeps text order and repeats for the runs, while the sorted copy visits each word's list
  // once.
  std::vector<std::uint32_t> distinct_keys = keys;
  std::sort(distinct_keys.begin(), distinct_keys.end());
  distinct_keys.erase(std::unique(distinct_keys.begin(), distinct_keys.end()), distinct_keys.end());
  QueryRuns runs;
  if (!runs.build(keys)) {
    if (stopped != nullptr) *stopped = true;
    return {};
  }
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>> held;
  for (std::uint32_t key : distinct_keys) {
    const PostingList* list = word_index.get(key);
    if (list == nullptr) continue;
    for (const auto& e : list->entries()) {
      if (!best.contains(e.doc_id())) continue;
      for (std::uint32_t p : e.positions()) held[e.doc_id()].emplace_back(p, key);
    }
  }
  for (auto& [doc, b] : best) {
    b.length = lengths.find(doc).value_or(0);
    auto it = held.find(doc);
    if (it == held.end()) continue;
    auto& h = it->second;
    std::sort(h.begin(), h.end());
    // A document listed twice under a key may repeat a (position, key) pair. Sorting by position
    // first also puts the pairs in text order for longest().
    h.erase(std::unique(h.begin(), h.end()), h.end());
    std::vector<std::uint32_t> found;
    for (const auto& pk : h) found.push_back(pk.second);
    std::sort(found.begin(), found.end());
    // Counts distinct keys, not places: pairs (0,K), (1,K), (2,L) give 2.
    b.hit.words_found =
        static_cast<std::uint32_t>(std::unique(found.begin(), found.end()) - found.begin());
    b.run = runs.longest(h);
  }

  std::vector<const Best*> order;
  order.reserve(best.size());
  // The map gains no entries from here on, and its elements don't move, so the pointers stay
  // valid.
  for (const auto& [doc, b] : best) order.push_back(&b);
  // Ids are unique in the map, so the last comparison settles every tie and the map's iteration
  // order never shows in the results.
  std::sort(order.begin(), order.end(), [](const Best* a, const Best* b) {
    if (a->hit.score != b->hit.score) return a->hit.score > b->hit.score;
    if (a->hit.words_found != b->hit.words_found) return a->hit.words_found > b->hit.words_found;
    if (a->run != b->run) return a->run > b->run;
    if (a->exact_codes != b->exact_codes) return a->exact_codes > b->exact_codes;
    if (a->length != b->length) return a->length < b->length;
    return a->hit.doc_id < b->hit.doc_id;
  });
  if (order.size() > top_k) order.resize(static_cast<std::size_t>(top_k));

  std::vector<QueryResult> out;
  out.reserve(order.size());
  for (const Best* b : order) {
    // Copied because order points to const entries. Text is filled in after the cut, so dropped
    // documents cost no lookup.
    QueryResult r = b->hit;
    if (b->wm_entry != nullptr) {
      r.text = b->wm_entry->text;
    } else if (r.match_level >= kSimLevel) {
      if (auto t = texts.find(r.doc_id)) r.text = *t;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quarnel_core
