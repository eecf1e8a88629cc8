/*
 * Formats core values into fixed stack buffers with snprintf and returns them as strings. Hex
 * fields are zero-padded to a minimum width, so a larger value prints in full.
 */
#include "binding/reprs.h"

#include <cinttypes>
#include <cstdio>

namespace quarnel_py {

std::string repr_of(const quarnel_hsh::hsh_code::HSHCode& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "HSHCode(feat=0x%X, sim=0x%02X, abs=0x%02X, raw=0x%05X)",
                unsigned{c.feat()}, unsigned{c.sim()}, unsigned{c.abs()}, unsigned{c.raw()});
  return buf;
}

std::string repr_of(const quarnel_hsh::hsh32::HSHCode32& c) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "HSHCode32(feat=0x%X, sim=0x%05X, abs=0x%02X, raw=0x%08X)",
                unsigned{c.feat()}, unsigned{c.sim()}, unsigned{c.abs()}, unsigned{c.raw()});
  return buf;
}

std::string repr_of(const quarnel_core::QueryResult& r) {
  // The widest case fits: a 20-digit doc_id and a score of -FLT_MAX, 44 characters, make 125
  // characters plus the terminator.
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "QueryResult(hsh=0x%05" PRIX32 ", doc_id=%" PRIu64 ", match_level=%u, score=%.3f)",
                r.hsh, r.doc_id, unsigned{r.match_level}, static_cast<double>(r.score));
  return buf;
}

}  // namespace quarnel_py
