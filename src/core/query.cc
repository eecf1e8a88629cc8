#include "core/query.h"

#include <algorithm>
#include <unordered_map>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <iterator>
#include <utility>

#include "core/query_scores.h"
#include "core/query_words.h"
#include "util/interrupt.h"
#include "hsh/hsh_code.h"
#include "hsh/word_code.h"

namespace quarnel_core {

using quarnel_hsh::hsh_code::HSHCode;
using quarnel_hsh::word_code::word_key;
using quarnel_index::doc_bitmap::DocBitmap;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::word_index::WordIndex;
using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::archive_index::FeatureDrawer;
using quarnel_index::posting::PostingEntry;
using quarnel_index::posting::PostingList;
using quarnel_index::skip_entries::SkipCursor;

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

void Query::emit(const Candidate& c, std::uint32_t code, std::uint8_t level, float score,
                 const DocTexts& texts) {
  QueryResult& r = out_.emplace_back();
  r.doc_id = c.doc_id;
  r.hsh = code;
  r.position = c.position;
  r.score = score;
  r.match_level = level;
  r.words_found = c.found;
  if (level >= kSimLevel) {
    if (auto t = texts.find(c.doc_id); t != texts.end()) r.text = t->second;
  }
}

// ---- the query's words ---------------------------------------------------------

void Query::prepare_words(const WordIndex& word_index, std::span<const std::uint32_t> words) {
  word_hits_.clear();
  word_lists_.clear();
  word_keys_.clear();
  for (std::uint32_t w : words) word_keys_.push_back(word_key(w));
  // Distinct keys, each once, at its first query word, in key order.
  keyed_.clear();
  if (word_keys_.size() <= kFewCodes) {
    for (std::uint32_t i = 0; i < word_keys_.size(); ++i) keyed_.emplace_back(word_keys_[i], i);
  } else {
    // A long query text repeats its words: only each one's first place counts.
    std::unordered_map<std::uint32_t, std::uint32_t> first;
    for (std::uint32_t i = 0; i < word_keys_.size(); ++i) {
      if (asked_to_stop(i)) return;
      first.try_emplace(word_keys_[i], i);
    }
    for (const auto& [key, i] : first) keyed_.emplace_back(key, i);
  }
  std::sort(keyed_.begin(), keyed_.end());
  order_.clear();
  for (std::size_t i = 0; i < keyed_.size(); ++i) {
    if (i == 0 || keyed_[i].first != keyed_[i - 1].first) order_.push_back(keyed_[i].second);
  }
  if (asked_to_stop(0)) return;
  if (!runs_.build(word_keys_)) {
    interrupted_ = true;
    return;
  }

  for (std::uint32_t i : order_) {
    const PostingList* list = word_index.get(word_keys_[i]);
    if (list == nullptr || list->empty()) {
      runs_.mark_absent(word_keys_[i]);
      continue;
    }
    word_lists_.push_back({list, word_keys_[i], word_index.skips(word_keys_[i]),
                           word_index.bitmap(word_keys_[i])});
  }
  // The shortest lists first: they drive words_at_least().
  by_length_.clear();
  for (std::uint32_t l = 0; l < word_lists_.size(); ++l) by_length_.push_back(l);
  std::stable_sort(by_length_.begin(), by_length_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return word_lists_[a].list->doc_freq() < word_lists_[b].list->doc_freq();
  });
}

bool Query::all_dense() const {
  for (const WordList& w : word_lists_) {
    if (w.bits == nullptr) return false;
  }
  return true;
}

