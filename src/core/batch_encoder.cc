#include "core/batch_encoder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "hsh/hsh_code.h"
#include "hsh/word_code.h"
#include "index/flush_schedule.h"
#include "util/crc32.h"
#include "util/helper_thread.h"
#include "util/interrupt.h"

namespace quarnel_core {

using quarnel_index::flush_schedule::flush_due;

BatchEncoder::BatchEncoder(const quarnel_hsh::encoder::Encoder& encoder,
                           std::span<const std::string_view> texts, std::size_t buffered,
                           std::uint64_t documents, bool with_words)
    : encoder_(encoder), texts_(texts), with_words_(with_words) {
  // The flush points, counted ahead: every text is a document filed.
  for (std::uint64_t i = 0, b = buffered, d = documents; i < texts.size(); ++i) {
    if (!flush_due(++b, ++d)) continue;
    b = 0;
    flush_points_.push_back(i);
    last_flush_ = i;
  }
  if (texts.size() >= kBackgroundTexts) {
    // The cache of an encoder with centres makes a text's codes depend on
    // the texts before it: one thread, in order.
    const unsigned threads = encoder.has_centers()
                                 ? 1
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    in_background_ = true;  // before a thread starts, which reads it
    try {
      workers_.reserve(threads);
      for (unsigned k = 0; k < threads; ++k)
        workers_.push_back(quarnel::start_helper_thread(
            [this] { run(); }, [] { quarnel_hsh::encoder::Encoder::claim_thread_locals(); }));
    } catch (const std::system_error&) {
      // Fewer threads, or none: then encoded here.
    } catch (const std::bad_alloc&) {
    }
    if (!workers_.empty()) return;
    in_background_ = false;
  }
  while (!finished_) {
    if (claimed_ >= texts_.size()) {
      finished_ = true;
      break;
    }
    std::unique_ptr<Block> b;
    try {
      b = take_spare();
    } catch (const std::bad_alloc&) {
      oom_at_ = claimed_;
      hand_out();
      break;
    }
    b->first = claimed_;
    claimed_ = block_end(claimed_);
    encode_block(*b, claimed_);
    complete(std::move(b));
  }
}

BatchEncoder::~BatchEncoder() {
  if (workers_.empty()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::unique_ptr<BatchEncoder::Block> BatchEncoder::take_spare() {
  // A job posted may read blocks released after its post: those are not
  // filled again before it has run.
  if (spare_.empty() || job_ != nullptr || job_running_) return std::make_unique<Block>();
  std::unique_ptr<Block> b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

std::size_t BatchEncoder::block_end(std::size_t first) const {
  std::size_t end = first, bytes = 0;
  while (end < texts_.size() && end - first < kBlockTexts && bytes < kBlockBytes) {
    bytes += texts_[end++].size();
  }
  return end;
}

void BatchEncoder::encode_block(Block& b, std::size_t end) {
  b.texts.clear();
  b.codes.clear();
  b.bytes.clear();
  b.words.clear();
  b.code_ends.clear();
  b.byte_ends.clear();
  b.word_ends.clear();
  b.stopped = false;
  b.error.reset();
  b.out_of_memory = false;
  b.thrown = nullptr;
  auto flush = std::lower_bound(flush_points_.begin(), flush_points_.end(), b.first);
  for (std::size_t i = b.first; i < end; ++i) {
    // Encoding ahead of the first transaction, on the caller's thread, may
    // take long for many texts; the caller may stop it between two.
    if (!in_background_ && (unasked_bytes_ += texts_[i].size()) > kAskEvery) {
      unasked_bytes_ = 0;
      if (quarnel::interrupt_requested()) {
        b.error =
            quarnel_hsh::error::EncodeError::of(quarnel_hsh::error::EncodeError::Kind::Interrupted);
        b.stopped = true;
        break;
      }
    }
    const std::size_t codes_before = b.codes.size(), bytes_before = b.bytes.size(),
                      words_before = b.words.size();
    try {
      // Straight into the block: a huge text's codes are held once.
      b.word_codes.clear();
      auto encoded =
          encoder_.encode_into(texts_[i], b.codes, with_words_ ? &b.word_codes : nullptr);
      if (!encoded) {
        b.codes.resize(codes_before);
        b.error = std::move(encoded).error();
        b.stopped = true;
        break;
      }
      const auto codes = std::span<const std::uint32_t>(b.codes).subspan(codes_before);
      if (codes.size() > kBlockTexts * 64) {
        b.bytes.reserve(b.bytes.size() + 4 + 3 * codes.size());
        if (with_words_) {
          b.words.reserve(b.words.size() + quarnel_hsh::word_code::stored_words_size(codes.size()));
        }
      }
      quarnel_hsh::hsh_code::append_encoded_seq(codes, b.bytes);
      if (with_words_) quarnel_hsh::word_code::append_stored_words(b.word_codes, b.words);
      b.code_ends.push_back(b.codes.size());
      b.byte_ends.push_back(b.bytes.size());
      b.word_ends.push_back(b.words.size());
      b.texts.emplace_back();
    } catch (const std::bad_alloc&) {
      // The text is dropped whole, as if it had failed to encode; shrinking
      // back allocates nothing.
      b.codes.resize(codes_before);
      b.bytes.resize(bytes_before);
      b.words.resize(words_before);
      b.code_ends.resize(b.texts.size());
      b.byte_ends.resize(b.texts.size());
      b.word_ends.resize(b.texts.size());
      b.out_of_memory = true;
      b.stopped = true;
      break;
    }
    while (flush != flush_points_.end() && *flush < i) ++flush;
    b.texts.back().flush = flush != flush_points_.end() && *flush == i;
  }
  // The buffers are complete: point every text into them.
  std::size_t code_begin = 0, byte_begin = 0, word_begin = 0;
  for (std::size_t k = 0; k < b.texts.size(); ++k) {
    b.texts[k].codes =
        std::span<const std::uint32_t>(b.codes).subspan(code_begin, b.code_ends[k] - code_begin);
    b.texts[k].bytes = std::string_view(b.bytes).substr(byte_begin, b.byte_ends[k] - byte_begin);
    b.texts[k].checksum = quarnel::crc32(b.texts[k].bytes);
    b.texts[k].words = std::string_view(b.words).substr(word_begin, b.word_ends[k] - word_begin);
    word_begin = b.word_ends[k];
    code_begin = b.code_ends[k];
    byte_begin = b.byte_ends[k];
  }
}

void BatchEncoder::keep_spare(std::unique_ptr<Block> b) {
  try {
    spare_.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    // Freed instead.
  }
}

void BatchEncoder::complete(std::unique_ptr<Block> b) {
  if (finished_) {
    keep_spare(std::move(b));
    return;
  }
  try {
    done_.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    // The block is lost: nothing from its first text on is handed out.
    oom_at_ = std::min(oom_at_, b->first);
  }
  hand_out();
}

void BatchEncoder::hand_out() {
  while (!finished_) {
    if (encoded_ == oom_at_) {
      out_of_memory_ = true;
      finished_ = true;
      break;
    }
    auto next = std::find_if(done_.begin(), done_.end(),
                             [&](const std::unique_ptr<Block>& d) { return d->first == encoded_; });
    if (next == done_.end()) break;
    std::unique_ptr<Block> b = std::move(*next);
    done_.erase(next);
    const std::size_t n = b->texts.size();
    if (b->stopped) {
      // Nothing after the text it stopped at is handed out.
      error_ = std::move(b->error);
      out_of_memory_ = b->out_of_memory;
      thrown_ = b->thrown;
      finished_ = true;
    }
    if (n == 0) {
      keep_spare(std::move(b));
    } else {
      try {
        blocks_.push_back(std::move(b));  // unchanged when it throws
      } catch (const std::bad_alloc&) {
        oom_at_ = encoded_;
        continue;
      }
    }
    encoded_ += n;
    if (encoded_ == texts_.size()) finished_ = true;
  }
  if (finished_) {
    for (std::unique_ptr<Block>& d : done_) keep_spare(std::move(d));
    done_.clear();
  }
}

void BatchEncoder::run() {
  // Encoding ahead is background work: on a busy machine the program's own
  // threads, the writing one among them, go first.  (Lowering a thread's
  // priority needs no right; a failure leaves it as it is.)
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno == 0)
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(nice_now + 5, 19));
  for (;;) {
    std::unique_ptr<Block> b;
    std::size_t end = 0;
    bool more = false;  // room for another thread's block
    Job job = nullptr;
    void* arg = nullptr;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] {
        return job_ != nullptr || stop_ ||
               (!finished_ && claimed_ < std::min(texts_.size(), oom_at_) &&
                claimed_ < asked_ + kAheadTexts);
      });
      // A job comes first, even when stopping: the caller counts on it.
      if (job_ != nullptr) {
        job = std::exchange(job_, nullptr);
        arg = job_arg_;
        job_running_ = true;
      } else if (stop_) {
        return;
      } else {
        try {
          b = take_spare();
        } catch (const std::bad_alloc&) {
          oom_at_ = std::min(oom_at_, claimed_);
          hand_out();
          l.unlock();
          cv_.notify_all();
          continue;
        }
        b->first = claimed_;
        end = claimed_ = block_end(claimed_);
        more = claimed_ < std::min(texts_.size(), oom_at_) && claimed_ < asked_ + kAheadTexts;
      }
    }
    if (more) cv_.notify_one();
    if (job != nullptr) {
      job(arg);
      {
        std::lock_guard<std::mutex> l(mu_);
        job_running_ = false;
      }
      cv_.notify_all();
      continue;
    }
    try {
      encode_block(*b, end);
    } catch (...) {
      // What was encoded of the block is dropped with it.
      b->texts.clear();
      b->stopped = true;
      b->thrown = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      complete(std::move(b));
    }
    cv_.notify_all();
  }
}

