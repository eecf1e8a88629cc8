#include "index/doc_lengths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

TEST(DocLengths, LongDocumentsKeepTheirWholeLength) {
  // Lengths around the one-byte form's limit, in two runs, then the same
  // after an id out of order moves them all to the map.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> docs{
      {1, 254}, {2, 255}, {3, 256}, {4, 0}, {5, 100000}, {9, 255}, {10, 1ull << 40}, {11, 7}};
  DocLengths d;
  for (const auto& [id, codes] : docs) d.add(id, codes);
  auto check = [&] {
    for (const auto& [id, codes] : docs) EXPECT_EQ(d.find(id), codes) << id;
    EXPECT_FALSE(d.find(6));
    EXPECT_FALSE(d.find(12));
  };
  check();
  d.add(0, 300);  // out of order
  EXPECT_FALSE(d.ordered());
  check();
  EXPECT_EQ(d.find(0), 300u);
}

TEST(DocLengths, ByLengthWhileIdsAscend) {
  DocLengths d;
  const std::uint64_t lengths[] = {5, 0, 7, 5, DocLengths::kOrderedBelow, 5, 0};
  for (std::uint64_t i = 0; i < 7; ++i) d.add(10 + i, lengths[i]);
  EXPECT_TRUE(d.ordered());
  using Ids = std::vector<std::uint64_t>;
  auto ids = [&](std::uint64_t n) { return Ids(d.of_length(n).begin(), d.of_length(n).end()); };
  EXPECT_EQ(ids(0), (Ids{11, 16}));
  EXPECT_EQ(ids(5), (Ids{10, 13, 15}));
  EXPECT_EQ(ids(7), (Ids{12}));
  EXPECT_EQ(ids(6), Ids{});
  EXPECT_EQ(ids(DocLengths::kOrderedBelow), Ids{});
  EXPECT_EQ(d.find(14), DocLengths::kOrderedBelow);
  d.add(3, 1);  // out of order
  EXPECT_FALSE(d.ordered());
  EXPECT_EQ(ids(5), Ids{});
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

// Restoring the lengths of many documents asks `stop` as it goes: told to
// stop, it ends early and refuses; never told, it restores them all, and
// the documents by length as well.
TEST(DocLengths, RestoringManyAsksWhetherToStop) {
  DocLengths d;
  for (std::uint64_t id = 1; id <= 300000; ++id) d.add(id, (id * 7) % 300);
  std::string image;
  ASSERT_TRUE(d.save(image));

  int asked = 0;
  DocLengths stopped;
  EXPECT_FALSE(stopped.restore(image, [&] { return ++asked >= 2; }));
  EXPECT_EQ(asked, 2);

  asked = 0;
  DocLengths back;
  ASSERT_TRUE(back.restore(image, [&] {
    ++asked;
    return false;
  }));
  // Two passes over the documents, each asking every kStopEvery of them.
  EXPECT_EQ(asked, static_cast<int>(2 * (300000 / DocLengths::kStopEvery)));
  for (std::uint64_t id = 1; id <= 300000; id += 997) EXPECT_EQ(back.find(id), d.find(id)) << id;
  for (std::uint64_t codes : {0u, 1u, 150u, 299u}) {
    const auto want = d.of_length(codes);
    const auto got = back.of_length(codes);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end())) << codes;
  }
}

}  // namespace
}  // namespace quarnel_index::doc_lengths
