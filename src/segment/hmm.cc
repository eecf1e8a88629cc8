#include "segment/hmm.h"

namespace quarnel_segment {
namespace {

// The two possible predecessors of each state, in the reference's order.
constexpr int kPrev[4][2] = {
    /* B */ {kE, kS},
    /* M */ {kM, kB},
    /* E */ {kB, kM},
    /* S */ {kS, kE},
};
// The letters' order decides ties: B < E < M < S.
constexpr int kLetterRank[4] = {/* B */ 0, /* M */ 2, /* E */ 1, /* S */ 3};

// Python's max over (probability, state letter) tuples.
inline bool beats(double p, int s, double best_p, int best_s) {
  return p > best_p || (p == best_p && kLetterRank[s] > kLetterRank[best_s]);
}

}  // namespace

void viterbi(const DictData& d, const int32_t* obs, size_t n, std::vector<uint8_t>& states,
             std::vector<uint8_t>& backptr) {
  states.resize(n);
  backptr.resize(4 * n);
  double v[4];
  const double* em = d.emit(obs[0]);
  for (int y = 0; y < 4; ++y) v[y] = d.start(y) + em[y];

  for (size_t t = 1; t < n; ++t) {
    em = d.emit(obs[t]);
    double nv[4];
    for (int y = 0; y < 4; ++y) {
      const int a = kPrev[y][0], b = kPrev[y][1];
      const double pa = v[a] + d.trans(a, y) + em[y];
      const double pb = v[b] + d.trans(b, y) + em[y];
      const bool take_b = beats(pb, b, pa, a);
      nv[y] = take_b ? pb : pa;
      backptr[4 * t + y] = static_cast<uint8_t>(take_b ? b : a);
    }
    for (int y = 0; y < 4; ++y) v[y] = nv[y];
  }

  int last = beats(v[kS], kS, v[kE], kE) ? kS : kE;
  for (size_t t = n; t-- > 0;) {
    states[t] = static_cast<uint8_t>(last);
    if (t > 0) last = backptr[4 * t + last];
  }
}

}  // namespace quarnel_segment
