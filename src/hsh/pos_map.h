// Part-of-speech tag to 4-bit feature.  The segmenter's fine-grained tags
// fold into sixteen classes; the class is the code's `feat` and so decides
// the drawer a word is filed in.  Codes are compared across processes, so
// this table is fixed: changing it makes stored databases unreadable.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel_hsh::pos_map {

// Returns the feature (0 to 15) of `tag`, compared as exact bytes.  Total:
// every tag not in the table, the empty tag and every tag longer than four
// bytes give 15.  Never returns 14: no tag maps to it.  Allocates nothing.
std::uint8_t pos_to_feat(std::string_view tag);

}  // namespace quarnel_hsh::pos_map
