// BatchEncoder: the texts of one insert batch, encoded ahead of the writer.
//
// Encoding takes about as long as writing and filing a document, and the
// two need nothing of each other, so for a large batch other threads
// encode while the caller writes: the caller asks for text i and waits
// only when the encoders have not got there yet.  Each encoded text carries
// its codes, their stored byte form with its CRC-32, the stored codes of its
// words, and whether the token store fills with it (a flush point), counted
// from the number of records already buffered.
//
// Results are those of encoding the texts one after the other on the
// caller's thread.  An encoder whose codes depend on what it encoded before
// (one with centres, whose cache fixes a word's code at its first
// occurrence) is given the texts in order by one thread; any other is given
// blocks of texts by as many threads as the machine has cores, which finish
// in any order and are handed out in order.  Encoding stops at the first
// text that fails, or whose encoding runs out of memory; no text after it
// is handed out, though the other threads may have encoded some.  The
// encoder must not be used by anyone else while the batch encoder lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hsh/encoder.h"
#include "hsh/error.h"

namespace quarnel_core {

struct EncodedText {
  std::span<const std::uint32_t> codes;
  std::string_view bytes;      // the codes' stored byte form
  std::string_view words;      // the stored form of its words, one per code (word_code.h)
  std::uint32_t checksum = 0;  // CRC-32 of bytes
  std::uint64_t id = 0;        // the document id, once the writer gives it one
  std::int64_t seq = 0;        // the seq of its write-ahead row, once written
  bool flush = false;          // the token store fills with this document
};

class BatchEncoder {
 public:
  // Batches of at least this many texts are encoded on a second thread;
  // smaller ones are encoded whole when the batch encoder is made.
  static constexpr std::size_t kBackgroundTexts = 4096;

  // `buffered` records are in the token store and `documents` in the
  // index; every text is counted as a document filed, and its flush point
  // set by the flush schedule (flush_schedule.h).  Without `with_words` the
  // texts' words are left empty.
  BatchEncoder(const quarnel_hsh::encoder::Encoder& encoder,
               std::span<const std::string_view> texts, std::size_t buffered,
               std::uint64_t documents, bool with_words = true);
  ~BatchEncoder();
  BatchEncoder(const BatchEncoder&) = delete;
  BatchEncoder& operator=(const BatchEncoder&) = delete;

  // No text: what last_flush() gives when no flush point is coming.
  static constexpr std::size_t kNone = SIZE_MAX;

  std::size_t size() const { return texts_.size(); }

  // Text i, waiting for it if need be; nullptr when i >= size() or encoding
  // stopped at a text before or at i (then error() says why).  Valid until
  // release_before() passes it.
  EncodedText* get(std::size_t i);
  // Waits until get(i) would not wait, or until `deadline`; false when the
  // deadline came first.
  bool wait_for(std::size_t i, std::chrono::steady_clock::time_point deadline);
  // Why encoding stopped early, once get() has returned nullptr for an i
  // below size().
  const std::optional<quarnel_hsh::error::EncodeError>& error() const { return error_; }
  // True when encoding stopped early because an allocation failed; the text
  // it stopped at is left unencoded, as a failing one is.
  bool out_of_memory() const { return out_of_memory_; }
  // Texts below i will not be asked for again; their memory is reused.
  void release_before(std::size_t i);

  // The last flush point of the batch were every text to encode, or kNone.
  std::size_t last_flush() const { return last_flush_; }

  // Work of the caller done on the encoding thread: job(arg) runs there
  // before the next block is encoded, so before any block released after
  // the post is reused, and also once every text is encoded; here and now
  // when there is no such thread.  Waits for the job posted before, if
  // any.  The job must not throw.
  using Job = void (*)(void* arg);
  void post(Job job, void* arg);
  // Returns once the job posted last has run.
  void wait_job();
  // Whether wait_job() would return at once.
  bool job_done();

