// HSHCode32: the wider code form, for callers only (the memory never stores
// it).
//
//   raw = feat << 28 | sim << 8 | abs     feat 4 bits, sim 20 bits, abs 8 bits
//
// Its similarity code is the sign pattern of a 20-dimensional projection of
// the word's vector, so words with similar vectors share leading bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hsh/hsh_code.h"
#include "hsh/perfect_hash.h"
#include "util/result.h"

namespace quarnel_hsh::hsh32 {

inline constexpr char kSimRangeMessage[] = "sim 超出 20-bit 范围";
inline constexpr std::uint32_t kMaxSim20 = 0xFFFFF;
inline constexpr std::size_t kProjectedDim = 20;

class HSHCode32 {
 public:
  constexpr HSHCode32() = default;

  // Refuses feat > 15 with hsh_code::kFeatRangeMessage, then sim > 0xFFFFF
  // with kSimRangeMessage; the feat check comes first.
  static quarnel::Result<HSHCode32, hsh_code::RangeError> make(std::uint8_t feat, std::uint32_t sim,
                                                               std::uint8_t abs);

  static constexpr HSHCode32 from_raw(std::uint32_t raw) { return HSHCode32(raw); }

  constexpr std::uint8_t feat() const { return static_cast<std::uint8_t>(raw_ >> 28); }
  constexpr std::uint32_t sim() const { return (raw_ >> 8) & kMaxSim20; }
  constexpr std::uint8_t abs() const { return raw_ & 0xFF; }
  constexpr std::uint32_t raw() const { return raw_; }
  // The upper 24 bits: feat << 20 | sim.
  constexpr std::uint32_t bucket_id() const { return raw_ >> 8; }

 private:
  constexpr explicit HSHCode32(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_ = 0;
};

// A linear projection: one row per output value.  Row r may be shorter or
// longer than the input; the dot product runs over the common prefix.
class PcaProjection {
 public:
  PcaProjection(std::vector<std::vector<float>> rows, std::size_t input_dim)
      : rows_(std::move(rows)), input_dim_(input_dim) {}

  // 20 rows of 768, row i all zero but 1.0 at index i: selects the first 20
  // components of a 768-float vector.  The rows are not materialised;
  // project() gives bit-identical results to the general path.
  static PcaProjection mock();

  std::size_t input_dim() const { return input_dim_; }
  std::size_t output_dim() const { return is_mock_ ? kProjectedDim : rows_.size(); }
  bool is_mock() const { return is_mock_; }

  // out[r] = sum over j < min(input, len(row r)) of row[j] * input[j], in
  // 32-bit floats summed in ascending j from zero.
  // REQUIRES: out.size() == output_dim().
  void project(std::span<const float> input, std::span<float> out) const;

  // The general form of the mock, materialised; for checking project().
  static PcaProjection selection(std::size_t outputs, std::size_t input_dim);

 private:
  PcaProjection() = default;
  std::vector<std::vector<float>> rows_;
  std::size_t input_dim_ = 0;
  bool is_mock_ = false;
};

// Encodes single words into 32-bit codes from a projection and a seed table.
class Encoder32 {
 public:
  Encoder32(PcaProjection projection, perfect_hash::SeedTable seeds)
      : projection_(std::move(projection)), seeds_(std::move(seeds)) {}

  // The mock projection and an empty seed table: the configuration that the
  // encoder's 32-bit methods use.
  static Encoder32 standard() {
    return Encoder32(PcaProjection::mock(), perfect_hash::SeedTable());
  }

  // REQUIRES: feat <= 15; the projection has 20 outputs (always so for the
  // mock; checked in debug builds, missing outputs count as 0.0 otherwise).  sim has bit 19 - i set
  // when the i-th normalised projected value is >= 0 (NaN counts as negative); abs is the seed of
  // bucket feat * 256 + (sim & 0xFF) XOR word_hash(word).
  std::uint32_t encode_word(std::string_view word, std::uint8_t feat) const;

 private:
  PcaProjection projection_;
  perfect_hash::SeedTable seeds_;
};

}  // namespace quarnel_hsh::hsh32
