#include "core/exact_tier.h"

#include <algorithm>
#include <utility>

namespace quarnel_core {

using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::archive_index::FeatureDrawer;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::posting::PostingEntry;
using quarnel_index::posting::PostingList;
using quarnel_index::skip_entries::SkipCursor;

namespace {
std::uint32_t first_position(const PostingEntry& e) { return *e.positions().begin(); }
}  // namespace

std::uint32_t ExactTier::open_lists(const ArchiveIndex& index, const QueryKeys& keys) {
  cursors_.clear();
  std::uint32_t all = 0;
  for (std::uint32_t i : order_) {
    const QueryKey& k = keys.keys()[i];
    const FeatureDrawer& drawer = *index.drawer(static_cast<std::uint8_t>(k.masked >> 16));
    const auto key = static_cast<std::uint16_t>(k.masked);
    if (const PostingList* list = drawer.get(key)) {
      cursors_.push_back(
          {SkipCursor(*list, drawer.skips(key)), drawer.bitmap(key), k.code_index, k.weight});
      all += k.weight;
    }
  }
  return all;
}

ExactTier::Match ExactTier::match(std::uint64_t doc_id, bool stepped) {
  Match m;
  for (std::uint32_t i = 0; i < cursors_.size(); ++i) {
    Cursor& e = cursors_[i];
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

bool ExactTier::keep_if_matched(Candidate c, bool stepped, std::uint64_t open,
                                std::vector<Candidate>& out) {
  const Match m = match(c.doc_id, stepped);
  if (m.count == 0) return false;  // not in this tier
  c.exact = m.count;
  c.code_index = cursors_[m.first].code_index;
  c.position = m.position;
  c.list = m.first;
  if (out.size() < open || ranks_before(c, out.front())) keep_best(out, c, open);
  return true;
}

void ExactTier::resolve_positions(std::vector<Candidate>& out) const {
  for (Candidate& c : out) {
    if (c.position != kPositionUnknown) continue;
    SkipCursor at = cursors_[c.list].at.restarted();
    at.advance_to(c.doc_id);
    c.position = first_position(*at);
  }
}

bool ExactTier::shortest_first(const ArchiveIndex& index, const QueryKeys& keys,
                               const DocLengths& lengths, WordHits& words, std::uint64_t open,
                               std::vector<Candidate>& out) {
  // One query word, and a frequent one: rather than walk the many documents
  // holding it in id order, the documents are visited shortest first, which
  // is the order among otherwise equal documents, until `open` of them
  // hold the word, in the longest run the query allows, with every exact
  // code: no document visited later can rank before those.  (With several
  // words, documents holding them all in one run are too rare among the
  // short ones for the visit to end early.)  Should that not happen within
  // kVisitsPerDocument visits for each document holding the word, the walk
  // in id order does the work.
  const std::uint32_t n = words.size();
  if (n != 1 || open == 0 || !lengths.ordered() || !words.all_dense()) return false;
  // Worth it when many documents hold the word: a word that only long
  // documents hold is looked for in vain through the short ones.
  const std::uint64_t rarest = words.rarest_doc_freq();
  if (rarest < kShortestFirstFrom || rarest * kShortestFirstShare < lengths.size()) return false;
  const std::uint32_t all_exact = open_lists(index, keys);
  const std::uint32_t best_run = words.bound(n);
  out.clear();
  // A visit costs a bit test, a few nanoseconds with the ids ascending at
  // each length; the walk in id order takes some 15 for each document
  // holding the word (reading its length far away, weighing it).
  std::uint64_t budget = rarest * kVisitsPerDocument;
  for (std::uint64_t length = 0; length < DocLengths::kOrderedBelow; ++length) {
    for (const std::uint64_t doc : lengths.of_length(length)) {
      if (out.size() >= open) {
        const Candidate& worst = out.front();
        if (worst.found == n && worst.run == best_run && worst.exact == all_exact) {
          resolve_positions(out);
          return true;
        }
      }
      if (budget-- == 0) return false;
      std::uint32_t found = 0;
      for (std::uint32_t l = 0; l < n; ++l) found += words.list(l).bits->has(doc) ? 1 : 0;
      if (found == 0) continue;
      Candidate c{doc, length, found, words.bound(found), all_exact, 0, kPositionUnknown, 0};
      if (out.size() >= open && !ranks_before(c, out.front())) continue;
      // Looking for the run and the codes costs as much as many visits.
      budget = budget > kLookupVisits ? budget - kLookupVisits : 0;
      words.cursors(probes_);
      c.run = words.run_in(probes_, doc, found);
      if (out.size() >= open && !ranks_before(c, out.front())) continue;
      keep_if_matched(c, /*stepped=*/false, open, out);
    }
  }
  return false;
}

void ExactTier::restart_cursors() {
  for (Cursor& e : cursors_) e.at = e.at.restarted();
}

bool ExactTier::shortest_hits(WordHits& words, std::uint32_t all_exact, std::uint64_t open,
                              std::vector<Candidate>& out, std::uint64_t& matched) {
  // One query word, held by many documents: rather than weigh them in id
  // order, they are visited shortest first (and, at one length, smallest id
  // first, the order among otherwise equal documents), until `open` of them
  // hold it in the longest run the query allows (a query repeating its
  // word may allow more than one), with every exact code: no document
  // visited later can rank before those.  The cursors step through the
  // documents of one length and start again at the next.  Should the visit
  // not end within one look-up in kLookupShare documents, the walk in id
  // order weighs the documents not visited yet.
  const auto hits = words.hits();
  // A counting sort by length keeps the ids ascending at each length; the
  // few long documents are sorted after the others.
  starts_.assign(kCountedBelow + 1, 0);
  for (const std::uint64_t length : lengths_) ++starts_[std::min(length, kCountedBelow)];
  std::uint32_t start = 0;
  for (std::uint32_t& s : starts_) start += std::exchange(s, start);
  by_length_.resize(hits.size());
  for (std::uint32_t i = 0; i < hits.size(); ++i)
    by_length_[starts_[std::min(lengths_[i], kCountedBelow)]++] = i;
  std::stable_sort(by_length_.begin() + starts_[kCountedBelow - 1], by_length_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return lengths_[a] < lengths_[b]; });

  const std::uint32_t best_run = words.bound(1);
  std::uint64_t lookups = hits.size() / kLookupShare;
  std::uint64_t at_length = UINT64_MAX;  // the length the cursors step through
  std::size_t next = 0;
  for (; next < by_length_.size(); ++next) {
    WordHits::Hit& w = hits[by_length_[next]];
    const std::uint64_t length = lengths_[by_length_[next]];
    Candidate c{w.doc_id, length, w.found, best_run, all_exact, 0, 0};
    if (out.size() >= open) {
      const Candidate& worst = out.front();
      if (worst.run == best_run && worst.exact == all_exact) return true;
      if (!ranks_before(c, worst)) continue;
    }
    if (lookups == 0) break;
    --lookups;
    if (length != at_length) {
      at_length = length;
      words.cursors(probes_);
      restart_cursors();
    }
    if (w.run == WordHits::kRunUnknown) w.run = words.run_in(probes_, w.doc_id, w.found);
    c.run = w.run;
    if (out.size() >= open && !ranks_before(c, out.front())) continue;
    if (keep_if_matched(c, /*stepped=*/true, open, out)) ++matched;
  }
  if (next == by_length_.size()) return true;
  // Those visited are done with: the heap holds them or ranks before them.
  visited_.assign(hits.size(), 0);
  for (std::size_t k = 0; k < next; ++k) visited_[by_length_[k]] = 1;
  restart_cursors();
  return false;
}

std::uint64_t ExactTier::weigh_word_hits(const DocLengths& lengths, WordHits& words,
                                         std::uint32_t all_exact, std::uint64_t open, bool streamed,
                                         std::vector<Candidate>& out) {
  // `out` is kept a heap of the best `open` so far, the worst on top; a
  // document whose key, with the longest run and the most exact codes it
  // could have, does not beat that worst one cannot rank, and neither its
  // codes nor its run are looked for.  (The heap is full only once `open`
  // documents matched.)
  out.clear();
  auto hits = words.hits();
  // The documents' lengths, read in one pass of its own: the reads lie far
  // apart in memory, and without a decision between them they overlap
  // instead of waiting one after another.
  const auto read_lengths = [&] {
    const std::size_t from = lengths_.size();
    lengths_.resize(hits.size());
    for (std::size_t i = from; i < hits.size(); ++i)
      lengths_[i] = lengths.find(hits[i].doc_id).value_or(0);
  };
  lengths_.clear();
  read_lengths();
  std::uint64_t matched = 0;
  const bool by_length = words.size() == 1 && hits.size() >= kShortestHitsFrom;
  if (by_length && shortest_hits(words, all_exact, open, out, matched)) {
    resolve_positions(out);
    return matched;
  }
  // Once the worst kept has the longest run its words allow and every
  // exact code, only a document holding more words can beat it, or one
  // holding as many that is shorter, or as short with a smaller id (the
  // visit shortest first keeps ids out of order).  A frequent word may
  // share tens of thousands of documents with the others: those are passed
  // over by their words and lengths alone instead of being weighed one by
  // one; streamed, the documents of a later block too long to beat it are
  // not even looked up in the other lists.
  const auto unbeatable = [&] {
    return !out.empty() && out.size() >= open &&
           out.front().run == words.bound(out.front().found) && out.front().exact == all_exact;
  };
  // The next block of a stream, until one holds hits; false at its end.
  const auto more = [&] {
    if (!streamed) return false;
    const std::size_t had = hits.size();
    while (words.hits().size() == had) {
      if (!words.more(lengths, unbeatable() ? out.front().length : UINT64_MAX)) return false;
    }
    hits = words.hits();
    read_lengths();
    return true;
  };
  words.rewind();
  for (std::size_t i = 0; i < hits.size() || more(); ++i) {
    if (unbeatable()) {
      const Candidate& worst = out.front();
      const auto cannot_beat = [&](std::size_t k) {
        if (hits[k].found != worst.found) return hits[k].found < worst.found;
        if (lengths_[k] != worst.length) return lengths_[k] > worst.length;
        return hits[k].doc_id > worst.doc_id;
      };
      while ((i < hits.size() || more()) && cannot_beat(i)) ++i;
      if (i == hits.size()) break;
    }
    if (by_length && visited_[i] != 0) continue;
    WordHits::Hit& w = hits[i];
    const std::uint64_t length = lengths_[i];
    if (out.size() >= open) {
      Candidate bound{
          w.doc_id,  length, w.found, w.run != WordHits::kRunUnknown ? w.run : words.bound(w.found),
          all_exact, 0,      0};
      if (!ranks_before(bound, out.front())) continue;
      bound.run = words.run_of(w);
      if (!ranks_before(bound, out.front())) continue;
    }
    const Match m = match(w.doc_id, /*stepped=*/true);
    if (m.count == 0) continue;
    ++matched;
    const Candidate c{w.doc_id,        length,  w.found,
                      words.run_of(w), m.count, cursors_[m.first].code_index,
                      m.position,      m.first};
    if (out.size() >= open && !ranks_before(c, out.front())) continue;
    keep_best(out, c, open);
  }
  resolve_positions(out);
  return matched;
}

void ExactTier::merge_the_rest(const ArchiveIndex& index, const QueryKeys& keys,
                               const DocLengths& lengths, WordHits& words, DocMerge& merge,
                               std::uint64_t open, std::vector<Candidate>& out) {
  merge.clear();
  for (std::uint32_t i : order_) {
    const QueryKey& k = keys.keys()[i];
    const FeatureDrawer& drawer = *index.drawer(static_cast<std::uint8_t>(k.masked >> 16));
    if (const PostingList* list = drawer.get(static_cast<std::uint16_t>(k.masked))) {
      merge.add(*list, k.code_index, k.weight);
    }
  }
  merge.start();
  words.rewind();
  while (!merge.empty()) {
    const std::uint64_t doc = merge.top().at->doc_id();
    std::uint32_t count = 0;
    std::uint32_t first = UINT32_MAX;  // the first list holding doc: the first exact hit
    std::uint32_t position = 0;
    do {
      const std::uint32_t i = merge.top_place();
      count += merge.top().weight;
      if (i < first) {
        first = i;
        position = first_position(*merge.top().at);
      }
      merge.advance_top();
    } while (!merge.empty() && merge.top().at->doc_id() == doc);
    if (words.of(doc) != nullptr) continue;  // gathered with the word hits
    // Holding no query word, it ranks by its exact codes, length and id:
    // kept only while it could take a place, its length read only then.
    Candidate c{doc, 0, 0, 0, count, merge.cursor(first).code_index, position, first};
    if (out.size() >= open && !ranks_before(c, out.front())) continue;
    c.length = lengths.find(doc).value_or(0);
    if (out.size() >= open && !ranks_before(c, out.front())) continue;
    keep_best(out, c, open);
  }
  merge.clear();
}

void ExactTier::gather(const ArchiveIndex& index, const DocLengths& lengths, const QueryKeys& keys,
                       WordHits& words, DocMerge& merge, std::uint64_t open,
                       std::vector<Candidate>& out) {
  out.clear();
  // Lists in the order of their first query code: that code is the
  // document's first exact hit in the literal order.
  order_.clear();
  for (std::uint32_t i = 0; i < keys.keys().size(); ++i) order_.push_back(i);
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return keys.keys()[a].code_index < keys.keys()[b].code_index;
  });
  if (shortest_first(index, keys, lengths, words, open, out)) return;

  std::uint32_t need = words.size();
  if (words.streams()) {
    // The documents holding every word, weighed as they are gathered: the
    // first few usually fill the places with documents that only shorter
    // ones can beat, and the lengths then leave out most of the others.
    words.start_all();
    if (weigh_word_hits(lengths, words, open_lists(index, keys), open, /*streamed=*/true, out) >=
        open) {
      return;
    }
    words.at_least(--need);
  } else {
    words.at_least(need);
  }
  // The least `need` that still gives `open` documents, should they all
  // match a key.
  while (need > 1 && words.hits().size() < open) words.at_least(--need);
  for (bool first_round = true; need > 0; --need, first_round = false) {
    if (!first_round) words.at_least(need);
    const std::uint32_t all_exact = open_lists(index, keys);
    // Enough: every document left out holds fewer words than each of them.
    if (weigh_word_hits(lengths, words, all_exact, open, /*streamed=*/false, out) >= open) return;
  }
  // Too few: the others of the tier too.  hits() now holds every document
  // holding a query word (need reached 1), as the weaker tiers need too.
  merge_the_rest(index, keys, lengths, words, merge, open, out);
}

}  // namespace quarnel_core
