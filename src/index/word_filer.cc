/*
 * Files runs of stored documents into a word index, sharing its shards between the calling thread
 * and helpers. A parallel run passes through begin_run(), the shares and end_run(), in that order;
 * otherwise the documents are filed one by one. WordsTarget sends large batches this way and turns
 * a reported failure into std::bad_alloc.
 */
#include "index/word_filer.h"

#include <algorithm>
#include <new>

namespace quarnel_index::word_filer {

using word_index::WordIndex;

WordFiler::WordFiler(WordIndex& index, unsigned helpers, unsigned first_heap)
    : index_(index), team_(std::min(helpers, kMostHelpers), first_heap) {}

std::size_t WordFiler::file_here(std::span<const StoredDocument> docs) {
  std::size_t failed = docs.size();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    try {
      index_.add_stored(docs[i].id, docs[i].words);
    } catch (const std::bad_alloc&) {
      if (failed == docs.size()) failed = i;
    }
  }
  return failed;
}

std::size_t WordFiler::file(std::span<const StoredDocument> docs) {
  if (helpers() == 0 || docs.size() < 2 || !index_.begin_run(docs)) return file_here(docs);
  docs_ = docs;
  // docs.size() stands for no failure, so the minimum over all slots, idle ones included, is the
  // earliest failed document.
  failed_.fill(docs.size());
  // The bitmaps made are placed (or, memory running out, dropped) whatever
  // else happened: no slot may keep naming one.
  try {
    team_.run([this](unsigned taker) { file_share(taker); });
  } catch (...) {
    (void)index_.end_run();
    throw;
  }
  // A failure here is tied to no single document, so the whole run is reported as failed from its
  // first.
  if (!index_.end_run()) return 0;
  return *std::min_element(failed_.begin(), failed_.end());
}

void WordFiler::file_share(unsigned taker) {
  const unsigned takers = helpers() + 1;
  // Stepping by the number of takers keeps shares disjoint: with 3 helpers, taker 1 files shards
  // 1, 5, 9 and so on below kShards.
  for (unsigned n = taker; n < WordIndex::kShards; n += takers) {
    failed_[taker] = std::min(failed_[taker], index_.file_shard(n, docs_));
  }
}

void WordsTarget::file(std::uint64_t doc_id, std::span<const char> words) {
  index_.add_stored(doc_id, std::string_view(words.data(), words.size()));
}

void WordsTarget::file(const background_filer::BackgroundFiler<char>::Batch& b) {
  if (b.ids.size() < kParallelDocs) return Target::file(b);
  if (!filer_) filer_.emplace(index_, helpers_, first_heap_);
  docs_.clear();
  docs_.reserve(b.ids.size());
  for (std::size_t i = 0; i < b.ids.size(); ++i) {
    const std::span<const char> words = b.of(i);
    docs_.push_back({b.ids[i], std::string_view(words.data(), words.size())});
  }
  if (filer_->file(docs_) != docs_.size()) throw std::bad_alloc();
}

}  // namespace quarnel_index::word_filer
