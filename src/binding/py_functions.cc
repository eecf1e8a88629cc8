/*
 * Holds the module-level scoring functions as a table that module initialisation walks up to its
 * empty entry. Some entries bind the core function directly; the others go through small adapters
 * that fit its arguments or result to the binding.
 */
#include "binding/py_functions.h"

#include <tuple>

#include "binding/frame.h"
#include "hsh/score32.h"

namespace quarnel_py {
namespace {

namespace h32 = quarnel_hsh::hsh32;

// An omitted tolerance arrives as nullopt and is passed on as such, leaving the core to choose the
// value; the text signature therefore shows tolerance=None.
constexpr Signature kIsAntonym{"hsh32_is_antonym", arg<U32>("sim_a"), arg<U32>("sim_b"),
                               arg<OptionalU32>("tolerance", std::nullopt)};
constexpr Signature kDirection{"hsh32_direction_score", arg<U32>("sim_q"), arg<U32>("sim_d")};
constexpr Signature kPosition{"hsh32_position_score", arg<U8>("abs_q"), arg<U8>("abs_d")};
constexpr Signature kFrequency{"hsh32_frequency_score", arg<Float>("freq")};
constexpr Signature kCompute{"hsh32_compute_score", arg<U32>("sim_q"), arg<U32>("sim_d"),
                             arg<U8>("abs_q"),      arg<U8>("abs_d"),  arg<Float>("freq_d")};

bool is_antonym(std::uint32_t a, std::uint32_t b, std::optional<std::uint32_t> tolerance) {
  return h32::is_antonym(a, b, tolerance);
}

// The adapter takes a double from the binding and narrows it, since the core function works in
// float.
float frequency(double freq) { return h32::frequency_score(static_cast<float>(freq)); }

std::tuple<float, bool> compute(std::uint32_t sim_q, std::uint32_t sim_d, std::uint8_t abs_q,
                                std::uint8_t abs_d, double freq_d) {
  // Flattens the core's struct into a tuple in the order score, antonym.
  auto s = h32::compute_score(sim_q, sim_d, abs_q, abs_d, static_cast<float>(freq_d));
  return {s.score, s.antonym};
}

// Has static storage because each function object keeps a pointer to its entry. The order here is
// also the order of the names in __all__.
PyMethodDef functions[] = {
    function_def<kIsAntonym, &is_antonym>(
        "True when the two 20-bit similarity codes are within `tolerance` (4096) of complements."),
    function_def<kDirection, &h32::direction_score>("1 - |sim_q - sim_d| / 2**20."),
    function_def<kPosition, &h32::position_score>("1 - |abs_q - abs_d| / 255."),
    function_def<kFrequency, &frequency>("min(ln(1 + freq) + 1, 2) / 2."),
    function_def<kCompute, &compute>(
        "Weighted direction, position and frequency score, negated and halved for antonyms."),
    {},
};

}  // namespace

PyMethodDef* module_functions() { return functions; }

}  // namespace quarnel_py
