/*
 * Formats a hit as one line, with hsh padded to five hex digits and text, position and words_found
 * left out.
 */
#include "core/query_result.h"

#include <cinttypes>
#include <cstdio>

namespace quarnel_core {

std::string QueryResult::repr() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "QueryResult(hsh=0x%05" PRIX32 ", doc_id=%" PRIu64
                ", match_level=%u, score=%.3f)",
                hsh, doc_id, unsigned{match_level}, static_cast<double>(score));
  return buf;
}

}  // namespace quarnel_core
