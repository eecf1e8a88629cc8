// QueryKeys: a query's codes reduced to the distinct drawer keys they name.
//
// A raw code's low 20 bits choose its drawer (feature) and key; several raw
// codes may share them.  Each distinct key keeps the first query code that
// names it (the code of its hits in the literal order) and the number of
// distinct raw codes behind it (what it adds to a document's count of
// exact codes).  Only each raw code's first place matters, so a long query
// text, whose codes repeat, is reduced to those first.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/query_stop.h"

namespace quarnel_core {

struct QueryKey {
  std::uint32_t masked;      // feat << 16 | key
  std::uint32_t code_index;  // first query code with these bits
  std::uint32_t weight;      // distinct raw codes with these bits
};

class QueryKeys {
 public:
  static constexpr std::uint32_t kCodeBits = 0xFFFFF;  // feat, sim and abs

  // Reduces `codes`; false (and the keys unusable) when `stop` says stop.
  bool reduce(std::span<const std::uint32_t> codes, QueryStop& stop);

  // Ascending by masked bits.
  std::span<const QueryKey> keys() const { return keys_; }
  // True when a query code names key `key` of drawer `feat`.
  bool has(std::uint8_t feat, std::uint16_t key) const;

 private:
  std::vector<QueryKey> keys_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> raw_;  // (raw code, its index)
};

}  // namespace quarnel_core
