#include "core/query_word_hits.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "hsh/word_code.h"
#include "util/coding.h"

namespace quarnel_core {

using quarnel_hsh::word_code::word_key;
using quarnel_index::doc_bitmap::DocBitmap;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::skip_entries::SkipCursor;
using quarnel_index::word_index::WordIndex;

namespace {
constexpr std::size_t kFewWords = 4096;
// How far ahead of its look-up a document's bit is loaded.
constexpr std::size_t kLookAhead = 16;
}  // namespace

void WordHits::prepare(const WordIndex& index, std::span<const std::uint32_t> words,
                       QueryStop& stop) {
  hits_.clear();
  lists_.clear();
  keys_.clear();
  for (std::uint32_t w : words) keys_.push_back(word_key(w));
  // Distinct keys, each once, at its first query word, in key order.
  keyed_.clear();
  if (keys_.size() <= kFewWords) {
    for (std::uint32_t i = 0; i < keys_.size(); ++i) keyed_.emplace_back(keys_[i], i);
  } else {
    // A long query text repeats its words: only each one's first place counts.
    std::unordered_map<std::uint32_t, std::uint32_t> first;
    for (std::uint32_t i = 0; i < keys_.size(); ++i) {
      if (stop.at(i)) return;
      first.try_emplace(keys_[i], i);
    }
    for (const auto& [key, i] : first) keyed_.emplace_back(key, i);
  }
  std::sort(keyed_.begin(), keyed_.end());
  firsts_.clear();
  for (std::size_t i = 0; i < keyed_.size(); ++i) {
    if (i == 0 || keyed_[i].first != keyed_[i - 1].first) firsts_.push_back(keyed_[i].second);
  }
  if (stop.at(0)) return;
  if (!runs_.build(keys_)) {
    stop.set();
    return;
  }

  for (std::uint32_t i : firsts_) {
    const auto* list = index.get(keys_[i]);
    if (list == nullptr || list->empty()) {
      runs_.mark_absent(keys_[i]);
      continue;
    }
    lists_.push_back({list, keys_[i], index.skips(keys_[i]), index.bitmap(keys_[i])});
  }
  // The shortest lists first: they drive at_least().
  by_length_.clear();
  for (std::uint32_t l = 0; l < lists_.size(); ++l) by_length_.push_back(l);
  std::stable_sort(by_length_.begin(), by_length_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return lists_[a].list->doc_freq() < lists_[b].list->doc_freq();
  });
}

bool WordHits::all_dense() const {
  for (const List& w : lists_) {
    if (w.bits == nullptr) return false;
  }
  return true;
}

void WordHits::at_least(std::uint32_t need) {
  hits_.clear();
  const std::size_t n = lists_.size();
  if (need == 0 || need > n) return;
  const std::size_t driving = n - need + 1;
  if (driving == 1 && all_dense()) {
    intersect(0, lists_[by_length_[0]].bits->words(), nullptr, UINT64_MAX);
    return;
  }
  driving_.clear();
  for (std::size_t j = 0; j < driving; ++j) driving_.add(*lists_[by_length_[j]].list, 0, 1);
  set_probes(driving);
  chunk_.clear();
  const auto probe = [&](std::uint64_t doc, std::uint32_t found) {
    chunk_.push_back({doc, found, kRunUnknown});
    if (chunk_.size() == kProbeChunk) ask_others(need, driving);
  };
  if (driving == 1) {  // one list drives: walked straight
    for (const auto& e : lists_[by_length_[0]].list->entries()) probe(e.doc_id(), 1);
  } else if (count_driving(driving)) {
    // Each document's count, read off in id order eight ids at a time (the
    // counts are padded to a multiple of eight).
    for (std::size_t i = 0; i < counts_.size(); i += 8) {
      for (std::uint64_t w = quarnel::coding::get_le64(counts_.data() + i); w != 0;) {
        const unsigned byte = static_cast<unsigned>(std::countr_zero(w)) / 8;
        probe(counted_from_ + i + byte, static_cast<std::uint32_t>(w >> (8 * byte) & 0xFF));
        w &= ~(std::uint64_t{0xFF} << (8 * byte));
      }
    }
  } else {
    driving_.start();
    while (!driving_.empty()) {
      const std::uint64_t doc = driving_.top().at->doc_id();
      std::uint32_t found = 0;
      do {
        ++found;
        driving_.advance_top();
      } while (!driving_.empty() && driving_.top().at->doc_id() == doc);
      probe(doc, found);
    }
  }
  ask_others(need, driving);
  driving_.clear();
}

