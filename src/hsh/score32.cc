/*
 * Scores a query code against a document code. compute_score() weights three partial scores, adds
 * them and then turns the sign for antonyms.
 */
#include "hsh/score32.h"

#include <cmath>

namespace quarnel_hsh::hsh32 {
namespace {

// An exact power of two, so the multiplication itself adds no rounding.
constexpr float kTwoToMinus20 = 9.5367431640625e-7f;

// Subtracts the smaller from the larger because an unsigned difference would wrap.
std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Exact 20-bit complements add up to 0xFFFFF: 0x12345 and 0xEDCBA have distance 0.
std::uint32_t complement_distance(std::uint32_t a, std::uint32_t b) {
  return abs_diff(a + b, 0xFFFFFu);  // the sum wraps at 2^32 on purpose
}

// std::fmin returns the other operand for a NaN, which is the rule here.
float capped_log(float freq) { return std::fmin(log1pf(freq) + 1.0f, 2.0f); }

}  // namespace

float direction_score(std::uint32_t sim_q, std::uint32_t sim_d) {
  return 1.0f - static_cast<float>(abs_diff(sim_q, sim_d)) * kTwoToMinus20;
}

float position_score(std::uint8_t abs_q, std::uint8_t abs_d) {
  return 1.0f - static_cast<float>(abs_diff(abs_q, abs_d)) / 255.0f;
}

// A frequency of 0 gives 0.5; the cap gives 1 from about 1.72 (e - 1) upwards.
float frequency_score(float freq) { return capped_log(freq) * 0.5f; }

bool is_antonym(std::uint32_t sim_a, std::uint32_t sim_b, std::optional<std::uint32_t> tolerance) {
  return complement_distance(sim_a, sim_b) <= tolerance.value_or(kDefaultAntonymTolerance);
}

Score compute_score(std::uint32_t sim_q, std::uint32_t sim_d, std::uint8_t abs_q,
                    std::uint8_t abs_d, float freq_d) {
  const float d = direction_score(sim_q, sim_d) * 0.7f;
  const float p = position_score(abs_q, abs_d) * 0.2f;
  const float f = frequency_score(freq_d) * 0.1f;
  // Float addition is not associative, so regrouping these terms could change the last bits.
  float score = f + (p + d);
  const bool antonym = is_antonym(sim_q, sim_d);
  // Similarity codes 0 and 0xFFFFF with equal absolute codes and frequency 0 score about 0.25,
  // which becomes -0.125.
  if (antonym) score *= -0.5f;
  return {score, antonym};
}

}  // namespace quarnel_hsh::hsh32
