// What the documents' words say about a query: the longest run of
// consecutive query words that a document holds in order at consecutive
// positions.
//
// A query word is its word key (word_code.h); the query's words are taken
// in text order, repeated ones included.  The run is the longest common
// stretch of the query's words and the document's, so it is found with a
// suffix automaton of the query: built once per query, then one step per
// word the document holds among the query's words, whatever the lengths
// (a query of a million words costs no more per document than its
// document's matching words).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnel_core {

class QueryRuns {
 public:
  // Builds the automaton of `query` (word keys in text order).  Asks
  // interrupt_requested() every 64k words of a long query; false when told
  // to stop (the automaton is then unusable until built again).
  bool build(std::span<const std::uint32_t> query);

  // The longest run, given every (position, word key) the document holds
  // among the query's words, sorted by position then key.  0 when `held`
  // is empty.  A position may hold several keys (a document filed more than
  // once); every one of them counts.
  std::uint32_t longest(std::span<const std::pair<std::uint64_t, std::uint32_t>> held) const;

  // The longest run a document holding `found` distinct query words can
  // have: every word of a run is held, so it is at most the longest stretch
  // of the query made of `found` distinct words.  Found once per value, in
  // one pass over the query; a query of more than kBoundedWords words is
  // not looked at, and bound() is its length.
  std::uint32_t bound(std::uint32_t found);
  static constexpr std::size_t kBoundedWords = 4096;

  // Tells that no document holds `key`: runs cannot cross it.  Call after
  // build() and before bound().
  void mark_absent(std::uint32_t key);

 private:
  struct State {
    std::int32_t len;
    std::int32_t link;
    std::int32_t edges;  // first edge in edges_, -1 for none (the root uses root_)
  };
  struct Edge {
    std::uint32_t key;
    std::int32_t to;
    std::int32_t next;
  };
  bool build_automaton(std::span<const std::uint32_t> query);
  std::int32_t next_state(std::int32_t s, std::uint32_t key) const;
  void set_edge(std::int32_t s, std::uint32_t key, std::int32_t to);

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::unordered_map<std::uint32_t, std::int32_t> root_;
  std::vector<std::uint32_t> query_;
  std::vector<std::uint32_t> ids_;  // per query word, its key's place among the distinct keys
  std::unordered_map<std::uint32_t, std::uint32_t> id_of_;
  std::vector<bool> absent_;  // by place
  std::uint32_t distinct_ = 0;
  std::vector<std::uint32_t> bounds_;  // bound(found) by found, kUnknown until asked
  std::vector<std::uint32_t> counts_;
  static constexpr std::uint32_t kUnknown = UINT32_MAX;
};

}  // namespace quarnel_core
