#include "index/background_filer.h"

#include <cstdint>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "util/helper_thread.h"

namespace quarnel_index::background_filer {

template <class Item>
void BackgroundFiler<Item>::Target::file(const Batch& b) {
  for (std::size_t i = 0; i < b.ids.size(); ++i) file(b.ids[i], b.of(i));
}

template <class Item>
void BackgroundFiler<Item>::clear(Batch& b) {
  b.ids.clear();
  b.ends.clear();
  b.items.clear();
}

template <class Item>
BackgroundFiler<Item>::BackgroundFiler(Target& target) : target_(target) {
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

template <class Item>
BackgroundFiler<Item>::~BackgroundFiler() {
  (void)finish();
}

template <class Item>
void BackgroundFiler<Item>::add(std::uint64_t doc_id, std::span<const Item> items) {
  if (!worker_.joinable()) {
    target_.file(doc_id, items);
    return;
  }
  Batch& b = *current_;
  b.ids.push_back(doc_id);
  b.items.insert(b.items.end(), items.begin(), items.end());
  b.ends.push_back(b.items.size());
  if (full(b)) hand_over();
}

template <class Item>
void BackgroundFiler<Item>::hand_over() {
  std::unique_lock<std::mutex> l(mu_);
  full_.push_back(std::move(current_));
  cv_.notify_all();
  cv_.wait(l, [this] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
}

template <class Item>
bool BackgroundFiler<Item>::finish() {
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

template <class Item>
void BackgroundFiler<Item>::run() {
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
    // After a failed allocation the filing is incomplete: the rest is only
    // drained, so the producer never waits for a batch that is not coming.
    if (!failed) {
      try {
        target_.file(*b);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    clear(*b);
    {
      std::lock_guard<std::mutex> l(mu_);
      free_.push_back(std::move(b));
    }
    cv_.notify_all();
  }
}

void ArchiveTarget::file(const BackgroundFiler<std::uint32_t>::Batch& b) {
  if (helpers_ > 0 && !filer_ && b.ids.size() >= kParallelDocs) filer_.emplace(index_, helpers_);
  if (!filer_ || filer_->helpers() == 0 || b.ids.size() < kParallelDocs) return Target::file(b);
  docs_.clear();
  for (std::size_t i = 0; i < b.ids.size(); ++i) docs_.push_back({b.ids[i], b.of(i)});
  failed_.assign(docs_.size(), 0);
  filer_->file(docs_, failed_);
  for (std::uint8_t f : failed_) {
    if (f != 0) throw std::bad_alloc();
  }
}

template class BackgroundFiler<std::uint32_t>;
template class BackgroundFiler<char>;

}  // namespace quarnel_index::background_filer
