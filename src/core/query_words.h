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
  // Builds the automaton of `query` (word keys in text order).
  void build(std::span<const std::uint32_t> query);

  // The longest run, given every (position, word key) the document holds
  // among the query's words, sorted by position then key.  0 when `held`
  // is empty.  A position may hold several keys (a document filed more than
  // once); every one of them counts.
  std::uint32_t longest(std::span<const std::pair<std::uint64_t, std::uint32_t>> held) const;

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
  std::int32_t next_state(std::int32_t s, std::uint32_t key) const;
  void set_edge(std::int32_t s, std::uint32_t key, std::int32_t to);

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::unordered_map<std::uint32_t, std::int32_t> root_;
  std::vector<std::uint32_t> query_;
};

}  // namespace quarnel_core
