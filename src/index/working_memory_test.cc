/*
 * Checks that a fresh memory finds and counts nothing, then that hits follow successful lookups
 * through misses, an exceeded capacity and a replaced entry.
 */
#include "index/working_memory.h"

#include <gtest/gtest.h>

namespace quarnel_index::working_memory {
namespace {

TEST(WorkingMemory, NewMemoryFindsNothingAndCountsNothing) {
  WorkingMemory wm(4096);
  EXPECT_EQ(wm.len(), 0u);
  EXPECT_EQ(wm.capacity(), 4096u);
  EXPECT_EQ(wm.lookup(0x31205), nullptr);
  EXPECT_EQ(wm.hits(0x31205), 0u);
}

TEST(WorkingMemory, LookupCountsHitsOnlyForRememberedCodes) {
  WorkingMemory wm(2);
  wm.remember(0x31205, {"今天", 7});
  wm.remember(0x10203, {"明天", 8});
  wm.remember(0x20304, {"后天", 9});  // capacity is reported, not enforced
  EXPECT_EQ(wm.len(), 3u);

  for (int i = 0; i < 2; ++i) {
    const WorkingEntry* e = wm.lookup(0x31205);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, "今天");
    EXPECT_EQ(e->doc_id, 7u);
  }
  // One above a remembered code still misses, since codes match exactly.
  EXPECT_EQ(wm.lookup(0x31206), nullptr);
  EXPECT_EQ(wm.hits(0x31205), 2u);
  EXPECT_EQ(wm.hits(0x10203), 0u);
  EXPECT_EQ(wm.hits(0x31206), 0u);

  wm.remember(0x31205, {"昨天", 1});  // replacing keeps the count
  EXPECT_EQ(wm.lookup(0x31205)->text, "昨天");
  // Two hits from the loop plus the one lookup after the replacement make 3.
  EXPECT_EQ(wm.hits(0x31205), 3u);
}

}  // namespace
}  // namespace quarnel_index::working_memory