void Query::words_at_least(std::uint32_t need) {
  // A document holding `need` of the n lists' words is in at least one of
  // the n - need + 1 shortest: those are merged, and each document they
  // give is looked up in the others, whose cursors only move forward.
  word_hits_.clear();
  const std::size_t n = word_lists_.size();
  if (need == 0 || need > n) return;
  const std::size_t driving = n - need + 1;
  if (driving == 1 && all_dense()) {
    // Every list has a bitmap: they are intersected 64 documents at a time.
    const DocBitmap& first = *word_lists_[by_length_[0]].bits;
    for (std::size_t i = 0; i < first.words(); ++i) {
      const std::uint64_t base = first.first() + 64 * std::uint64_t{i};
      std::uint64_t all = first.word(i);
      for (std::size_t j = 1; j < n && all != 0; ++j) all &= word_lists_[by_length_[j]].bits->bits_from(base);
      for (; all != 0; all &= all - 1) {
        word_hits_.push_back({base + static_cast<unsigned>(std::countr_zero(all)),
                              static_cast<std::uint32_t>(n), kRunUnknown});
      }
    }
    return;
  }
  cursors_.clear();
  for (std::size_t j = 0; j < driving; ++j) add_list(*word_lists_[by_length_[j]].list, 0, 1);
  // A dense list answers by its bitmap; the others are stepped forward.
  probes_.clear();
  probe_bits_.clear();
  for (std::size_t j = driving; j < n; ++j) {
    const WordList& w = word_lists_[by_length_[j]];
    if (w.bits != nullptr) {
      probe_bits_.push_back(w.bits);
    } else {
      probes_.emplace_back(*w.list, w.skips);
    }
  }
  // `found` of the driving lists hold a document: the others are asked, as
  // long as enough of them are left to reach `need`.  The documents are
  // taken kProbeChunk at a time, and each list is asked for all of them in
  // one pass of its own: its reads lie far apart in memory, and without a
  // decision between them they overlap instead of waiting one after
  // another.
  std::vector<WordHit>& chunk = probe_chunk_;
  chunk.clear();
  const auto ask_others = [&] {
    std::size_t left = n - driving;
    const auto keep_if = [&](auto&& holds) {
      --left;
      std::size_t kept = 0;
      for (const WordHit& h : chunk) {
        const std::uint32_t found = h.found + (holds(h.doc_id) ? 1 : 0);
        chunk[kept] = {h.doc_id, found, kRunUnknown};
        kept += found + left >= need ? 1 : 0;
      }
      chunk.resize(kept);
    };
    for (const DocBitmap* bits : probe_bits_) keep_if([&](std::uint64_t doc) { return bits->has(doc); });
    for (auto& at : probes_) {
      keep_if([&](std::uint64_t doc) {
        at.advance_to(doc);
        return !at.done() && at->doc_id() == doc;
      });
    }
    word_hits_.insert(word_hits_.end(), chunk.begin(), chunk.end());
    chunk.clear();
  };
  const auto probe = [&](std::uint64_t doc, std::uint32_t found) {
    chunk.push_back({doc, found, kRunUnknown});
    if (chunk.size() == kProbeChunk) ask_others();
  };
  if (driving == 1) {  // one list drives: walked straight
    for (const auto& e : word_lists_[by_length_[0]].list->entries()) probe(e.doc_id(), 1);
  } else {
    build_heap();
    while (!heap_.empty()) {
      const std::uint64_t doc = top().at->doc_id();
      std::uint32_t found = 0;
      do {
        ++found;
        advance_top();
      } while (!heap_.empty() && top().at->doc_id() == doc);
      probe(doc, found);
    }
  }
  ask_others();
  cursors_.clear();
}

void Query::word_cursors(std::vector<SkipCursor>& out) const {
  out.clear();
  for (const WordList& w : word_lists_) {
    // A dense list is read at many documents: its fine skip entries serve.
    out.emplace_back(*w.list, w.bits != nullptr && w.bits->fine() ? w.bits->skips() : w.skips);
  }
}

void Query::rewind_words() {
  word_at_ = 0;
  word_cursors(word_cursors_);
}

std::uint32_t Query::run_of(WordHit& w) {
  if (w.run != kRunUnknown) return w.run;
  return w.run = run_in(word_cursors_, w.doc_id, w.found);
}

