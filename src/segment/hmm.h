// The four-state (B, M, E, S) hidden Markov model that cuts runs of CJK
// characters which the word graph left as single, unknown characters.
#pragma once

#include <cstdint>
#include <vector>

#include "segment/dict_data.h"

namespace quarnel_segment {

// Finds the most probable state sequence of the CJK symbols obs[0..n)
// (each 0 <= obs[i] < kHanCount, n >= 1) by Viterbi, with the reference's
// numerics: (previous + transition) + emission in doubles, states visited
// in the order B, M, E, S, ties between two predecessors going to the one
// whose letter sorts last, and the final state the better of E and S (S on a
// tie).  Writes one State per symbol to `states` (resized to n); `backptr`
// is scratch space.
void viterbi(const DictData& d, const int32_t* obs, size_t n, std::vector<uint8_t>& states,
             std::vector<uint8_t>& backptr);

// Calls emit(begin, end) for each word of obs[0..n) that the state sequence
// gives: a word ends at every E or S; a trailing B/M run is a word too.
template <typename Emit>
void cut_by_states(const std::vector<uint8_t>& states, size_t n, Emit&& emit) {
  size_t begin = 0, next = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (states[i]) {
      case kB:
        begin = i;
        break;
      case kE:
        emit(begin, i + 1);
        next = i + 1;
        break;
      case kS:
        emit(i, i + 1);
        next = i + 1;
        break;
      default:
        break;
    }
  }
  if (next < n) emit(next, n);
}

}  // namespace quarnel_segment
