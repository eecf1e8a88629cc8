#include "index/token_store.h"

#include "util/clock.h"

namespace quarnel_index::token_store {

void TokenStore::push(std::span<const std::uint32_t> codes) {
  buffer_.push_back(TokenRecord{std::vector<std::uint32_t>(codes.begin(), codes.end()), next_seq_,
                                quarnel::now_ms()});
  ++next_seq_;
}

void TokenStore::drain() { std::vector<TokenRecord>().swap(buffer_); }

}  // namespace quarnel_index::token_store
