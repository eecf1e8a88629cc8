// ParallelFiler: files a run of documents into an archive index on several
// threads at once, each filing the codes of drawers of its own.
//
// A drawer's lists, skip entries and bitmaps belong to it alone, so threads
// that take disjoint drawers file side by side without a lock.  Each files
// the run's documents in their order, so the index ends exactly as
// merge_from_hsh_seq called for each document in turn leaves it.  The
// drawers hold very different shares of a text's codes (the three largest
// some two thirds of them), so they are dealt out by the codes a sample of
// the documents holds, the largest first, each to the thread with the
// fewest so far; once, on the first run large enough, so that each drawer
// stays with one thread.  Each helper takes its blocks from a heap of its
// own (huge_heap.h).  The calling thread takes a share as well, and file()
// returns once every share is filed.
//
// Not thread-safe itself: one caller.  Nobody else may touch the index
// while file() runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/archive_index.h"
#include "util/helper_team.h"

namespace quarnel_index::parallel_filer {

class ParallelFiler {
 public:
  struct Document {
    std::uint64_t id;
    std::span<const std::uint32_t> codes;
  };

  // Starts up to `helpers` threads beside the caller's; fewer, or none,
  // when the system will not start more.
  ParallelFiler(archive_index::ArchiveIndex& index, unsigned helpers);
  ParallelFiler(const ParallelFiler&) = delete;
  ParallelFiler& operator=(const ParallelFiler&) = delete;

  unsigned helpers() const { return team_.helpers(); }
  // Helpers at most; they take the heaps after the caller's, this many.
  static constexpr unsigned kMostHelpers = 7;

  // Files `docs` in order.  failed[i] (failed has one entry per document)
  // becomes 1 for each document whose filing ran out of memory, which
  // leaves it partly filed, and 0 for every other; the documents after one
  // that failed are filed all the same, as with merge_from_hsh_seq.
  void file(std::span<const Document> docs, std::span<std::uint8_t> failed);

 private:
  using DrawerSet = archive_index::ArchiveIndex::DrawerSet;
  using Filing = archive_index::ArchiveIndex::Filing;
  // Documents sampled to weigh the drawers of a run.
  static constexpr std::size_t kSample = 256;

  // Every document in turn on this thread alone.
  void file_here(std::span<const Document> docs, std::span<std::uint8_t> failed);
  // Files the run's codes of `drawers`.  Throws what filing throws, but
  // std::bad_alloc, which marks the document failed.
  void file_share(DrawerSet drawers);
  // Deals the drawers out to the caller and the helpers.
  void deal(std::span<const Document> docs);

  archive_index::ArchiveIndex& index_;
  std::vector<Filing> filings_;                       // of the run's documents
  std::array<DrawerSet, kMostHelpers + 1> shares_{};  // [0] the caller's
  std::size_t dealt_from_ = 0;                        // documents the deal was weighed on
  // The run being filed, which every share reads.
  std::span<const Document> docs_;
  std::span<std::uint8_t> failed_;
  quarnel::HelperTeam team_;
};

}  // namespace quarnel_index::parallel_filer
