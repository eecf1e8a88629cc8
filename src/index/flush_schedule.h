// The flush schedule: when the records of the token store are due to be
// flushed to the drawer rows.
//
// A flush rewrites the posting lists that changed since the last one, and
// in a large memory nearly every list changes between two flushes, so a
// flush costs about as much as the whole index.  A fixed number of
// documents between flushes would make the work of all flushes grow with
// the square of the memory's size.  Instead the token store may hold one
// record for every kDocumentsPerRecord documents in the index, and never
// fewer than kMinRecords: a memory of fewer than 16,000 documents flushes
// every 1000th document, and a larger one writes, over all its flushes,
// a small constant multiple of its final index.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quarnel_index::flush_schedule {

inline constexpr std::uint64_t kMinRecords = 1000;
inline constexpr std::uint64_t kDocumentsPerRecord = 16;

// How many records the token store holds when a flush is due, with
// `documents` in the index.
constexpr std::uint64_t records_due(std::uint64_t documents) {
  return std::max(kMinRecords,
                  documents / kDocumentsPerRecord + (documents % kDocumentsPerRecord != 0 ? 1 : 0));
}

// True when a document just filed, which made the token store hold
// `buffered` records and the index `documents` documents, is due to flush.
constexpr bool flush_due(std::uint64_t buffered, std::uint64_t documents) {
  return buffered >= records_due(documents);
}

}  // namespace quarnel_index::flush_schedule
