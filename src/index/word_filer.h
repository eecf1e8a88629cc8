// WordFiler: files the stored words of a run of documents into a word
// index on several threads at once, each filing shards of its own.
//
// A shard's table, lists and skip entries belong to it alone, so threads
// that take disjoint shards file side by side without a lock; the bitmaps
// they make are given their places once every shard is filed, in the order
// filing the documents in turn gives them (WordIndex::begin_run()).  A run
// whose ids do not ascend past those filed before is filed in turn on the
// caller's thread, as it is without helpers.  Each helper takes its blocks
// from a heap of its own (huge_heap.h).  The calling thread takes a share
// as well, and file() returns once every share is filed.
//
// Not thread-safe itself: one caller.  Nobody else may touch the index
// while file() runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/background_filer.h"
#include "index/word_index.h"
#include "util/helper_team.h"

namespace quarnel_index::word_filer {

class WordFiler {
 public:
  using StoredDocument = word_index::WordIndex::StoredDocument;

  // Helpers at most: one shard each beside the caller's.
  static constexpr unsigned kMostHelpers = word_index::WordIndex::kShards - 1;

  // Starts up to `helpers` threads beside the caller's, taking heaps
  // first_heap, first_heap + 1, ...; fewer, or none, when the system will
  // not start more.
  WordFiler(word_index::WordIndex& index, unsigned helpers, unsigned first_heap);
  WordFiler(const WordFiler&) = delete;
  WordFiler& operator=(const WordFiler&) = delete;

  unsigned helpers() const { return team_.helpers(); }

  // Files `docs` as WordIndex::add_stored() for each in turn would.
  // Returns the first document whose filing ran out of memory (which
  // leaves it partly filed; the documents after it are filed all the
  // same), or docs.size().
  std::size_t file(std::span<const StoredDocument> docs);

 private:
  std::size_t file_here(std::span<const StoredDocument> docs);
  // Files the run's shards taken by `taker` (0 the caller), keeping the
  // first document that failed.
  void file_share(unsigned taker);

  word_index::WordIndex& index_;
  // The run being filed, which every share reads, and per taker the first
  // document that failed.
  std::span<const StoredDocument> docs_;
  std::array<std::size_t, word_index::WordIndex::kShards> failed_{};
  quarnel::HelperTeam team_;
};

// The stored words of `words` rows, handed over by a background filer
// (background_filer.h), filed through a word filer with `helpers` threads
// taking heaps from first_heap on, started with the first batch of at
// least kParallelDocs documents; a smaller batch is filed in turn.
class WordsTarget final : public background_filer::BackgroundFiler<char>::Target {
 public:
  static constexpr std::size_t kParallelDocs = 1024;
  WordsTarget(word_index::WordIndex& index, unsigned helpers, unsigned first_heap)
      : index_(index), helpers_(helpers), first_heap_(first_heap) {}
  void file(std::uint64_t doc_id, std::span<const char> words) override;
  void file(const background_filer::BackgroundFiler<char>::Batch& b) override;

 private:
  word_index::WordIndex& index_;
  const unsigned helpers_;
  const unsigned first_heap_;
  std::optional<WordFiler> filer_;
  std::vector<WordFiler::StoredDocument> docs_;  // of the batch being filed
};

}  // namespace quarnel_index::word_filer
