#include "core/query_words.h"

#include <algorithm>

namespace quarnel_core {

std::uint32_t longest_run(std::span<const std::pair<std::uint64_t, std::uint32_t>> held,
                          std::span<const std::uint32_t> query) {
  // run(i, p): the run of query words ending with word i at position p,
  // which is 1 + run(i - 1, p - 1).  Walking positions in order, only the
  // runs ending at the previous position are needed.
  std::uint32_t best = 0;
  std::vector<std::uint32_t> prev(query.size(), 0), cur(query.size(), 0);
  std::uint64_t prev_pos = 0;
  bool have_prev = false;
  for (std::size_t a = 0; a < held.size();) {
    const std::uint64_t p = held[a].first;
    std::size_t b = a;
    while (b < held.size() && held[b].first == p) ++b;
    const bool adjacent = have_prev && prev_pos + 1 == p;
    for (std::size_t i = 0; i < query.size(); ++i) {
      cur[i] = 0;
      bool here = false;
      for (std::size_t k = a; k < b && !here; ++k) here = held[k].second == query[i];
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