std::uint32_t Query::run_in(std::span<SkipCursor> cursors, std::uint64_t doc_id, std::uint32_t found) {
  // Holding a word, a document has a run of at least 1.
  if (found > 0 && runs_.bound(found) == 1) return 1;
  // The positions of the query words in the document, from every list
  // stepped forward to it.
  held_.clear();
  for (std::size_t l = 0; l < cursors.size(); ++l) {
    auto& at = cursors[l];
    at.advance_to(doc_id);
    if (at.done() || at->doc_id() != doc_id) continue;
    const std::uint32_t key = word_lists_[l].key;
    for (std::uint32_t p : at->positions()) held_.emplace_back(p, key);
  }
  std::sort(held_.begin(), held_.end());
  return runs_.longest(held_);
}

Query::WordHit* Query::words_of(std::uint64_t doc_id) {
  while (word_at_ < word_hits_.size() && word_hits_[word_at_].doc_id < doc_id) ++word_at_;
  if (word_at_ < word_hits_.size() && word_hits_[word_at_].doc_id == doc_id) {
    return &word_hits_[word_at_];
  }
  return nullptr;
}

void Query::add_candidate(const DocLengths& lengths, std::uint64_t doc_id, std::uint32_t exact,
                          std::uint32_t code_index, std::uint32_t position) {
  WordHit* w = words_of(doc_id);
  const std::uint32_t found = w != nullptr ? w->found : 0;
  const std::uint32_t run = w != nullptr ? run_of(*w) : 0;
  candidates_.push_back(
      {doc_id, lengths.find(doc_id).value_or(0), found, run, exact, code_index, position});
}

bool Query::ranks_before(const Candidate& a, const Candidate& b) {
  if (a.found != b.found) return a.found > b.found;
  if (a.run != b.run) return a.run > b.run;
  if (a.exact != b.exact) return a.exact > b.exact;
  if (a.length != b.length) return a.length < b.length;
  return a.doc_id < b.doc_id;
}

void Query::rank_candidates(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
                            const DocTexts& texts, std::uint64_t top_k) {
  const auto before = ranks_before;
  const std::uint64_t open = top_k - out_.size();
  if (candidates_.size() > open) {
    const auto cut = candidates_.begin() + static_cast<std::ptrdiff_t>(open);
    std::nth_element(candidates_.begin(), cut, candidates_.end(), before);
    candidates_.erase(cut, candidates_.end());
  }
  std::sort(candidates_.begin(), candidates_.end(), before);
  for (const Candidate& c : candidates_) emit(c, codes[c.code_index], level, score, texts);
  candidates_.clear();
}

// ---- the tiers -----------------------------------------------------------------

std::uint32_t Query::exact_lists(const ArchiveIndex& index) {
  exact_cursors_.clear();
  std::uint32_t all = 0;
  for (std::uint32_t i : order_) {
    const Distinct& d = distinct_[i];
    const FeatureDrawer& drawer = *index.drawer(static_cast<std::uint8_t>(d.masked >> 16));
    const auto key = static_cast<std::uint16_t>(d.masked);
    if (const PostingList* list = drawer.get(key)) {
      exact_cursors_.push_back({SkipCursor(*list, drawer.skips(key)), drawer.bitmap(key),
                                d.code_index, d.weight});
      all += d.weight;
    }
  }
  return all;
}

void Query::resolve_positions() {
  for (Candidate& c : candidates_) {
    if (c.position != kPositionUnknown) continue;
    SkipCursor at = exact_cursors_[c.list].at.restarted();
    at.advance_to(c.doc_id);
    c.position = first_position(*at);
  }
}