bool WordHits::count_driving(std::size_t driving) {
  // Worth it when a driving list has a bitmap and the lists hold many of
  // the ids they span: the bitmap's documents are read off it, not decoded
  // one entry after another and merged, and the counts, a byte for each id,
  // are read eight at a time.  With fewer entries the merge is as fast;
  // and hand-made ids may lie far apart.
  bool dense = false;
  std::uint64_t first = UINT64_MAX, last = 0, entries = 0;
  for (std::size_t j = 0; j < driving; ++j) {
    const List& w = lists_[by_length_[j]];
    dense = dense || w.bits != nullptr;
    first = std::min(first, w.list->entries().begin()->doc_id());
    last = std::max(last, w.list->last_doc_id());
    entries += w.list->doc_freq();
  }
  if (!dense || driving > UINT8_MAX || last - first >= kMostCounted ||
      last - first >= kCountedPerEntry * entries) {
    return false;
  }
  counted_from_ = first;
  counts_.assign(static_cast<std::size_t>(last - first + 8) / 8 * 8, 0);
  for (std::size_t j = 0; j < driving; ++j) {
    const List& w = lists_[by_length_[j]];
    if (w.bits != nullptr) {
      const DocBitmap& b = *w.bits;
      for (std::size_t i = 0; i < b.words(); ++i) {
        const std::uint64_t base = b.first() + 64 * std::uint64_t{i} - first;
        for (std::uint64_t bits = b.word(i); bits != 0; bits &= bits - 1) {
          ++counts_[static_cast<std::size_t>(base + static_cast<unsigned>(std::countr_zero(bits)))];
        }
      }
    } else {
      for (const auto& e : w.list->entries())
        ++counts_[static_cast<std::size_t>(e.doc_id() - first)];
    }
  }
  return true;
}

void WordHits::set_probes(std::size_t driving) {
  // A dense list answers by its bitmap; the others are stepped forward.
  probes_.clear();
  probe_bits_.clear();
  for (std::size_t j = driving; j < lists_.size(); ++j) {
    const List& w = lists_[by_length_[j]];
    if (w.bits != nullptr) {
      probe_bits_.push_back(w.bits);
    } else {
      probes_.emplace_back(*w.list, w.skips);
    }
  }
}

void WordHits::ask_others(std::uint32_t need, std::size_t driving) {
  // `found` of the driving lists hold a document: the others are asked, as
  // long as enough of them are left to reach `need`.  The documents are
  // taken kProbeChunk at a time, and each list is asked for all of them in
  // one pass of its own: its reads lie far apart in memory, and without a
  // decision between them they overlap instead of waiting one after
  // another.
  std::size_t left = lists_.size() - driving;
  // `soon(doc)` is told of each document kLookAhead places ahead.
  const auto keep_if = [&](auto&& holds, auto&& soon) {
    --left;
    std::size_t kept = 0;
    const std::size_t size = chunk_.size();
    for (std::size_t i = 0; i < size; ++i) {
      if (i + kLookAhead < size) soon(chunk_[i + kLookAhead].doc_id);
      const Hit h = chunk_[i];
      const std::uint32_t found = h.found + (holds(h.doc_id) ? 1 : 0);
      chunk_[kept] = {h.doc_id, found, kRunUnknown};
      kept += found + left >= need ? 1 : 0;
    }
    chunk_.resize(kept);
  };
  // The bits asked for lie a cache line or more apart: each is loaded
  // while the ones before it are tested.
  for (const DocBitmap* bits : probe_bits_) {
    keep_if([&](std::uint64_t doc) { return bits->has(doc); },
            [&](std::uint64_t doc) { bits->prefetch(doc); });
  }
  for (auto& at : probes_) {
    keep_if(
        [&](std::uint64_t doc) {
          at.advance_to(doc);
          return !at.done() && at->doc_id() == doc;
        },
        [](std::uint64_t) {});
  }
  hits_.insert(hits_.end(), chunk_.begin(), chunk_.end());
  chunk_.clear();
}

void WordHits::start_all() {
  hits_.clear();
  if (all_dense()) {
    and_at_ = 0;
    and_block_ = 1;
    return;
  }
  set_probes(1);
  stream_at_ = lists_[by_length_[0]].list->entries().begin();
  stream_block_ = kFirstBlock;
}

