#include "index/flush_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quarnel_index::flush_schedule {
namespace {

TEST(FlushSchedule, RecordsDue) {
  struct Case {
    std::uint64_t documents, records;
  };
  for (const Case& c : {Case{0, 1000}, Case{1, 1000}, Case{1000, 1000}, Case{16000, 1000},
                        Case{16001, 1001}, Case{16016, 1001}, Case{16017, 1002},
                        Case{2'000'000, 125'000}, Case{UINT64_MAX, UINT64_MAX / 16 + 1}}) {
    EXPECT_EQ(records_due(c.documents), c.records) << c.documents;
  }
}

// A memory grown one document at a time: below 16,000 documents every
// 1000th flushes, as it always has; above, the gaps grow with the memory.
// A flush rewrites about the whole index, so the work of all flushes is
// about the sum of the memory's sizes at each: it stays within a small
// multiple of the final size (each gap a fifteenth of the memory before
// it makes the sum a geometric series of ratio 15/16, about 16 times).
TEST(FlushSchedule, AllFlushesWriteASmallMultipleOfTheFinalIndex) {
  constexpr std::uint64_t kFinal = 10'000'000;
  std::uint64_t buffered = 0, flushes = 0, last = 0, written = 0;
  for (std::uint64_t documents = 1; documents <= kFinal; ++documents) {
    if (!flush_due(++buffered, documents)) continue;
    if (documents <= 16'000) {
      EXPECT_EQ(documents % 1000, 0u) << documents;
    } else {
      EXPECT_GE(documents - last, documents / 16) << documents;
    }
    if (documents == 17'067) {
      EXPECT_EQ(last, 16'000u);  // 1067 records due at 17,067
    }
    buffered = 0;
    last = documents;
    written += documents;
    ++flushes;
  }
  EXPECT_LT(written, 17 * kFinal);
  EXPECT_LT(flushes, 120u);  // a fixed 1000 would be 10,000 flushes
}

}  // namespace
}  // namespace quarnel_index::flush_schedule
