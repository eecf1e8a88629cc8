#include "index/token_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/clock.h"

namespace quarnel_index::token_store {
namespace {

TEST(TokenStore, StartsEmpty) {
  TokenStore store;
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(store.next_seq(), 1u);
}

TEST(TokenStore, PushCopiesCodesWithSequenceAndTime) {
  TokenStore store;
  std::vector<std::uint32_t> codes = {0x31205, 0x0FF00};
  const std::uint64_t before = quarnel::now_ms();
  store.push(codes);
  store.push({});
  const std::uint64_t after = quarnel::now_ms();
  codes[0] = 0;  // the record holds its own copy

  ASSERT_EQ(store.len(), 2u);
  EXPECT_EQ(store.records()[0].codes, (std::vector<std::uint32_t>{0x31205, 0x0FF00}));
  EXPECT_EQ(store.records()[0].seq, 1u);
  EXPECT_TRUE(store.records()[1].codes.empty());
  EXPECT_EQ(store.records()[1].seq, 2u);
  for (const TokenRecord& r : store.records()) {
    EXPECT_GE(r.timestamp_ms, before);
    EXPECT_LE(r.timestamp_ms, after);
  }
  EXPECT_EQ(store.next_seq(), 3u);
}

TEST(TokenStore, DrainEmptiesItAndSequenceNumbersGoOn) {
  TokenStore store;
  for (int i = 0; i < 1001; ++i) store.push({});
  EXPECT_EQ(store.len(), 1001u);
  store.drain();
  EXPECT_EQ(store.len(), 0u);
  EXPECT_EQ(store.next_seq(), 1002u);  // sequence numbers continue across flushes
  store.push({});
  EXPECT_EQ(store.records()[0].seq, 1002u);
}

}  // namespace
}  // namespace quarnel_index::token_store
