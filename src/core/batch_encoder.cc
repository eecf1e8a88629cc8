#include "core/batch_encoder.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "hsh/hsh_code.h"
#include "hsh/word_code.h"
#include "index/flush_schedule.h"
#include "util/crc32.h"
#include "util/interrupt.h"

namespace quarnel_core {

using quarnel_index::flush_schedule::flush_due;

BatchEncoder::BatchEncoder(const quarnel_hsh::encoder::Encoder& encoder,
                           std::span<const std::string_view> texts, std::size_t buffered,
                           std::uint64_t documents, bool with_words)
    : encoder_(encoder), texts_(texts), with_words_(with_words), buffered_(buffered),
      documents_(documents) {
  // The flush points, as encode_block() will set them, counted ahead for
  // the last one.
  for (std::uint64_t i = 0, b = buffered, d = documents; i < texts.size(); ++i) {
    if (!flush_due(++b, ++d)) continue;
    b = 0;
    last_flush_ = i;
  }
  if (texts.size() >= kBackgroundTexts) {
    try {
      in_background_ = true;  // before the thread starts, which reads it
      worker_ = std::thread([this] { run(); });
      return;
    } catch (const std::system_error&) {
      // No thread: encode here.
      in_background_ = false;
    }
  }
  while (!finished_) {
    std::unique_ptr<Block> b = take_spare();
    if (!encode_block(*b)) finished_ = true;
    encoded_ += b->texts.size();
    if (!b->texts.empty()) blocks_.push_back(std::move(b));
  }
}

BatchEncoder::~BatchEncoder() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

std::unique_ptr<BatchEncoder::Block> BatchEncoder::take_spare() {
  if (spare_.empty()) return std::make_unique<Block>();
  std::unique_ptr<Block> b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

bool BatchEncoder::encode_block(Block& b) {
  b.first = next_;
  b.texts.clear();
  b.codes.clear();
  b.bytes.clear();
  b.words.clear();
  b.code_ends.clear();
  b.byte_ends.clear();
  b.word_ends.clear();
  bool more = true;
  while (next_ < texts_.size() && b.texts.size() < kBlockTexts && b.codes.size() < kBlockCodes) {
    // Encoding ahead of the first transaction, on the caller's thread, may
    // take long for many texts; the caller may stop it between two.
    if (!in_background_ && (unasked_bytes_ += texts_[next_].size()) > kAskEvery) {
      unasked_bytes_ = 0;
      if (quarnel::interrupt_requested()) {
        error_ = quarnel_hsh::error::EncodeError::of(quarnel_hsh::error::EncodeError::Kind::Interrupted);
        more = false;
        break;
      }
    }
    const std::size_t codes_before = b.codes.size(), bytes_before = b.bytes.size(),
                      words_before = b.words.size();
    try {
      // Straight into the block: a huge text's codes are held once.
      b.word_codes.clear();
      auto encoded = encoder_.encode_into(texts_[next_], b.codes, with_words_ ? &b.word_codes : nullptr);
      if (!encoded) {
        b.codes.resize(codes_before);
        error_ = std::move(encoded).error();
        more = false;
        break;
      }
      const auto codes = std::span<const std::uint32_t>(b.codes).subspan(codes_before);
      if (codes.size() > kBlockCodes) {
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
      out_of_memory_ = true;
      more = false;
      break;
    }
    EncodedText& t = b.texts.back();
    t.flush = flush_due(++buffered_, ++documents_);
    if (t.flush) buffered_ = 0;
    ++next_;
  }
  // The buffers are complete: point every text into them.
  std::size_t code_begin = 0, byte_begin = 0, word_begin = 0;
  for (std::size_t k = 0; k < b.texts.size(); ++k) {
    b.texts[k].codes = std::span<const std::uint32_t>(b.codes).subspan(
        code_begin, b.code_ends[k] - code_begin);
    b.texts[k].bytes = std::string_view(b.bytes).substr(byte_begin, b.byte_ends[k] - byte_begin);
    b.texts[k].checksum = quarnel::crc32(b.texts[k].bytes);
    b.texts[k].words = std::string_view(b.words).substr(word_begin, b.word_ends[k] - word_begin);
    word_begin = b.word_ends[k];
    code_begin = b.code_ends[k];
    byte_begin = b.byte_ends[k];
  }
  return more && next_ < texts_.size();
}

void BatchEncoder::run() {
  const quarnel::HelperThreadScope helper;
  bool encoding = true;
  for (;;) {
    std::unique_ptr<Block> b;
    Job job = nullptr;
    void* arg = nullptr;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] {
        return job_ != nullptr || stop_ || (encoding && encoded_ < asked_ + kAhead * kBlockTexts);
      });
      // A job comes first, even when stopping: the caller counts on it.
      if (job_ != nullptr) {
        job = std::exchange(job_, nullptr);
        arg = job_arg_;
        job_running_ = true;
      } else if (stop_) {
        return;
      } else {
        b = take_spare();
      }
    }
    if (job != nullptr) {
      job(arg);
      {
        std::lock_guard<std::mutex> l(mu_);
        job_running_ = false;
      }
      cv_.notify_all();
      continue;
    }
    bool more = false;
    std::exception_ptr thrown;
    try {
      more = encode_block(*b);
    } catch (...) {
      thrown = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (thrown) {
        thrown_ = thrown;
        more = false;
      } else if (!b->texts.empty()) {
        encoded_ += b->texts.size();
        blocks_.push_back(std::move(b));
      }
      if (b) spare_.push_back(std::move(b));
      if (!more) finished_ = true;
    }
    cv_.notify_all();
    // Once every text is encoded the thread stays for the caller's jobs.
    if (!more) encoding = false;
  }
}

void BatchEncoder::post(Job job, void* arg) {
  if (!worker_.joinable()) {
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
  if (!worker_.joinable()) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return job_ == nullptr && !job_running_; });
}

void BatchEncoder::ask(std::size_t i) {
  if (i + 1 > asked_) {
    asked_ = i + 1;
    cv_.notify_all();
  }
}

bool BatchEncoder::wait_for(std::size_t i, std::chrono::steady_clock::time_point deadline) {
  if (!worker_.joinable() || i < known_encoded_) return true;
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
  if (worker_.joinable()) {
    l.lock();
    ask(i);
    cv_.wait(l, [&] { return encoded_ > i || finished_; });
    known_encoded_ = encoded_;
    // What encoding threw reaches the caller with the text that threw it.
    if (encoded_ <= i && thrown_) std::rethrow_exception(thrown_);
  }
  if (encoded_ <= i) return nullptr;
  // The block holding i: the last one starting at or before it.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), i,
                             [](std::size_t v, const std::unique_ptr<Block>& b) { return v < b->first; });
  last_block_ = std::prev(it)->get();
  return &last_block_->texts[i - last_block_->first];
}

void BatchEncoder::release_before(std::size_t i) {
  std::unique_lock<std::mutex> l(mu_, std::defer_lock);
  if (worker_.joinable()) l.lock();
  while (!blocks_.empty() && blocks_.front()->first + blocks_.front()->texts.size() <= i) {
    if (blocks_.front().get() == last_block_) last_block_ = nullptr;
    spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
  }
}

}  // namespace quarnel_core