 private:
  struct Block {
    std::size_t first = 0;  // batch index of texts[0]
    std::vector<EncodedText> texts;
    std::vector<std::uint32_t> codes;
    std::string bytes;
    std::string words;
    std::vector<std::uint32_t> word_codes;                     // scratch
    std::vector<std::size_t> code_ends, byte_ends, word_ends;  // per text, while filling
    // Encoding stopped at text first + texts.size(), which is not encoded:
    // why, when it failed; neither is set when the block was simply full.
    bool stopped = false;
    std::optional<quarnel_hsh::error::EncodeError> error;
    bool out_of_memory = false;
    std::exception_ptr thrown;
  };
  // A block takes texts until it holds this many, or this many bytes of
  // text (a longer text is a block of its own).
  static constexpr std::size_t kBlockTexts = 512;
  static constexpr std::size_t kBlockBytes = 1 << 18;
  // Texts claimed by encoders but not yet asked for, at most.
  static constexpr std::size_t kAheadTexts = 128 * kBlockTexts;
  // Encoding threads at most, whatever the machine has.
  static constexpr unsigned kMaxThreads = 8;

  // The end of the block that starts at text `first`.
  std::size_t block_end(std::size_t first) const;
  // Encodes texts [b.first, end) into b, stopping at the first that fails.
  void encode_block(Block& b, std::size_t end);
  // Puts an encoded block among the others, handing out what is now in
  // order.  REQUIRES: mu_ held, or no threads.
  void complete(std::unique_ptr<Block> b);
  void run();
  // A block to fill: a spare one, unless a job may still read spare ones.
  // REQUIRES: mu_ held, or no threads.
  std::unique_ptr<Block> take_spare();
  // Keeps b for reuse, or frees it when there is no room to keep it.
  // REQUIRES: as complete().
  void keep_spare(std::unique_ptr<Block> b);
  // Hands out the complete blocks that follow the ones handed out, up to a
  // gap, the first that stopped early, or oom_at_.  REQUIRES: as complete().
  void hand_out();
  // Records that text i is wanted, waking the encoders if they wait for that.
  // REQUIRES: mu_ held.
  void ask(std::size_t i);

  const quarnel_hsh::encoder::Encoder& encoder_;
  std::span<const std::string_view> texts_;
  const bool with_words_;
  std::vector<std::size_t> flush_points_;  // ascending
  std::size_t last_flush_ = kNone;
  std::optional<quarnel_hsh::error::EncodeError> error_;
  bool out_of_memory_ = false;
  // Bytes encoded on the caller's thread since interrupt_requested() was
  // last asked; asked again past kAskEvery.
  static constexpr std::size_t kAskEvery = 1 << 16;
  std::size_t unasked_bytes_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ while threads run.
  std::size_t claimed_ = 0;                    // texts below this are taken by an encoder
  std::deque<std::unique_ptr<Block>> blocks_;  // ascending, complete, handed out
  std::vector<std::unique_ptr<Block>> done_;   // complete, after a gap
  std::vector<std::unique_ptr<Block>> spare_;
  std::size_t encoded_ = 0;  // texts in blocks_ and before, from the batch start
  std::size_t asked_ = 0;    // highest index asked for, plus one
  // No block could be made for the text here: memory ran out.
  std::size_t oom_at_ = kNone;
  bool finished_ = false;  // no more blocks will be handed out
  Job job_ = nullptr;      // posted, not yet taken
  void* job_arg_ = nullptr;
  bool job_running_ = false;
  bool stop_ = false;
  std::exception_ptr thrown_;
  std::vector<std::thread> workers_;
  // Set once, before the workers start: encode_block() runs on them.
  bool in_background_ = false;

  // The caller's own view, read without the lock: texts below this are
  // known to be encoded, and the block last handed out (blocks stay put
  // until release_before()).
  std::size_t known_encoded_ = 0;
  Block* last_block_ = nullptr;
};

}  // namespace quarnel_core
