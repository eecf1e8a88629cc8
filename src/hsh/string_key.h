// Hash and equality for maps keyed by owned strings that are looked up by
// std::string_view, so that a look-up never builds a temporary string.
// The hashing is per-process (std::hash) and must never leave the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quarnel_hsh {

struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringKeyHash, std::equal_to<>>;

using StringSet = std::unordered_set<std::string, StringKeyHash, std::equal_to<>>;

}  // namespace quarnel_hsh
