#include "index/background_filer.h"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "util/helper_thread.h"

namespace quarnel_index::background_filer {

void BackgroundFiler::Batch::clear() {
  ids.clear();
  ends.clear();
  codes.clear();
}

BackgroundFiler::BackgroundFiler(archive_index::ArchiveIndex& index) : index_(index) {
  current_ = std::make_unique<Batch>();
  // Room for every batch, so that handing one back (also after an
  // allocation failed) never allocates.
  free_.reserve(kBatches);
  for (std::size_t i = 1; i < kBatches; ++i) free_.push_back(std::make_unique<Batch>());
  try {
    worker_ = quarnel::start_helper_thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: add() files inline.
  }
}

BackgroundFiler::~BackgroundFiler() { (void)finish(); }

void BackgroundFiler::add(std::uint64_t doc_id, std::span<const std::uint32_t> codes) {
  if (!worker_.joinable()) {
    index_.merge_from_hsh_seq(doc_id, codes);
    return;
  }
  Batch& b = *current_;
  b.ids.push_back(doc_id);
  b.codes.insert(b.codes.end(), codes.begin(), codes.end());
  b.ends.push_back(b.codes.size());
  if (b.full()) hand_over();
}

void BackgroundFiler::hand_over() {
  std::unique_lock<std::mutex> l(mu_);
  full_.push_back(std::move(current_));
  cv_.notify_all();
  cv_.wait(l, [this] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
}

bool BackgroundFiler::finish() {
  if (!worker_.joinable()) return !failed_;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!current_->ids.empty()) {
      full_.push_back(std::move(current_));
      current_ = std::make_unique<Batch>();
    }
    done_ = true;
  }
  cv_.notify_all();
  worker_.join();
  return !failed_;
}

void BackgroundFiler::run() {
  // The thread's exception state (in thread-local storage the loader
  // allocates on first use) is claimed now: throwing bad_alloc once the
  // heap is exhausted must not need memory of its own.  (The call is pure:
  // its value is kept so that it is made.)
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
  bool failed = false;
  for (;;) {
    std::unique_ptr<Batch> b;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return !full_.empty() || done_; });
      if (full_.empty()) {  // done_ and nothing left
        failed_ = failed;
        return;
      }
      b = std::move(full_.front());
      full_.pop_front();
    }
    // After a failed allocation the index is incomplete: the rest is only
    // drained, so the producer never waits for a batch that is not coming.
    if (!failed) {
      try {
        file(*b);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    b->clear();
    {
      std::lock_guard<std::mutex> l(mu_);
      free_.push_back(std::move(b));
    }
    cv_.notify_all();
  }
}

void BackgroundFiler::file(const Batch& b) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < b.ids.size(); ++i) {
    index_.merge_from_hsh_seq(
        b.ids[i], std::span<const std::uint32_t>(b.codes).subspan(begin, b.ends[i] - begin));
    begin = b.ends[i];
  }
}

}  // namespace quarnel_index::background_filer