Query::ExactMatch Query::exact_codes(std::uint64_t doc_id, bool stepped) {
  ExactMatch m;
  for (std::uint32_t i = 0; i < exact_cursors_.size(); ++i) {
    ExactCursor& e = exact_cursors_[i];
    // A dense list answers by its bitmap, and the position of a first hit
    // found there is looked up only should the document rank.
    std::uint32_t position = kPositionUnknown;
    if (e.bits != nullptr) {
      if (!e.bits->has(doc_id)) continue;
    } else {
      SkipCursor fresh;
      SkipCursor& at = stepped ? e.at : (fresh = e.at.restarted());
      at.advance_to(doc_id);
      if (at.done() || at->doc_id() != doc_id) continue;
      position = first_position(*at);
    }
    m.count += e.weight;
    if (m.first == UINT32_MAX) {
      m.first = i;
      m.position = position;
    }
  }
  return m;
}

void Query::keep_best(const Candidate& c, std::uint64_t open) {
  candidates_.push_back(c);
  std::push_heap(candidates_.begin(), candidates_.end(), ranks_before);
  if (candidates_.size() > open) {
    std::pop_heap(candidates_.begin(), candidates_.end(), ranks_before);
    candidates_.pop_back();
  }
}

bool Query::shortest_first(const ArchiveIndex& index, const DocLengths& lengths, std::uint64_t open) {
  // One query word, and a frequent one: rather than walk the many documents
  // holding it in id order, the documents are visited shortest first, which
  // is the order among otherwise equal documents, until `open` of them
  // hold the word, in the longest run the query allows, with every exact
  // code: no document visited later can rank before those.  (With several
  // words, documents holding them all in one run are too rare among the
  // short ones for the visit to end early.)  Should that not happen within
  // as many visits as the word has documents, the walk in id order does the
  // work.
  const std::size_t n = word_lists_.size();
  if (n != 1 || open == 0 || !lengths.ordered() || !all_dense()) return false;
  // Worth it when many documents hold the rarest word: short documents
  // hold fewer words, and a rarer word is looked for in vain through them.
  const std::uint64_t rarest = word_lists_[by_length_[0]].list->doc_freq();
  if (rarest < kShortestFirstFrom || rarest * kShortestFirstShare < lengths.size()) return false;
  const std::uint32_t all_exact = exact_lists(index);
  const std::uint32_t best_run = runs_.bound(static_cast<std::uint32_t>(n));
  candidates_.clear();
  // A visit costs a few bit tests: as many visits as the id-order walk
  // would take documents cost less than that walk.
  std::uint64_t budget = rarest;
  for (std::uint64_t length = 0; length < DocLengths::kOrderedBelow; ++length) {
    for (const std::uint64_t doc : lengths.of_length(length)) {
      if (candidates_.size() >= open) {
        const Candidate& worst = candidates_.front();
        if (worst.found == n && worst.run == best_run && worst.exact == all_exact) {
          resolve_positions();
          return true;
        }
      }
      if (budget-- == 0) return false;
      std::uint32_t found = 0;
      for (const WordList& w : word_lists_) found += w.bits->has(doc) ? 1 : 0;
      if (found == 0) continue;
      Candidate c{doc, length, found, runs_.bound(found), all_exact, 0, kPositionUnknown, 0};
      if (candidates_.size() >= open && !ranks_before(c, candidates_.front())) continue;
      // Looking for the run and the codes costs as much as many visits.
      budget = budget > kLookupVisits ? budget - kLookupVisits : 0;
      word_cursors(probes_);
      c.run = run_in(probes_, doc, found);
      if (candidates_.size() >= open && !ranks_before(c, candidates_.front())) continue;
      const ExactMatch m = exact_codes(doc, /*stepped=*/false);
      if (m.count == 0) continue;  // not in this tier
      c.exact = m.count;
      c.code_index = exact_cursors_[m.first].code_index;
      c.position = m.position;
      c.list = m.first;
      if (candidates_.size() >= open && !ranks_before(c, candidates_.front())) continue;
      keep_best(c, open);
    }
  }
  return false;
}

