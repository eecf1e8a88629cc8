// TokenStore: one record per document inserted since the last flush.  Its
// fill level, with the flush schedule (flush_schedule.h), decides when the
// memory flushes the index to the store; nothing reads the records'
// contents.
//
// The records' codes are copied back to back into chunks that never move,
// so that a document pushed costs no allocation of its own; a drained
// store keeps its first chunk for the next fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quarnel_index::token_store {

struct TokenRecord {
  std::span<const std::uint32_t> codes;  // copy of the document's raw codes, held by the store
  std::uint64_t seq = 0;                 // the store's next_seq at the push
  std::uint64_t timestamp_ms = 0;        // wall clock at the push; 0 before the epoch
};

class TokenStore {
 public:
  // Empty; next_seq starts at 1.
  TokenStore() = default;
  TokenStore(TokenStore&&) noexcept = default;
  TokenStore& operator=(TokenStore&&) noexcept = default;

  // Appends a record of `codes` with seq = next_seq() and the current wall
  // clock, then advances next_seq().  Throws std::bad_alloc, and then
  // changes nothing, when there is no memory for it.
  void push(std::span<const std::uint32_t> codes);

  std::size_t len() const { return buffer_.size(); }
  std::uint64_t next_seq() const { return next_seq_; }
  // Discards every record at once.  next_seq() is unchanged.
  void drain();

  const std::vector<TokenRecord>& records() const { return buffer_; }

 private:
  struct Chunk {
    std::unique_ptr<std::uint32_t[]> codes;
    std::size_t size = 0;
  };
  // Codes a chunk holds, unless one document's codes need more.
  static constexpr std::size_t kChunkCodes = std::size_t{1} << 16;

  // Room for n codes after the filled part of the chunks: a copy goes to
  // the returned place.
  std::uint32_t* room(std::size_t n);

  std::vector<TokenRecord> buffer_;
  std::vector<Chunk> chunks_;
  std::size_t chunk_ = 0;  // the chunk being filled
  std::size_t used_ = 0;   // codes of it filled
  std::uint64_t next_seq_ = 1;
};

}  // namespace quarnel_index::token_store
