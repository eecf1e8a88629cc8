// The query evaluated exactly as it is defined, one candidate at a time.
//
// For every query code c, in order (a repeated code is processed again),
// with feature f, key k and similarity s:
//   - the working memory's entry under c, if any: level 4, score 1.0,
//     position 0, the entry's doc_id and text;
//   - every position of every entry of drawer f's list under k: level 4, 1.0;
//   - of every list in the sim block of s in drawer f, keys ascending: 0.7, 3;
//   - of every list of drawer f, keys ascending: level 2, 0.4;
//   - for every related feature g != f (affinity w > 0.1, g ascending), of
//     every list in the sim block of s in drawer g: level 1, 0.2 * w.
// Each document keeps its first hit with its highest score.  Results are
// ordered by score descending, then, among equal scores, by
//   (a) the number of distinct query words the document truly holds
//       (words_found: query word keys under which `words` files it),
//       descending;
//   (b) the longest run of consecutive query words it holds in order at
//       consecutive positions, descending;
//   (c) the number of distinct query codes that match it exactly (level
//       4), descending;
//   (d) the number of codes filed under its id (`lengths`), ascending;
//   (e) its doc_id, ascending;
// and cut to top_k.  hsh is the query code; text is the document's entry
// in `texts` at levels 3 and 4 (none when absent).
//
// Its cost is the size of every drawer the query touches.  It is the path
// for indexes whose lists may be unsorted or hold a document twice, and for
// a working memory that has entries; query.h serves everything else with
// the same results.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/doc_texts.h"
#include "core/query_result.h"
#include "index/archive_index.h"
#include "index/doc_lengths.h"
#include "index/word_index.h"
#include "index/working_memory.h"
#include "router/router.h"

namespace quarnel_core {

// `words` holds the word codes of the query's words in text order (word
// code or word key: the feature is ignored).  Consults the working memory
// once per query code, in order (counting its hits), even when top_k is 0.
// Accepts any list content.  Told to stop by interrupt_requested() while it
// reads a long query's words, returns no hits and sets *stopped when given.
std::vector<QueryResult> literal_query(
    const quarnel_index::archive_index::ArchiveIndex& index, const quarnel_router::Router& router,
    quarnel_index::working_memory::WorkingMemory& wm, const DocTexts& texts,
    const quarnel_index::word_index::WordIndex& word_index,
    const quarnel_index::doc_lengths::DocLengths& lengths, std::span<const std::uint32_t> codes,
    std::span<const std::uint32_t> words, std::uint64_t top_k, bool* stopped = nullptr);

}  // namespace quarnel_core