void BatchEncoder::post(Job job, void* arg) {
  if (workers_.empty()) {
    job(arg);
    return;
  }
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return job_ == nullptr && !job_running_; });
  job_ = job;
  job_arg_ = arg;
  l.unlock();
  cv_.notify_all();
}

void BatchEncoder::wait_job() {
  if (workers_.empty()) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return job_ == nullptr && !job_running_; });
}

bool BatchEncoder::job_done() {
  if (workers_.empty()) return true;
  std::lock_guard<std::mutex> l(mu_);
  return job_ == nullptr && !job_running_;
}

void BatchEncoder::ask(std::size_t i) {
  if (i + 1 > asked_) {
    asked_ = i + 1;
    // Room for one block, the usual step: one waiting thread takes it, and
    // wakes another when it leaves room behind.  (Waking every thread for
    // every block cost the caller, who wakes them, a twentieth of a large
    // batch.)  The caller, who asks, is not among the waiters.
    cv_.notify_one();
  }
}

bool BatchEncoder::wait_for(std::size_t i, std::chrono::steady_clock::time_point deadline) {
  if (workers_.empty() || i < known_encoded_) return true;
  std::unique_lock<std::mutex> l(mu_);
  ask(i);
  const bool ready = cv_.wait_until(l, deadline, [&] { return encoded_ > i || finished_; });
  known_encoded_ = encoded_;
  return ready;
}