bool WordHits::more(const DocLengths& lengths, std::uint64_t shorter_than) {
  if (all_dense()) return more_dense(lengths, shorter_than);
  if (stream_at_ == quarnel_index::posting::EntryIterator()) return false;
  chunk_.clear();
  for (; chunk_.size() < stream_block_ && stream_at_ != quarnel_index::posting::EntryIterator();
       ++stream_at_) {
    chunk_.push_back({stream_at_->doc_id(), 1, kRunUnknown});
  }
  stream_block_ = std::min(2 * stream_block_, kProbeChunk);
  if (shorter_than != UINT64_MAX) {
    // The lengths in a pass of their own, as the lists' reads above.
    std::size_t kept = 0;
    for (const Hit& h : chunk_) {
      chunk_[kept] = h;
      kept += lengths.find(h.doc_id).value_or(0) < shorter_than ? 1 : 0;
    }
    chunk_.resize(kept);
  }
  ask_others(static_cast<std::uint32_t>(lists_.size()), 1);
  return true;
}

bool WordHits::more_dense(const DocLengths& lengths, std::uint64_t shorter_than) {
  const std::size_t words = lists_[by_length_[0]].bits->words();
  if (and_at_ >= words) return false;
  const std::size_t n = std::min(and_block_, words - and_at_);
  intersect(and_at_, n, shorter_than != UINT64_MAX ? &lengths : nullptr, shorter_than);
  and_at_ += n;
  and_block_ = std::min(2 * and_block_, kMostAndBlock);
  return true;
}

void WordHits::intersect(std::size_t at, std::size_t n, const DocLengths* lengths,
                         std::uint64_t shorter_than) {
  // The bitmaps are intersected 64 documents at a time, one list after
  // another over words at..at+n-1 of the shortest list's span; a
  // document's length is read only where every bitmap holds it.
  const DocBitmap& first = *lists_[by_length_[0]].bits;
  const std::uint64_t from = first.first() + 64 * std::uint64_t{at};
  and_.assign(n, ~std::uint64_t{0});
  for (const List& w : lists_) w.bits->and_into(from, and_);
  const auto words = static_cast<std::uint32_t>(lists_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t base = from + 64 * std::uint64_t{i};
    for (std::uint64_t all = and_[i]; all != 0; all &= all - 1) {
      const std::uint64_t doc = base + static_cast<unsigned>(std::countr_zero(all));
      if (lengths != nullptr && !(lengths->find(doc).value_or(0) < shorter_than)) continue;
      hits_.push_back({doc, words, kRunUnknown});
    }
  }
}

void WordHits::cursors(std::vector<SkipCursor>& out) const {
  out.clear();
  for (const List& w : lists_) {
    // A dense list is read at many documents: its fine skip entries serve.
    out.emplace_back(*w.list, w.bits != nullptr && w.bits->fine() ? w.bits->skips() : w.skips);
  }
}

void WordHits::rewind() {
  at_ = 0;
  cursors(walk_);
}

WordHits::Hit* WordHits::of(std::uint64_t doc_id) {
  while (at_ < hits_.size() && hits_[at_].doc_id < doc_id) ++at_;
  if (at_ < hits_.size() && hits_[at_].doc_id == doc_id) return &hits_[at_];
  return nullptr;
}

std::uint32_t WordHits::run_of(Hit& h) {
  if (h.run != kRunUnknown) return h.run;
  return h.run = run_in(walk_, h.doc_id, h.found);
}

Candidate WordHits::candidate(const DocLengths& lengths, std::uint64_t doc_id, std::uint32_t exact,
                              std::uint32_t code_index, std::uint32_t position) {
  Hit* h = of(doc_id);
  const std::uint32_t found = h != nullptr ? h->found : 0;
  const std::uint32_t run = h != nullptr ? run_of(*h) : 0;
  return {doc_id, lengths.find(doc_id).value_or(0), found, run, exact, code_index, position};
}

std::uint32_t WordHits::run_in(std::span<SkipCursor> cursors, std::uint64_t doc_id,
                               std::uint32_t found) {
  // Holding a word, a document has a run of at least 1.
  if (found > 0 && runs_.bound(found) == 1) return 1;
  // The positions of the query words in the document, from every list
  // stepped forward to it.
  held_.clear();
  for (std::size_t l = 0; l < cursors.size(); ++l) {
    auto& at = cursors[l];
    at.advance_to(doc_id);
    if (at.done() || at->doc_id() != doc_id) continue;
    const std::uint32_t key = lists_[l].key;
    for (std::uint32_t p : at->positions()) held_.emplace_back(p, key);
  }
  std::sort(held_.begin(), held_.end());
  return runs_.longest(held_);
}

}  // namespace quarnel_core
