/*
 * Finds the longest stretch of consecutive query words that a document also holds at consecutive
 * positions. build() turns the query into a suffix automaton, which longest() walks along a
 * document's words; where words share a position, a table over the query is used instead. bound()
 * limits the run from the number of distinct words held, without looking at positions. build()
 * resets all state, so it comes first, then mark_absent(), then bound(), whose results are cached.
 */
#include "core/query_words.h"

#include <algorithm>

#include "util/interrupt.h"

namespace quarnel_core {

// Returns -1 where there is no continuation. State 0 has an edge for every distinct query word, so
// it uses a hash map; the other states chain their edges through edges_ by index.
std::int32_t QueryRuns::next_state(std::int32_t s, std::uint32_t key) const {
  if (s == 0) {
    auto it = root_.find(key);
    return it == root_.end() ? -1 : it->second;
  }
  for (std::int32_t e = states_[s].edges; e != -1; e = edges_[e].next) {
    if (edges_[e].key == key) return edges_[e].to;
  }
  return -1;
}

void QueryRuns::set_edge(std::int32_t s, std::uint32_t key, std::int32_t to) {
  if (s == 0) {
    root_[key] = to;
    return;
  }
  for (std::int32_t e = states_[s].edges; e != -1; e = edges_[e].next) {
    if (edges_[e].key == key) {
      edges_[e].to = to;
      return;
    }
  }
  // A new edge goes to the head of the state's chain; indexes stay valid when edges_ grows.
  edges_.push_back({key, to, states_[s].edges});
  states_[s].edges = static_cast<std::int32_t>(edges_.size() - 1);
}

bool QueryRuns::build(std::span<const std::uint32_t> query) {
  states_.assign(1, State{0, -1, -1});
  edges_.clear();
  root_.clear();
  query_.assign(query.begin(), query.end());
  id_of_.clear();
  ids_.clear();
  distinct_ = 0;
  bounds_.clear();
  absent_.clear();
  // A longer query leaves ids_ and id_of_ empty: bound() then answers with the whole query length
  // and mark_absent() does nothing.
  if (query.size() > kBoundedWords) return build_automaton(query);
  for (std::uint32_t key : query) {
    // Ids are given in order of first appearance, so "a b a" becomes 0, 1, 0.
    ids_.push_back(
        id_of_.try_emplace(key, static_cast<std::uint32_t>(id_of_.size())).first->second);
  }
  distinct_ = static_cast<std::uint32_t>(id_of_.size());
  bounds_.assign(distinct_, kUnknown);
  absent_.assign(distinct_, false);
  return build_automaton(query);
}

// Adds one word at a time, keeping `last` as the state of the whole query so far. Returns false if
// interrupted, with the automaton only partly built.
bool QueryRuns::build_automaton(std::span<const std::uint32_t> query) {
  std::int32_t last = 0;
  std::size_t step = 0;
  for (std::uint32_t key : query) {
    if ((++step & 0xFFFF) == 0 && quarnel::interrupt_requested()) return false;
    const auto cur = static_cast<std::int32_t>(states_.size());
    states_.push_back({states_[last].len + 1, 0, -1});
    std::int32_t p = last;
    // Each suffix of the text so far that had no continuation by this word gets one, up to the
    // first that already has it. If none has, the link stays at state 0.
    while (p != -1 && next_state(p, key) == -1) {
      set_edge(p, key, cur);
      p = states_[p].link;
    }
    if (p != -1) {
      const std::int32_t q = next_state(p, key);
      if (states_[p].len + 1 == states_[q].len) {
        states_[cur].link = q;
      } else {
        // q also stands for longer stretches that do not end here, so the shorter ones are split
        // off into a clone. In "a b b", the state of "a b" also stands for "b"; the second b ends
        // "b" but not "a b", so "b" gets a state of its own with length 1.
        const auto clone = static_cast<std::int32_t>(states_.size());
        states_.push_back({states_[p].len + 1, states_[q].link, -1});
        for (std::int32_t e = states_[q].edges; e != -1; e = edges_[e].next) {
          edges_.push_back({edges_[e].key, edges_[e].to, states_[clone].edges});
          states_[clone].edges = static_cast<std::int32_t>(edges_.size() - 1);
        }
        while (p != -1 && next_state(p, key) == q) {
          set_edge(p, key, clone);
          p = states_[p].link;
        }
        states_[q].link = clone;
        states_[cur].link = clone;
      }
    }
    last = cur;
  }
  return true;
}

// Must be called before bound(), since bounds already cached are not recomputed. Unknown keys are
// ignored.
void QueryRuns::mark_absent(std::uint32_t key) {
  if (auto it = id_of_.find(key); it != id_of_.end()) absent_[it->second] = true;
}

// A document with `found` distinct words cannot have a longer run than this. For the query "a b a
// c" and `found` 2 it is 3, from "a b a".
std::uint32_t QueryRuns::bound(std::uint32_t found) {
  if (ids_.empty() || found >= distinct_) return static_cast<std::uint32_t>(query_.size());
  if (bounds_[found] != kUnknown) return bounds_[found];
  // A window over the query, the longest holding at most `found` distinct words.
  counts_.assign(distinct_, 0);
  std::uint32_t kinds = 0;
  std::size_t best = 0;
  for (std::size_t lo = 0, hi = 0; hi < ids_.size(); ++hi) {
    // No run can contain a word that no document holds. In "a b c b" with c absent, `found` 2
    // gives 2 from "a b" instead of 3 from "b c b".
    if (absent_[ids_[hi]]) {  // the window starts afresh after it
      for (; lo < hi; ++lo) --counts_[ids_[lo]];
      kinds = 0;
      lo = hi + 1;
      continue;
    }
    if (counts_[ids_[hi]]++ == 0) ++kinds;
    while (kinds > found) {
      if (--counts_[ids_[lo++]] == 0) --kinds;
    }
    // With `found` 0 the window is empty and lo is hi + 1; the unsigned arithmetic wraps back to
    // 0.
    best = std::max(best, hi - lo + 1);
  }
  return bounds_[found] = static_cast<std::uint32_t>(best);
}

// `held` must be sorted by position: shared positions and gaps are found by comparing neighbours.
// An empty `held` gives 0.
std::uint32_t QueryRuns::longest(
    std::span<const std::pair<std::uint64_t, std::uint32_t>> held) const {
  bool single = true;
  for (std::size_t i = 1; i < held.size() && single; ++i)
    single = held[i].first != held[i - 1].first;
  std::uint32_t best = 0;
  if (single) {
    // The longest common stretch: walk the automaton along the document's
    // words, falling back along suffix links where the query has no
    // continuation, and starting afresh after a gap.
    std::int32_t v = 0;
    std::uint32_t len = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i > 0 && held[i].first != held[i - 1].first + 1) {
        v = 0;
        len = 0;
      }
      const std::uint32_t key = held[i].second;
      std::int32_t to = next_state(v, key);
      while (to == -1 && v != 0) {
        v = states_[v].link;
        // The link leads to a shorter suffix of the matched words, so the length drops to that
        // state's. For the query "a b b" and the document "a b a", the last a falls back to state
        // 0 and matches with length 1; the best stays 2.
        len = static_cast<std::uint32_t>(states_[v].len);
        to = next_state(v, key);
      }
      if (to == -1) {
        v = 0;
        len = 0;
      } else {
        v = to;
        ++len;
      }
      best = std::max(best, len);
    }
    return best;
  }
  // Several keys at one position: run(i, p), the run of query words ending
  // with word i at position p, is 1 + run(i - 1, p - 1).
  const std::size_t m = query_.size();
  // Only the previous position's row is needed. With the query "a b", a at position 4 and both
  // words at 5, prev[0] is 1 and cur[1] becomes 2.
  std::vector<std::uint32_t> prev(m, 0), cur(m, 0);
  std::uint64_t prev_pos = 0;
  bool have_prev = false;
  for (std::size_t a = 0; a < held.size();) {
    const std::uint64_t p = held[a].first;
    std::size_t b = a;
    while (b < held.size() && held[b].first == p) ++b;
    const bool adjacent = have_prev && prev_pos + 1 == p;
    for (std::size_t i = 0; i < m; ++i) {
      // After the swap, cur holds an older row, so each entry is cleared before use.
      cur[i] = 0;
      bool here = false;
      for (std::size_t k = a; k < b && !here; ++k) here = held[k].second == query_[i];
      if (!here) continue;
      cur[i] = 1 + (adjacent && i > 0 ? prev[i - 1] : 0);
      best = std::max(best, cur[i]);
    }
    prev.swap(cur);
    prev_pos = p;
    have_prev = true;
    a = b;
  }
  return best;
}

}  // namespace quarnel_core
