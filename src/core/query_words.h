// What the documents' words say about a query: for a document, how many
// distinct query words it truly holds, and the longest run of consecutive
// query words it holds in order at consecutive positions.
//
// A query word is its word key (word_code.h); the query's words are taken
// in text order, repeated ones included, for the runs.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarnel_core {

// The longest run, given every (position, word key) the document holds
// among the query's words, sorted by position then key.  `query` holds the
// query's word keys in text order.  0 when `held` is empty.
std::uint32_t longest_run(std::span<const std::pair<std::uint64_t, std::uint32_t>> held,
                          std::span<const std::uint32_t> query);

}  // namespace quarnel_core