EncodedText* BatchEncoder::get(std::size_t i) {
  if (last_block_ != nullptr && i >= last_block_->first &&
      i - last_block_->first < last_block_->texts.size()) {
    return &last_block_->texts[i - last_block_->first];
  }
  if (i >= texts_.size()) return nullptr;
  std::unique_lock<std::mutex> l(mu_, std::defer_lock);
  if (!workers_.empty()) {
    l.lock();
    ask(i);
    cv_.wait(l, [&] { return encoded_ > i || finished_; });
    known_encoded_ = encoded_;
    // What encoding threw reaches the caller with the text that threw it.
    if (encoded_ <= i && thrown_) std::rethrow_exception(thrown_);
  }
  if (encoded_ <= i) return nullptr;
  // The block holding i: the last one starting at or before it.
  auto it =
      std::upper_bound(blocks_.begin(), blocks_.end(), i,
                       [](std::size_t v, const std::unique_ptr<Block>& b) { return v < b->first; });
  last_block_ = std::prev(it)->get();
  return &last_block_->texts[i - last_block_->first];
}

void BatchEncoder::release_before(std::size_t i) {
  std::unique_lock<std::mutex> l(mu_, std::defer_lock);
  if (!workers_.empty()) l.lock();
  while (!blocks_.empty() && blocks_.front()->first + blocks_.front()->texts.size() <= i) {
    if (blocks_.front().get() == last_block_) last_block_ = nullptr;
    keep_spare(std::move(blocks_.front()));
    blocks_.pop_front();
  }
}

}  // namespace quarnel_core
