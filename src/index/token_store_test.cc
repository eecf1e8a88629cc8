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
  EXPECT_EQ(
      std::vector<std::uint32_t>(store.records()[0].codes.begin(), store.records()[0].codes.end()),
      (std::vector<std::uint32_t>{0x31205, 0x0FF00}));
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

// Codes of many documents, some larger than a chunk, in three fills of the
// store drained in between: every record keeps its own codes while the
// chunks are filled again.
TEST(TokenStore, RecordsKeepTheirCodesAcrossChunksAndDrains) {
  TokenStore store;
  const auto codes_of = [](std::uint32_t doc) {
    // Mostly short documents, every 97th one longer than a chunk.
    const std::size_t n = doc % 97 == 0 ? 70000 + doc % 5 : doc % 300;
    std::vector<std::uint32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = doc * 1000003u + static_cast<std::uint32_t>(i);
    return codes;
  };
  for (int round = 0; round < 3; ++round) {
    const std::uint32_t first = static_cast<std::uint32_t>(round) * 1000;
    for (std::uint32_t doc = first; doc < first + 1000; ++doc) store.push(codes_of(doc));
    ASSERT_EQ(store.len(), 1000u);
    for (std::uint32_t doc = first; doc < first + 1000; ++doc) {
      const auto& got = store.records()[doc - first].codes;
      ASSERT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), codes_of(doc)) << doc;
    }
    store.drain();
    EXPECT_EQ(store.len(), 0u);
  }
  EXPECT_EQ(store.next_seq(), 3001u);
}

}  // namespace
}  // namespace quarnel_index::token_store
