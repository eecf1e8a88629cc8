// The Router holds the feature affinity matrix: how strongly a query word of
// one feature relates to documents filed under another feature.  The query
// reads it to decide which other drawers to consult.
#pragma once

#include <array>
#include <cstdint>

namespace quarnel_router {

class Router {
 public:
  // The matrix with its fixed values.
  Router();

  // Affinity of query feature `from` to feature `to`; both 0..15.
  float affinity(std::uint8_t from, std::uint8_t to) const { return matrix_[from & 0xF][to & 0xF]; }

 private:
  std::array<std::array<float, 16>, 16> matrix_{};
};

}  // namespace quarnel_router
