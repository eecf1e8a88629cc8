// Scores that compare the fields of two 32-bit codes: closeness of the
// 20-bit similarity codes, of the absolute codes, a term frequency, their
// weighted sum, and the antonym test (similarity codes that are near bitwise
// complements).  All arithmetic is in 32-bit floats, in the stated order.
#pragma once

#include <cstdint>
#include <optional>

namespace quarnel_hsh::hsh32 {

inline constexpr std::uint32_t kDefaultAntonymTolerance = 4096;

// 1 - |sim_q - sim_d| * 2^-20
float direction_score(std::uint32_t sim_q, std::uint32_t sim_d);

// 1 - |abs_q - abs_d| / 255
float position_score(std::uint8_t abs_q, std::uint8_t abs_d);

// min(log1p(freq) + 1, 2) * 0.5, the minimum taking 2 for a NaN.
float frequency_score(float freq);

// |(a + b mod 2^32) - 0xFFFFF| <= tolerance (4096 when absent).
bool is_antonym(std::uint32_t sim_a, std::uint32_t sim_b,
                std::optional<std::uint32_t> tolerance = std::nullopt);

struct Score {
  float score;
  bool antonym;
};

// 0.1 * frequency + (0.2 * position + 0.7 * direction), negated and halved
// for an antonym pair.
Score compute_score(std::uint32_t sim_q, std::uint32_t sim_d, std::uint8_t abs_q,
                    std::uint8_t abs_d, float freq_d);

}  // namespace quarnel_hsh::hsh32
