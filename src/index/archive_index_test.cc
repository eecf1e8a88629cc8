/*
 * Files documents into a fresh ArchiveIndex and reads them back through its drawers and its
 * ordered walk over the keys. Posting lists and keys are flattened into plain vectors, so that
 * most comparisons are by value. The scan and iteration tests also compare addresses, since those
 * must hand out the very lists that get() finds. The last test follows the index's record of
 * whether document ids kept growing.
 */
#include "index/archive_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quarnel_index::archive_index {
namespace {

// The low 16 bits form the key, with sim in its high byte: code(3, 0x12, 0x34) is 0x31234, found
// in drawer 3 under key 0x1234. Nothing is masked, so a sim or abs above 0xFF would spill into the
// field above it.
constexpr std::uint32_t code(std::uint32_t feat, std::uint32_t sim, std::uint32_t abs) {
  return feat << 16 | sim << 8 | abs;
}

using Entries = std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>>;

Entries entries_of(const PostingList* list) {
  Entries out;
  // A key that was not filed gives an empty result, so a test expecting entries fails its
  // comparison instead of dereferencing null.
  if (list == nullptr) return out;
  for (const auto& e : list->entries()) {
    std::vector<std::uint32_t> pos(e.positions().begin(), e.positions().end());
    out.push_back({e.doc_id(), pos});
  }
  return out;
}

std::vector<std::uint16_t> keys_of(const FeatureDrawer& d) {
  std::vector<std::uint16_t> out;
  for (FeatureDrawer::Item item : d.iter()) out.push_back(item.key);
  return out;
}

// Files one single-code document per key, in the order given.
void file_keys(ArchiveIndex& index, std::uint32_t feat, const std::vector<std::uint16_t>& keys) {
  std::uint64_t doc = 1;
  for (std::uint16_t k : keys) {
    // Ids grow from 1 whatever the order of the keys, so keys can arrive unsorted while the
    // documents stay ascending.
    const std::uint32_t c = feat << 16 | k;
    index.merge_from_hsh_seq(doc++, std::span(&c, 1));
  }
}

TEST(ArchiveIndex, NewIndexHasSixteenEmptyDrawers) {
  ArchiveIndex index;
  for (unsigned f = 0; f < 16; ++f) {
    const FeatureDrawer* d = index.drawer(static_cast<std::uint8_t>(f));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->feat(), f);
    EXPECT_EQ(d->len(), 0u);
    EXPECT_TRUE(keys_of(*d).empty());
    EXPECT_TRUE(d->sim_prefix_scan(0).empty());
    EXPECT_TRUE(d->sim_prefix_scan(255).empty());
    EXPECT_EQ(d->get(0), nullptr);
  }
  for (unsigned f : {16u, 200u, 255u})
    EXPECT_EQ(index.drawer(static_cast<std::uint8_t>(f)), nullptr);
}

TEST(ArchiveIndex, FilesEachCodeUnderItsFeatureAndKey) {
  ArchiveIndex index;
  const std::vector<std::uint32_t> doc1 = {code(3, 0x12, 0x34), code(3, 0x12, 0x34),
                                           code(5, 0x12, 0x34)};
  index.merge_from_hsh_seq(1, doc1);
  // Positions count through the whole document, not per key: the codes at 0 and 1 go to drawer 3,
  // and the one in drawer 5 keeps position 2.
  EXPECT_EQ(entries_of(index.drawer(3)->get(0x1234)), (Entries{{1, {0, 1}}}));
  EXPECT_EQ(entries_of(index.drawer(5)->get(0x1234)), (Entries{{1, {2}}}));
  EXPECT_EQ(index.drawer(3)->get(0x1234)->doc_freq(), 1u);

  const std::vector<std::uint32_t> doc2 = {code(3, 0x12, 0x34)};
  index.merge_from_hsh_seq(2, doc2);
  EXPECT_EQ(entries_of(index.drawer(3)->get(0x1234)), (Entries{{1, {0, 1}}, {2, {0}}}));
  EXPECT_EQ(index.drawer(3)->get(0x1234)->doc_freq(), 2u);

  for (unsigned f = 0; f < 16; ++f) {
    EXPECT_EQ(index.drawer(static_cast<std::uint8_t>(f))->len(), (f == 3 || f == 5) ? 1u : 0u) << f;
  }
}

TEST(ArchiveIndex, EmptyDocumentChangesNothing) {
  ArchiveIndex index;
  index.merge_from_hsh_seq(7, {});
  for (unsigned f = 0; f < 16; ++f)
    EXPECT_EQ(index.drawer(static_cast<std::uint8_t>(f))->len(), 0u);
  EXPECT_TRUE(index.for_each_key([](auto, auto, const auto&) { return true; }));
}

TEST(ArchiveIndex, BitsAboveTheFeatureAreIgnored) {
  ArchiveIndex index;
  // Bits 16 to 19 hold 3; the twelve set bits above them must neither pick another drawer nor get
  // the code dropped.
  const std::vector<std::uint32_t> codes = {0xFFF31234u};
  index.merge_from_hsh_seq(1, codes);
  EXPECT_EQ(entries_of(index.drawer(3)->get(0x1234)), (Entries{{1, {0}}}));
}

