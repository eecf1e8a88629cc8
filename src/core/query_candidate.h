// Candidate: a document of the tier being ranked, with its best hit, and
// the order among documents of equal score (query_literal.h):
//   (a) more distinct query words held, (b) the longer run of query words,
//   (c) more distinct query codes matching exactly, (d) fewer codes,
//   (e) smaller id.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quarnel_core {

inline constexpr std::uint32_t kPositionUnknown = UINT32_MAX;

struct Candidate {
  std::uint64_t doc_id;
  std::uint64_t length;      // codes filed under the id
  std::uint32_t found;       // distinct query words held
  std::uint32_t run;         // longest run of query words
  std::uint32_t exact;       // distinct query codes matching exactly
  std::uint32_t code_index;  // the query code of the best hit
  std::uint32_t position;    // of the best hit; kPositionUnknown until looked up
  std::uint32_t list = 0;    // the exact list holding the best hit (exact tier)
};

// True when a ranks before b among documents of equal score.
inline bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.found != b.found) return a.found > b.found;
  if (a.run != b.run) return a.run > b.run;
  if (a.exact != b.exact) return a.exact > b.exact;
  if (a.length != b.length) return a.length < b.length;
  return a.doc_id < b.doc_id;
}

// Keeps `best` a heap of the best `open` candidates seen, the worst of them
// on top (best.front()), and adds c to it.
inline void keep_best(std::vector<Candidate>& best, const Candidate& c, std::uint64_t open) {
  best.push_back(c);
  std::push_heap(best.begin(), best.end(), ranks_before);
  if (best.size() > open) {
    std::pop_heap(best.begin(), best.end(), ranks_before);
    best.pop_back();
  }
}

}  // namespace quarnel_core
