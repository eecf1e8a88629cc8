/*
 * Groups a query's codes by their low 20 bits through sorting. reduce() collects (raw code, index)
 * pairs, sorts them by masked bits, then raw code, then index, and folds each group into one key
 * in a single pass. The keys come out ascending, which has() needs for its binary search.
 */
#include "core/query_keys.h"

#include <algorithm>
#include <unordered_map>

namespace quarnel_core {

namespace {
constexpr std::size_t kFewCodes = 4096;
}  // namespace

bool QueryKeys::reduce(std::span<const std::uint32_t> codes, QueryStop& stop) {
  keys_.clear();
  raw_.clear();
  if (codes.size() <= kFewCodes) {
    for (std::size_t i = 0; i < codes.size(); ++i)
      raw_.emplace_back(codes[i], static_cast<std::uint32_t>(i));
  } else {
    std::unordered_map<std::uint32_t, std::uint32_t> first;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (stop.at(i)) return false;
      // try_emplace leaves an existing entry alone, so the first index stays. The table's order
      // doesn't matter because raw_ is sorted next.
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
    if (keys_.empty() || keys_.back().masked != m) {
      keys_.push_back({m, raw_[i].second, 1});
    } else if (raw_[i].first != raw_[i - 1].first) {
      ++keys_.back().weight;
      // The smaller raw code may come later in the query. For {b, a2, a} in the test, a opens the
      // key with index 2, then a2 raises the weight to 2 and lowers the index to 1.
      keys_.back().code_index = std::min(keys_.back().code_index, raw_[i].second);
    }
  }
  return true;
}

bool QueryKeys::has(std::uint8_t feat, std::uint16_t key) const {
  const std::uint32_t m = std::uint32_t{feat} << 16 | key;
  auto it = std::lower_bound(keys_.begin(), keys_.end(), m,
                             [](const QueryKey& k, std::uint32_t v) { return k.masked < v; });
  return it != keys_.end() && it->masked == m;
}

}  // namespace quarnel_core
