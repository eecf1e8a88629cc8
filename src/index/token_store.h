// TokenStore: one record per document inserted since the last flush.  Its
// fill level decides when the memory flushes the index to the store; nothing
// reads the records' contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarnel_index::token_store {

struct TokenRecord {
  std::vector<std::uint32_t> codes;  // copy of the document's raw codes
  std::uint64_t seq = 0;             // the store's next_seq at the push
  std::uint64_t timestamp_ms = 0;    // wall clock at the push; 0 before the epoch
};

class TokenStore {
 public:
  // Flush threshold of every memory.
  static constexpr std::uint64_t kCapacity = 1000;

  // Empty, with room reserved for kCapacity records; next_seq starts at 1.
  TokenStore();

  // Appends a record of `codes` with seq = next_seq() and the current wall
  // clock, then advances next_seq().
  void push(std::span<const std::uint32_t> codes);

  std::size_t len() const { return buffer_.size(); }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t next_seq() const { return next_seq_; }
  // True once len() >= capacity().
  bool is_full() const { return buffer_.size() >= capacity_; }
  // Discards every record at once.  next_seq() is unchanged.
  void drain();

  const std::vector<TokenRecord>& records() const { return buffer_; }

 private:
  std::vector<TokenRecord> buffer_;
  std::uint64_t capacity_ = kCapacity;
  std::uint64_t next_seq_ = 1;
};

}  // namespace quarnel_index::token_store