void Query::exact_tier(const ArchiveIndex& index, const DocLengths& lengths, std::uint64_t open) {
  // Lists in the order of their first query code: that code is the
  // document's first exact hit in the literal order.
  order_.clear();
  for (std::uint32_t i = 0; i < distinct_.size(); ++i) order_.push_back(i);
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return distinct_[a].code_index < distinct_[b].code_index;
  });
  auto add_lists = [&] {
    cursors_.clear();
    for (std::uint32_t i : order_) {
      const Distinct& d = distinct_[i];
      const FeatureDrawer& drawer = *index.drawer(static_cast<std::uint8_t>(d.masked >> 16));
      if (const PostingList* list = drawer.get(static_cast<std::uint16_t>(d.masked))) {
        add_list(*list, d.code_index, d.weight);
      }
    }
  };

  if (shortest_first(index, lengths, open)) return;

  // The documents holding query words rank before all others of the tier,
  // and those holding more before those holding fewer: only the documents
  // holding at least `need` words are looked at, the least `need` that
  // still gives `open` documents, should they all be in the tier.  Every
  // exact list is stepped to each of them in turn.
  std::uint32_t need = static_cast<std::uint32_t>(word_lists_.size());
  words_at_least(need);
  while (need > 1 && word_hits_.size() < open) words_at_least(--need);
  for (bool first_round = true; need > 0; --need, first_round = false) {
    if (!first_round) words_at_least(need);
    candidates_.clear();
    const std::uint32_t all_exact = exact_lists(index);
    rewind_words();
    // candidates_ is kept a heap of the best `open` so far, the worst on
    // top; a document whose key, with the longest run and the most exact
    // codes it could have, does not beat that worst one cannot rank, and
    // neither its codes nor its run are looked for.  (The heap is full
    // only once `open` documents matched.)
    std::uint64_t matched = 0;
    // The documents' lengths, read in one pass of its own: the reads lie
    // far apart in memory, and without a decision between them they
    // overlap instead of waiting one after another.
    hit_lengths_.resize(word_hits_.size());
    for (std::size_t i = 0; i < word_hits_.size(); ++i) {
      hit_lengths_[i] = lengths.find(word_hits_[i].doc_id).value_or(0);
    }
    for (std::size_t i = 0; i < word_hits_.size(); ++i) {
      WordHit& w = word_hits_[i];
      // First with the longest run and the most codes the document could
      // have, then with its run, read from the words' lists, then with its
      // exact codes, read from the drawers' lists, which are longer.
      const std::uint64_t length = hit_lengths_[i];
      if (candidates_.size() >= open) {
        Candidate bound{w.doc_id, length, w.found,
                        w.run != kRunUnknown ? w.run : runs_.bound(w.found), all_exact, 0, 0};
        if (!ranks_before(bound, candidates_.front())) continue;
        bound.run = run_of(w);
        if (!ranks_before(bound, candidates_.front())) continue;
      }
      const ExactMatch m = exact_codes(w.doc_id, /*stepped=*/true);
      if (m.count == 0) continue;
      ++matched;
      const Candidate c{w.doc_id, length, w.found, run_of(w),
                        m.count, exact_cursors_[m.first].code_index, m.position, m.first};
      if (candidates_.size() >= open && !ranks_before(c, candidates_.front())) continue;
      keep_best(c, open);
    }
    resolve_positions();
    // Enough: every document left out holds fewer words than each of them.
    if (matched >= open) return;
  }

  // Too few: the others of the tier too, merged by doc_id.  word_hits_ now
  // holds every document holding a query word (need reached 1), as
  // words_of() needs here and in the weaker tiers.
  add_lists();
  build_heap();
  rewind_words();
  while (!heap_.empty()) {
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
      advance_top();
    } while (!heap_.empty() && top().at->doc_id() == doc);
    if (words_of(doc) != nullptr) continue;  // gathered above
    add_candidate(lengths, doc, count, cursors_[first].code_index, position);
  }
}

