/*
 * Pins the fixed affinity matrix: chosen pairs are compared one by one, then whole rows that must
 * stay zero.
 */
#include "router/router.h"

#include <gtest/gtest.h>

namespace quarnel_router {
namespace {

TEST(Router, AffinityMatrix) {
  Router r;
  struct Case {
    std::uint8_t from, to;
    float want;
  } cases[] = {
      {0, 1, 0.8f},   {0, 2, 0.6f},   {0, 10, 0.4f}, {1, 0, 0.8f},  {1, 2, 0.3f},
      {1, 3, 0.5f},   {2, 0, 0.7f},   {2, 1, 0.4f},  {3, 1, 0.7f},  {3, 2, 0.5f},
      {4, 0, 0.6f},   {4, 1, 0.5f},   {10, 0, 0.5f}, {10, 1, 0.6f}, {14, 0, 0.3f},
      {14, 15, 0.3f}, {14, 14, 0.0f}, {0, 0, 0.0f},  {5, 0, 0.0f},  {2, 3, 0.0f},
  };
  // Exact float comparison works because the same literals are stored and read back without
  // arithmetic. Order matters: {3, 2} gives 0.5 but {2, 3} gives 0.
  for (const auto& c : cases)
    EXPECT_EQ(r.affinity(c.from, c.to), c.want) << int{c.from} << "," << int{c.to};
  // rows of features with no relations are all zero
  for (int from : {5, 6, 7, 8, 9, 11, 12, 13, 15})
    for (int to = 0; to < 16; ++to)
      EXPECT_EQ(r.affinity(static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to)), 0.0f);
}

}  // namespace
}  // namespace quarnel_router
