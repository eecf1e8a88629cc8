#include "hsh/hsh32.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>

#include "hsh/cluster.h"

namespace quarnel_hsh::hsh32 {

quarnel::Result<HSHCode32, hsh_code::RangeError> HSHCode32::make(std::uint8_t feat,
                                                                 std::uint32_t sim,
                                                                 std::uint8_t abs) {
  if (feat > 15) return quarnel::err(hsh_code::RangeError{hsh_code::kFeatRangeMessage});
  if (sim > kMaxSim20) return quarnel::err(hsh_code::RangeError{kSimRangeMessage});
  return HSHCode32(std::uint32_t{feat} << 28 | sim << 8 | abs);
}

namespace {
constexpr std::size_t kMockInputDim = 768;
}  // namespace

PcaProjection PcaProjection::mock() {
  PcaProjection p;
  p.input_dim_ = kMockInputDim;
  p.is_mock_ = true;
  return p;
}

PcaProjection PcaProjection::selection(std::size_t outputs, std::size_t input_dim) {
  std::vector<std::vector<float>> rows(outputs, std::vector<float>(input_dim, 0.0f));
  for (std::size_t i = 0; i < outputs && i < input_dim; ++i) rows[i][i] = 1.0f;
  return PcaProjection(std::move(rows), input_dim);
}

void PcaProjection::project(std::span<const float> input, std::span<float> out) const {
  assert(out.size() == output_dim());
  if (is_mock_) {
    const std::size_t n = std::min(input.size(), kMockInputDim);
    // Row i is the unit vector e_i.  Its dot product is the sum of 1 * x_i
    // and of 0 * x_j elsewhere; while every x_j is finite those terms are
    // signed zeros, which leave the sum at 0.0f + x_i.  A non-finite x_j
    // makes 0 * x_j a NaN, so that case takes the long way.
    const bool all_finite =
        std::all_of(input.begin(), input.begin() + n, [](float x) { return std::isfinite(x); });
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (all_finite) {
        out[i] = i < n ? 0.0f + input[i] : 0.0f;
        continue;
      }
      float sum = 0.0f;
      for (std::size_t j = 0; j < n; ++j) sum += (j == i ? 1.0f : 0.0f) * input[j];
      out[i] = sum;
    }
    return;
  }
  for (std::size_t r = 0; r < out.size() && r < rows_.size(); ++r) {
    const auto& row = rows_[r];
    const std::size_t n = std::min(input.size(), row.size());
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) sum += row[j] * input[j];
    out[r] = sum;
  }
}

std::uint32_t Encoder32::encode_word(std::string_view word, std::uint8_t feat) const {
  assert(feat <= 15);
  float p[kProjectedDim] = {};
  if (projection_.is_mock()) {
    // mock_embed is finite, so the projection is its first 20 components
    // (see PcaProjection::project); the other 748 need not be computed.
    cluster::mock_embed_into(word, p);
    for (float& x : p) x = 0.0f + x;
  } else {
    const std::vector<float> v = cluster::mock_embed(word, projection_.input_dim());
    std::vector<float> out(projection_.output_dim());
    projection_.project(v, out);
    assert(out.size() == kProjectedDim);
    std::copy_n(out.begin(), std::min(out.size(), kProjectedDim), p);
  }

  float norm_sq = 0.0f;
  for (float x : p) norm_sq += x * x;
  const float norm = std::sqrt(norm_sq);
  if (norm > 1e-8f) {
    for (float& x : p) x /= norm;
  }

  std::uint32_t sim = 0;
  for (std::size_t i = 0; i < kProjectedDim; ++i) {
    // -0.0 >= 0.0 holds; a NaN compares false and so counts as negative.
    if (p[i] >= 0.0f) sim |= 1u << (kProjectedDim - 1 - i);
  }
  const std::uint8_t abs = seeds_.seed_code(feat, static_cast<std::uint8_t>(sim & 0xFF), word);
  return std::uint32_t{feat} << 28 | sim << 8 | abs;
}

}  // namespace quarnel_hsh::hsh32
