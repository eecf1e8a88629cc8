// Precision: recorded at open and reported by the statistics; no operation
// behaves differently by it.  Kept because programs pass it (docs/reference.md,
// "Kept for compatibility").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnel_core {

enum class Precision : std::uint8_t { Light = 0, Hybrid = 1, Precise = 2 };

inline constexpr char kPrecisionMessage[] = "precision 必须是 'light'/'hybrid'/'precise'";

// A precision word that parse_precision does not accept; its text is
// kPrecisionMessage.
struct UnknownPrecision {};

// Accepts the word in lower case or with only its first letter in upper case.
inline std::optional<Precision> parse_precision(std::string_view word) {
  if (word == "light" || word == "Light") return Precision::Light;
  if (word == "hybrid" || word == "Hybrid") return Precision::Hybrid;
  if (word == "precise" || word == "Precise") return Precision::Precise;
  return std::nullopt;
}

inline std::string_view precision_name(Precision p) {
  switch (p) {
    case Precision::Light:
      return "Light";
    case Precision::Hybrid:
      return "Hybrid";
    case Precision::Precise:
      return "Precise";
  }
  return "Light";
}

}  // namespace quarnel_core