// A block is the 256 keys sharing a high byte, so sim 0x12 covers 0x1200 to 0x12FF. Block 0xFF has
// its own cases because the key just past it, 0x10000, does not fit in 16 bits.
TEST(FeatureDrawer, SimPrefixScanCoversExactlyOneBlock) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> keys;
    std::uint8_t sim;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"neighbours excluded", {0x11FF, 0x1200, 0x12FF, 0x1300}, 0x12, {0x1200, 0x12FF}},
      {"top of key space", {0xFEFF, 0xFF00, 0xFF7F, 0xFFFF}, 0xFF, {0xFF00, 0xFF7F, 0xFFFF}},
      {"no key in block 255", {0x0000, 0xFEFF}, 0xFF, {}},
      {"bottom of key space", {0x0000, 0x00FF, 0x0100}, 0x00, {0x0000, 0x00FF}},
      {"keys filed out of order come back ascending",
       {0x4210, 0x4201, 0x42FE},
       0x42,
       {0x4201, 0x4210, 0x42FE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveIndex index;
    file_keys(index, 9, c.keys);
    const FeatureDrawer& d = *index.drawer(9);
    std::vector<const PostingList*> want;
    // With get() supplying the expected pointers, the scan has to return the drawer's own lists in
    // key order, not equal copies.
    for (std::uint16_t k : c.want) want.push_back(d.get(k));
    EXPECT_EQ(d.sim_prefix_scan(c.sim), want);
    std::vector<std::uint16_t> seen;
    d.for_each_in_sim(c.sim, [&](std::uint16_t k, const PostingList& l) {
      EXPECT_EQ(&l, d.get(k));
      seen.push_back(k);
    });
    EXPECT_EQ(seen, c.want);
  }
}

TEST(FeatureDrawer, IterAndLenWalkEveryKeyAscending) {
  const std::vector<std::uint16_t> keys = {0xFFFF, 0x0000, 0x1234, 0x12FF, 0x1300, 0x8000, 0x0001};
  ArchiveIndex index;
  file_keys(index, 0, keys);
  const FeatureDrawer& d = *index.drawer(0);
  EXPECT_EQ(d.len(), keys.size());
  EXPECT_EQ(keys_of(d),
            (std::vector<std::uint16_t>{0x0000, 0x0001, 0x1234, 0x12FF, 0x1300, 0x8000, 0xFFFF}));
  for (FeatureDrawer::Item item : d.iter()) EXPECT_EQ(&item.list, d.get(item.key));
  EXPECT_EQ(d.get(0x1235), nullptr);
  EXPECT_EQ(d.get(0x0002), nullptr);
}

TEST(ArchiveIndex, HandOverWalksDrawersThenKeysAscending) {
  ArchiveIndex index;
  const std::vector<std::uint32_t> doc = {code(15, 0, 1), code(2, 0xFF, 0xFF), code(0, 9, 9),
                                          code(2, 0, 0),  code(0, 1, 0),       code(2, 0, 0)};
  index.merge_from_hsh_seq(42, doc);
  std::vector<std::tuple<int, int, std::string>> rows;
  index.for_each_key([&](std::uint8_t n, std::uint16_t key, const PostingList& list) {
    rows.emplace_back(n, key, list.to_bytes());
    return true;
  });
  // 0x2A is document 42, then come its number of positions and the positions, the second as a gap
  // from the first: 3 and 5 are written 3, 2. The lengths are explicit because the last row ends
  // in a zero byte, which would otherwise be cut off.
  const std::vector<std::tuple<int, int, std::string>> want = {
      {0, 0x0100, std::string("\x01\x2A\x01\x04", 4)},
      {0, 0x0909, std::string("\x01\x2A\x01\x02", 4)},
      {2, 0x0000, std::string("\x01\x2A\x02\x03\x02", 5)},
      {2, 0xFFFF, std::string("\x01\x2A\x01\x01", 4)},
      {15, 0x0001, std::string("\x01\x2A\x01\x00", 4)},
  };
  EXPECT_EQ(rows, want);

  int seen = 0;
  // The second callback returns false, so the walk stops with three of the five keys unvisited and
  // itself returns false.
  EXPECT_FALSE(index.for_each_key([&](auto, auto, const auto&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// In 5, 9, 7 the last id exceeds the first but not the one before it, so comparing with the first
// id would not do. In 4, 2, 6, 8 a single fall settles the answer for good.
TEST(ArchiveIndex, IdsAscendingHoldsOnlyForStrictlyGrowingIds) {
  const std::uint32_t one[] = {code(1, 2, 3)};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;  // filed in this order, each with `one`
    bool empty_codes_at;             // file the second id with no codes
    bool want;
  };
  const Case cases[] = {
      {"nothing filed", {}, false, true},
      {"one document", {5}, false, true},
      {"growing with gaps", {1, 2, 9, 1000}, false, true},
      {"largest id", {1, UINT64_MAX}, false, true},
      {"repeated id", {1, 2, 2}, false, false},
      {"smaller id", {3, 1}, false, false},
      {"smaller than an earlier one only", {5, 9, 7}, false, false},
      {"an empty filing counts too", {1, 9, 5}, true, false},
      {"ascending after a fall stays false", {4, 2, 6, 8}, false, false},
  };
  for (const Case& c : cases) {
    ArchiveIndex index;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      // Filing 9 with no codes between 1 and 5 adds no posting, yet the fall from 9 to 5 must
      // still be noticed.
      if (c.empty_codes_at && i == 1) {
        index.merge_from_hsh_seq(c.ids[i], {});
      } else {
        index.merge_from_hsh_seq(c.ids[i], one);
      }
    }
    EXPECT_EQ(index.ids_ascending(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnel_index::archive_index
