#include "index/token_store.h"

#include <algorithm>

#include "util/clock.h"

namespace quarnel_index::token_store {

std::uint32_t* TokenStore::room(std::size_t n) {
  // The chunks after the one being filled are empty: the first that holds
  // n codes is filled next, else a new one is made there.
  while (chunk_ < chunks_.size() && chunks_[chunk_].size - used_ < n) {
    ++chunk_;
    used_ = 0;
  }
  if (chunk_ == chunks_.size()) {
    const std::size_t size = std::max(n, kChunkCodes);
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<std::uint32_t[]>(size), size});
  }
  return chunks_[chunk_].codes.get() + used_;
}

void TokenStore::push(std::span<const std::uint32_t> codes) {
  // Room for the record first: once the codes are copied nothing throws.
  if (buffer_.size() == buffer_.capacity())
    buffer_.reserve(std::max<std::size_t>(64, 2 * buffer_.size()));
  std::span<const std::uint32_t> copy;
  if (!codes.empty()) {
    std::uint32_t* at = room(codes.size());
    std::copy(codes.begin(), codes.end(), at);
    used_ += codes.size();
    copy = {at, codes.size()};
  }
  buffer_.push_back(TokenRecord{copy, next_seq_, quarnel::now_ms()});
  ++next_seq_;
}

void TokenStore::drain() {
  std::vector<TokenRecord>().swap(buffer_);
  // The first chunk serves the next fill; the memory of the others goes
  // back, as a memory may stay idle long after a batch.
  if (chunks_.size() > 1) chunks_.resize(1);
  chunk_ = 0;
  used_ = 0;
}

}  // namespace quarnel_index::token_store
