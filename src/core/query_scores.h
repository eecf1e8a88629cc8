// The match levels of a query hit and their fixed scores (32-bit floats).
#pragma once

#include <cstdint>

namespace quarnel_core {

inline constexpr std::uint8_t kExactLevel = 4;    // same feature, same key
inline constexpr std::uint8_t kSimLevel = 3;      // same feature, same sim
inline constexpr std::uint8_t kFeatLevel = 2;     // same feature
inline constexpr std::uint8_t kRelatedLevel = 1;  // related feature, same sim

inline constexpr float kExactScore = 1.0f;
inline constexpr float kSimScore = 0.7f;
inline constexpr float kFeatScore = 0.4f;

// A feature g is related to a query code's feature f when g != f and the
// affinity w of (f, g) exceeds 0.1; its hits score 0.2 * w.
inline constexpr bool related(float w) { return w > 0.1f; }
inline constexpr float related_score(float w) { return 0.2f * w; }

}  // namespace quarnel_core