void Query::weaker_tier(std::uint8_t level, float score, std::span<const std::uint32_t> codes,
                        const DocTexts& texts, const DocLengths& lengths, std::uint64_t top_k) {
  build_heap();
  rewind_words();
  std::uint64_t last = 0;
  bool any = false;
  while (!heap_.empty()) {
    const Cursor& c = top();
    const std::uint64_t doc = c.at->doc_id();
    if (!any || doc != last) {
      any = true;
      last = doc;
      if (!std::binary_search(taken_.begin(), taken_.end(), doc)) {
        add_candidate(lengths, doc, 0, c.code_index, first_position(*c.at));
      }
    }
    advance_top();
  }
  const std::size_t from = out_.size();
  rank_candidates(level, score, codes, texts, top_k);
  tier_ids_.clear();
  for (std::size_t i = from; i < out_.size(); ++i) tier_ids_.push_back(out_[i].doc_id);
  std::sort(tier_ids_.begin(), tier_ids_.end());
  merged_.clear();
  std::merge(taken_.begin(), taken_.end(), tier_ids_.begin(), tier_ids_.end(),
             std::back_inserter(merged_));
  taken_.swap(merged_);
  cursors_.clear();
}

std::vector<QueryResult> Query::run(const ArchiveIndex& index, const quarnel_router::Router& router,
                                    quarnel_index::working_memory::WorkingMemory& wm,
                                    const DocTexts& texts, const WordIndex& word_index,
                                    const DocLengths& lengths, std::span<const std::uint32_t> codes,
                                    std::span<const std::uint32_t> words, std::uint64_t top_k) {
  // Related scores must stay below the drawer tier for the tiers to be
  // ordered as they are gathered; the fixed matrix keeps them below 0.2.
  interrupted_ = false;
  std::uint32_t query_feats = 0;  // one bit per feature of the query's codes
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (asked_to_stop(i)) return {};
    query_feats |= 1u << HSHCode::from_raw(codes[i]).feat();
  }
  bool related_below = true;
  for (std::uint8_t f = 0; f < ArchiveIndex::kDrawers; ++f) {
    if ((query_feats >> f & 1u) == 0) continue;
    for (std::uint8_t g = 0; g < ArchiveIndex::kDrawers; ++g) {
      const float w = router.affinity(f, g);
      if (g != f && related(w) && !(related_score(w) < kFeatScore)) related_below = false;
    }
  }
  if (wm.len() != 0 || !index.ids_ascending() || !word_index.ids_ascending() || !related_below) {
    return literal_query(index, router, wm, texts, word_index, lengths, codes, words, top_k,
                         &interrupted_);
  }
  // An empty working memory finds nothing and counts nothing, but the
  // query consults it all the same.
  for (std::uint32_t c : codes) wm.lookup(c);
  if (codes.empty() || top_k == 0 || asked_to_stop(0)) return {};

  out_.clear();
  taken_.clear();

  // Distinct drawer keys of the query, each with its first query code and
  // the number of distinct raw codes behind it.  Only each raw code's first
  // place matters: a long query text, whose codes repeat, is reduced to
  // those first.
  distinct_.clear();
  raw_.clear();
  if (codes.size() <= kFewCodes) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      raw_.emplace_back(codes[i], static_cast<std::uint32_t>(i));
    }
  } else {
    std::unordered_map<std::uint32_t, std::uint32_t> first;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (asked_to_stop(i)) return {};
      first.try_emplace(codes[i], static_cast<std::uint32_t>(i));
    }
    for (const auto& [raw, i] : first) raw_.emplace_back(raw, i);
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

  // Tier 1.0.
  prepare_words(word_index, words);
  if (interrupted_ || asked_to_stop(0)) return {};
  exact_tier(index, lengths, top_k);
  rank_candidates(kExactLevel, kExactScore, codes, texts, top_k);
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
  weaker_tier(kSimLevel, kSimScore, codes, texts, lengths, top_k);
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
  weaker_tier(kFeatLevel, kFeatScore, codes, texts, lengths, top_k);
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
    weaker_tier(kRelatedLevel, score, codes, texts, lengths, top_k);
  }
  return std::move(out_);
}

}  // namespace quarnel_core
