// BackgroundFiler: files documents into an archive index on a second
// thread while the caller goes on producing them.
//
// Reopening a memory reads every write-ahead row and files it; the two
// halves take about as long as each other, so running them side by side
// nearly halves the wait.  Documents are handed over in batches and filed
// strictly in the order they were added, exactly as calling
// merge_from_hsh_seq for each would.  When no thread can be started, add()
// files inline.
//
// The index must not be touched by anyone else until finish() returns (the
// destructor calls it).  Not thread-safe itself: one producer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "index/archive_index.h"

namespace quarnel_index::background_filer {

class BackgroundFiler {
 public:
  explicit BackgroundFiler(archive_index::ArchiveIndex& index);
  ~BackgroundFiler();
  BackgroundFiler(const BackgroundFiler&) = delete;
  BackgroundFiler& operator=(const BackgroundFiler&) = delete;

  // Files `codes` under `doc_id`, now or later; the codes are copied.
  void add(std::uint64_t doc_id, std::span<const std::uint32_t> codes);

  // Returns once everything added has been filed: true, or false when an
  // allocation failed on the filing thread, leaving the index incomplete
  // (the caller discards it).  Further adds file inline.  An allocation
  // failing in add() reaches its caller as std::bad_alloc.
  bool finish();

 private:
  struct Batch {
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> ends;  // end of each document's codes
    std::vector<std::uint32_t> codes;
    bool full() const { return ids.size() >= kDocs || codes.size() >= kCodes; }
    void clear();
  };
  static constexpr std::size_t kDocs = 2048;
  static constexpr std::size_t kCodes = 1 << 16;
  static constexpr std::size_t kBatches = 3;

  void run();
  void file(const Batch& b);
  void hand_over();

  archive_index::ArchiveIndex& index_;
  std::unique_ptr<Batch> current_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Batch>> full_;   // guarded by mu_
  std::vector<std::unique_ptr<Batch>> free_;  // guarded by mu_
  bool done_ = false;                         // guarded by mu_
  bool failed_ = false;                       // set by the filing thread as it ends
  std::thread worker_;
};

}  // namespace quarnel_index::background_filer
