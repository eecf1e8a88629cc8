#include "index/parallel_filer.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "util/huge_heap.h"

namespace quarnel_index::parallel_filer {

using archive_index::ArchiveIndex;

// Each helper takes its blocks from a heap of its own, the next after the
// caller's.
ParallelFiler::ParallelFiler(ArchiveIndex& index, unsigned helpers)
    : index_(index),
      team_(std::min(helpers, kMostHelpers), quarnel::huge_heap::thread_heap() + 1) {}

void ParallelFiler::file_here(std::span<const Document> docs, std::span<std::uint8_t> failed) {
  for (std::size_t i = 0; i < docs.size(); ++i) {
    failed[i] = 0;
    try {
      index_.merge_from_hsh_seq(docs[i].id, docs[i].codes);
    } catch (const std::bad_alloc&) {
      failed[i] = 1;
    }
  }
}

void ParallelFiler::file(std::span<const Document> docs, std::span<std::uint8_t> failed) {
  if (helpers() == 0 || docs.size() < 2) return file_here(docs, failed);
  try {
    filings_.resize(docs.size());
  } catch (const std::bad_alloc&) {
    return file_here(docs, failed);
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    filings_[i] = index_.note_document(docs[i].id);
    failed[i] = 0;
  }
  deal(docs);
  docs_ = docs;
  failed_ = failed;
  team_.run([this](unsigned taker) { file_share(shares_[taker]); });
}

void ParallelFiler::deal(std::span<const Document> docs) {
  // Dealt once, from a run large enough to weigh the drawers: a drawer
  // filed by the same thread run after run finds its lists in that thread's
  // cache, and its new blocks in that thread's heap.
  if (dealt_from_ >= std::min(docs.size(), kSample)) return;
  dealt_from_ = std::min(docs.size(), kSample);
  std::array<std::size_t, ArchiveIndex::kDrawers> codes{};
  const std::size_t step = std::max<std::size_t>(1, docs.size() / kSample);
  for (std::size_t i = 0; i < docs.size(); i += step) {
    for (std::uint32_t c : docs[i].codes) ++codes[(c >> 16) & 0xF];
  }
  std::array<unsigned, ArchiveIndex::kDrawers> order{};
  for (unsigned n = 0; n < order.size(); ++n) order[n] = n;
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return codes[a] > codes[b]; });
  const unsigned takers = helpers() + 1;
  std::array<std::size_t, kMostHelpers + 1> load{};
  shares_.fill(0);
  for (unsigned n : order) {
    unsigned least = 0;
    for (unsigned t = 1; t < takers; ++t) {
      if (load[t] < load[least]) least = t;
    }
    // A drawer without a sampled code still has its taker.
    load[least] += codes[n] + 1;
    shares_[least] |= static_cast<DrawerSet>(1u << n);
  }
}

void ParallelFiler::file_share(DrawerSet drawers) {
  if (drawers == 0) return;
  for (std::size_t i = 0; i < docs_.size(); ++i) {
    try {
      index_.file_codes(filings_[i], docs_[i].id, docs_[i].codes, drawers);
    } catch (const std::bad_alloc&) {
      // Another thread may mark the same document.
      std::atomic_ref<std::uint8_t>(failed_[i]).store(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace quarnel_index::parallel_filer
