// TokenStore: one record per document inserted since the last flush.  Its
// fill level, with the flush schedule (flush_schedule.h), decides when the
// memory flushes the index to the store; nothing reads the records'
// contents.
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
  // Empty; next_seq starts at 1.
  TokenStore() = default;

  // Appends a record of `codes` with seq = next_seq() and the current wall
  // clock, then advances next_seq().
  void push(std::span<const std::uint32_t> codes);

  std::size_t len() const { return buffer_.size(); }
  std::uint64_t next_seq() const { return next_seq_; }
  // Discards every record at once.  next_seq() is unchanged.
  void drain();

  const std::vector<TokenRecord>& records() const { return buffer_; }

 private:
  std::vector<TokenRecord> buffer_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace quarnel_index::token_store
