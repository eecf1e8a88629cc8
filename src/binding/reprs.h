// The repr() texts of the Python classes that wrap core values.  Plain
// formatting, with no Python in it, so that it can be tested on its own.
#pragma once

#include <string>

#include "core/query_result.h"
#include "hsh/hsh32.h"
#include "hsh/hsh_code.h"

namespace quarnel_py {

// "HSHCode(feat=0x3, sim=0x12, abs=0x05, raw=0x31205)"
std::string repr_of(const quarnel_hsh::hsh_code::HSHCode& c);
// "HSHCode32(feat=0xF, sim=0xFFFFF, abs=0xFF, raw=0xFFFFFFFF)"
std::string repr_of(const quarnel_hsh::hsh32::HSHCode32& c);
// "QueryResult(hsh=0x10203, doc_id=7, match_level=3, score=0.700)"
std::string repr_of(const quarnel_core::QueryResult& r);

}  // namespace quarnel_py
