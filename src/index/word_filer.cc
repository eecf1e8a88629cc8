#include "index/word_filer.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "util/helper_thread.h"
#include "util/huge_heap.h"

namespace quarnel_index::word_filer {

using word_index::WordIndex;

WordFiler::WordFiler(WordIndex& index, unsigned helpers, unsigned first_heap) : index_(index) {
  helpers = std::min(helpers, kMostHelpers);
  try {
    threads_.reserve(helpers);
    for (unsigned h = 0; h < helpers; ++h) {
      threads_.push_back(quarnel::start_helper_thread(
          [this, h] { run(h + 1); },
          [first_heap, h] { quarnel::huge_heap::set_thread_heap(first_heap + h); }));
    }
  } catch (const std::system_error&) {
    // Fewer helpers, or none.
  } catch (const std::bad_alloc&) {
  }
}

WordFiler::~WordFiler() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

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
  if (threads_.empty() || docs.size() < 2 || !index_.begin_run(docs)) return file_here(docs);
  {
    std::lock_guard<std::mutex> l(mu_);
    docs_ = docs;
    failed_.fill(docs.size());
    thrown_ = nullptr;
    busy_ = helpers();
    ++run_;
  }
  cv_.notify_all();
  std::exception_ptr mine;
  try {
    file_share(0);
  } catch (...) {
    mine = std::current_exception();
  }
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return busy_ == 0; });
  docs_ = {};
  l.unlock();
  std::size_t failed = *std::min_element(failed_.begin(), failed_.end());
  // The bitmaps made are placed (or, memory running out, dropped) whatever
  // else happened: no slot may keep naming one.
  if (!index_.end_run()) failed = 0;
  if (mine) std::rethrow_exception(mine);
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return failed;
}

void WordFiler::file_share(unsigned taker) {
  const unsigned takers = helpers() + 1;
  for (unsigned n = taker; n < WordIndex::kShards; n += takers) {
    failed_[taker] = std::min(failed_[taker], index_.file_shard(n, docs_));
  }
}

void WordFiler::run(unsigned helper) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || run_ != seen; });
      if (stop_) return;
      seen = run_;
    }
    std::exception_ptr thrown;
    try {
      file_share(helper);
    } catch (...) {
      thrown = std::current_exception();
    }
    bool last = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (thrown && !thrown_) thrown_ = std::move(thrown);
      last = --busy_ == 0;
    }
    if (last) cv_.notify_all();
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
