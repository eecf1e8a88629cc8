// BackgroundFiler: files documents on a second thread while the caller
// goes on producing them.
//
// Reopening a memory reads every write-ahead row and files it, then every
// row of its words; reading and filing take about as long as each other,
// so running them side by side nearly halves the wait.  Documents (an id
// and its items: the codes of a write-ahead row, the bytes of a words row)
// are copied into batches and handed to a Target, which files them
// strictly in the order they were added.  When no thread can be started,
// add() files inline.
//
// The target, and what it files into, must not be touched by anyone else
// until finish() returns (the destructor calls it).  Not thread-safe
// itself: one producer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "index/archive_index.h"
#include "index/parallel_filer.h"

namespace quarnel_index::background_filer {

template <class Item>
class BackgroundFiler {
 public:
  struct Batch {
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> ends;  // end of each document's items
    std::vector<Item> items;
    std::span<const Item> of(std::size_t i) const {
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::span<const Item>(items).subspan(begin, ends[i] - begin);
    }
  };

  // Files what the filer hands over.  Both calls throw std::bad_alloc when
  // memory runs out, which ends the filing.
  class Target {
   public:
    virtual ~Target() = default;
    // One document, on the caller's thread when there is no other.
    virtual void file(std::uint64_t doc_id, std::span<const Item> items) = 0;
    // A batch's documents in order; by default one after another.
    virtual void file(const Batch& b);
  };

  explicit BackgroundFiler(Target& target);
  ~BackgroundFiler();
  BackgroundFiler(const BackgroundFiler&) = delete;
  BackgroundFiler& operator=(const BackgroundFiler&) = delete;

  // Files `items` under `doc_id`, now or later; the items are copied.
  void add(std::uint64_t doc_id, std::span<const Item> items);

  // Returns once everything added has been filed: true, or false when an
  // allocation failed on the filing thread, leaving the filing incomplete
  // (the caller discards it).  Further adds file inline.  An allocation
  // failing in add() reaches its caller as std::bad_alloc.
  bool finish();

 private:
  static constexpr std::size_t kDocs = 2048;
  static constexpr std::size_t kItems = (std::size_t{1} << 18) / sizeof(Item);
  static constexpr std::size_t kBatches = 3;

  static bool full(const Batch& b) { return b.ids.size() >= kDocs || b.items.size() >= kItems; }
  static void clear(Batch& b);
  void run();
  void hand_over();

  Target& target_;
  std::unique_ptr<Batch> current_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Batch>> full_;   // guarded by mu_
  std::vector<std::unique_ptr<Batch>> free_;  // guarded by mu_
  bool done_ = false;                         // guarded by mu_
  bool failed_ = false;                       // set by the filing thread as it ends
  std::thread worker_;
};

// The codes of write-ahead rows, into an archive index's drawers.  A batch
// of at least kParallelDocs documents is filed by `helpers` more threads
// as well (parallel_filer.h), started with the first such batch.
class ArchiveTarget final : public BackgroundFiler<std::uint32_t>::Target {
 public:
  static constexpr std::size_t kParallelDocs = 1024;
  explicit ArchiveTarget(archive_index::ArchiveIndex& index, unsigned helpers = 0)
      : index_(index), helpers_(helpers) {}
  void file(std::uint64_t doc_id, std::span<const std::uint32_t> codes) override {
    index_.merge_from_hsh_seq(doc_id, codes);
  }
  void file(const BackgroundFiler<std::uint32_t>::Batch& b) override;

 private:
  archive_index::ArchiveIndex& index_;
  const unsigned helpers_;
  std::optional<parallel_filer::ParallelFiler> filer_;
  std::vector<parallel_filer::ParallelFiler::Document> docs_;  // of the batch being filed
  std::vector<std::uint8_t> failed_;
};

extern template class BackgroundFiler<std::uint32_t>;
extern template class BackgroundFiler<char>;

}  // namespace quarnel_index::background_filer
