// QueryResult: one ranked hit of a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarnel_core {

struct QueryResult {
  std::optional<std::string> text;  // the document's text at levels 3 and 4, when known
  std::uint64_t doc_id = 0;
  std::uint32_t hsh = 0;       // the query word's packed code
  std::uint32_t position = 0;  // index of the matching code in the document
  float score = 0.0f;
  std::uint8_t match_level = 0;   // 4 exact key, 3 same sim, 2 same drawer, 1 related drawer
  std::uint32_t words_found = 0;  // distinct query words the document truly holds
};

}  // namespace quarnel_core
