#include "index/doc_lengths.h"

#include <gtest/gtest.h>

namespace quarnel_index::doc_lengths {
namespace {

TEST(DocLengths, RunsOfAscendingIds) {
  DocLengths d;
  EXPECT_FALSE(d.find(1));
  d.add(1, 5);
  d.add(2, 0);
  d.add(3, 7);
  d.add(10, 2);  // a new run
  d.add(11, 4);
  d.add(UINT64_MAX, 9);
  EXPECT_EQ(d.find(1), 5u);
  EXPECT_EQ(d.find(2), 0u);
  EXPECT_EQ(d.find(3), 7u);
  EXPECT_FALSE(d.find(4));
  EXPECT_FALSE(d.find(9));
  EXPECT_EQ(d.find(11), 4u);
  EXPECT_FALSE(d.find(12));
  EXPECT_EQ(d.find(UINT64_MAX), 9u);
  EXPECT_FALSE(d.find(0));
  EXPECT_EQ(d.size(), 6u);
}

TEST(DocLengths, RepeatedAndUnsortedIdsAddUp) {
  DocLengths d;
  d.add(5, 3);
  d.add(6, 1);
  d.add(2, 4);  // below: everything moves to the map
  d.add(5, 10);
  EXPECT_EQ(d.find(5), 13u);
  EXPECT_EQ(d.find(6), 1u);
  EXPECT_EQ(d.find(2), 4u);
  EXPECT_FALSE(d.find(3));
  EXPECT_EQ(d.size(), 3u);
}

}  // namespace
}  // namespace quarnel_index::doc_lengths
