/*
 * Feeds the same sequence of (document, position) adds to a posting list and to a simple reference
 * model, then compares bytes, size, counts and decoded entries. Fixed byte strings anchor the
 * format, and because those cases also run through the model, they check the reference that the
 * random sequences lean on. The order of adds matters throughout, since only consecutive adds of
 * one document share an entry. Further tests cover skipping forward with iterators, copying and
 * moving, and adding after the bytes were read.
 */
#include "index/posting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quarnel_index::posting {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Unsigned char keeps bytes from 0x80 up non-negative; as a signed char, 0xA7 would shift to a
  // negative index into d.
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

using Add = std::pair<std::uint64_t, std::uint32_t>;

struct Entry {
  std::uint64_t doc_id;
  std::vector<std::uint32_t> positions;
  // Compares the id and the positions in order, so decoded entries can be checked against the
  // model's with a single EXPECT_EQ.
  bool operator==(const Entry&) const = default;
};

// The list as a plain vector of entries, filed and encoded the obvious way.
struct Model {
  std::vector<Entry> entries;
  std::uint32_t doc_freq = 0;

  void add(std::uint64_t doc, std::uint32_t pos) {
    // Looks at the last entry only, so a document that returns after another opens a second entry
    // and is counted again: adds for 5, 7, 5 give three entries and a doc_freq of 3.
    if (!entries.empty() && entries.back().doc_id == doc) {
      entries.back().positions.push_back(pos);
    } else {
      entries.push_back({doc, {pos}});
      ++doc_freq;
    }
  }

  static void varint(std::string& out, std::uint64_t v) {
    // The low seven bits go first, with the top bit set while more follow; the cast drops what
    // lies above the low byte. 295 (0x127) gives A7, then the remaining 2 ends the loop and is
    // written as 02. Zero skips the loop and still takes one byte.
    while (v >= 0x80) {
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }

  std::string bytes() const {
    std::string out;
    varint(out, doc_freq);
    std::uint64_t prev_doc = 0;
    for (const Entry& e : entries) {
      // Unsigned subtraction wraps, so a smaller id after a larger one still encodes: 3 after 9
      // gives 2^64 - 6, ten bytes starting with FA. Adding it back modulo 2^64 returns to 3.
      varint(out, e.doc_id - prev_doc);
      prev_doc = e.doc_id;
      varint(out, e.positions.size());
      // Restarts for each entry, so the first position is written as itself. Differences are taken
      // in 64 bits: 2 after 5 gives 2^64 - 3 and takes ten bytes, not the five of a 32-bit
      // difference.
      std::uint64_t prev = 0;
      for (std::uint32_t p : e.positions) {
        varint(out, std::uint64_t{p} - prev);
        prev = p;
      }
    }
    return out;
  }
};

std::vector<Entry> read_back(const PostingList& list) {
  std::vector<Entry> out;
  for (const PostingEntry& e : list.entries()) {
    Entry r{e.doc_id(), {}};
    for (std::uint32_t p : e.positions()) r.positions.push_back(p);
    EXPECT_EQ(r.positions.size(), e.position_count());
    out.push_back(std::move(r));
  }
  return out;
}

// Every observable of `list` against the model built from the same adds.
void expect_matches(const PostingList& list, const std::vector<Add>& adds) {
  Model m;
  for (auto [doc, pos] : adds) m.add(doc, pos);
  const std::string want = m.bytes();
  EXPECT_EQ(hex(list.to_bytes()), hex(want));
  EXPECT_EQ(list.byte_size(), want.size());
  EXPECT_EQ(list.doc_freq(), m.doc_freq);
  EXPECT_EQ(read_back(list), m.entries);
  EXPECT_EQ(list.empty(), m.entries.empty());
  // last_doc_id() is asked for only when there is an entry for it to name.
  if (!m.entries.empty()) {
    EXPECT_EQ(list.last_doc_id(), m.entries.back().doc_id);
  }
}

PostingList build(const std::vector<Add>& adds) {
  PostingList list;
  for (auto [doc, pos] : adds) list.add(doc, pos);
  return list;
}

TEST(PostingList, ByteFormOfKnownLists) {
  struct Case {
    const char* name;
    std::vector<Add> adds;
    const char* want;
  } cases[] = {
      {"empty", {}, "00"},
      {"worked example", {{5, 0}, {5, 3}, {300, 2}}, "02 05 02 00 03 A7 02 01 02"},
      {"positions 1 4 9 give deltas 1 3 5", {{3, 1}, {3, 4}, {3, 9}}, "01 03 03 01 03 05"},
      {"consecutive documents 7 and 8", {{7, 0}, {8, 0}}, "02 07 01 00 01 01 00"},
      {"two positions then a new doc", {{4, 0}, {4, 2}, {6, 1}}, "02 04 02 00 02 02 01 01"},
      {"doc delta 16384", {{1, 0}, {16385, 0}}, "02 01 01 00 80 80 01 01 00"},
      {"doc id 0", {{0, 0}, {0, 7}}, "01 00 02 00 07"},
      {"same id twice, not consecutively",
       {{5, 0}, {7, 0}, {5, 1}},
       "03 05 01 00 02 01 00 FE FF FF FF FF FF FF FF FF 01 01 01"},
      {"smaller id after larger",
       {{9, 2}, {3, 0}},
       "02 09 01 02 FA FF FF FF FF FF FF FF FF 01 01 00"},
      {"UINT64_MAX then 0 wraps to delta 1",
       {{UINT64_MAX, 0}, {0, 0}},
       "02 FF FF FF FF FF FF FF FF FF 01 01 00 01 01 00"},
      {"smaller position after larger",
       {{1, 5}, {1, 2}},
       "01 01 02 05 FD FF FF FF FF FF FF FF FF 01"},
      {"largest position", {{1, UINT32_MAX}}, "01 01 01 FF FF FF FF 0F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostingList list = build(c.adds);
    EXPECT_EQ(hex(list.to_bytes()), c.want);
    expect_matches(list, c.adds);
  }
}

TEST(PostingList, DocFreqOf128TakesTwoBytes) {
  std::vector<Add> adds;
  for (std::uint64_t d = 1; d <= 128; ++d) adds.push_back({d, 0});
  PostingList list = build(adds);
  EXPECT_EQ(list.doc_freq(), 128u);
  // 128 is the first count that needs a second varint byte, so the entries start one byte later
  // than they would with 127 documents.
  EXPECT_EQ(hex(list.to_bytes().substr(0, 2)), "80 01");
  expect_matches(list, adds);
}

// Position counts crossing a varint length boundary make the stored count
// grow by a byte in the middle of the body.
TEST(PostingList, PositionCountGrowsAcrossVarintBoundaries) {
  for (std::uint32_t n : {127u, 128u, 129u, 16383u, 16384u, 16385u}) {
    SCOPED_TRACE(n);
    // Documents 1 and 3 surround the growing entry: when its count widens to two bytes at 128 or
    // three at 16384, the entry before must stay intact and the one after must still decode.
    std::vector<Add> adds = {{1, 0}};
    for (std::uint32_t p = 0; p < n; ++p) adds.push_back({2, p});
    adds.push_back({3, 9});
    PostingList list = build(adds);
    expect_matches(list, adds);
  }
}

TEST(PostingList, ToBytesIsRepeatableAndLeavesTheListAlone) {
  PostingList list = build({{5, 0}, {5, 3}, {300, 2}});
  const std::string first = list.to_bytes();
  EXPECT_EQ(list.to_bytes(), first);
  list.add(300, 4);
  // Position 4 follows 2 in the same document, so the last entry's count goes from 01 to 02 and a
  // delta of 02 is appended.
  EXPECT_EQ(hex(list.to_bytes()), "02 05 02 00 03 A7 02 02 02 02");
}

// Random add sequences, biased towards the odd cases (repeats, going back,
// extremes), compared with the model after every step; lists pass from the
// inline form into the heap form on the way.
TEST(PostingList, MatchesModelOnRandomSequences) {
  std::mt19937_64 rng(12345);
  const std::uint64_t docs[] = {0, 1, 2, 127, 128, 16384, UINT64_MAX, UINT64_MAX - 1};
  const std::uint32_t poss[] = {0, 1, 127, 128, UINT32_MAX};
  for (int round = 0; round < 200; ++round) {
    PostingList list;
    std::vector<Add> adds;
    std::uint64_t doc = rng() % 4;
    std::uint32_t pos = 0;
    const int steps = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < steps; ++i) {
      switch (rng() % 6) {
        case 0:
          doc = docs[rng() % std::size(docs)];
          pos = poss[rng() % std::size(poss)];
          break;
        case 1:
          doc += 1 + rng() % 300;
          pos = static_cast<std::uint32_t>(rng() % 40);
          break;
        case 2:
          // Subtracting 0 stays in the document with a position that may go backwards; subtracting
          // more gives a lower id, or wraps from 0 to the top of the range.
          doc -= rng() % 3;
          pos = static_cast<std::uint32_t>(rng());
          break;
        default:
          pos += 1 + static_cast<std::uint32_t>(rng() % 200);
          break;
      }
      list.add(doc, pos);
      adds.push_back({doc, pos});
    }
    SCOPED_TRACE(round);
    expect_matches(list, adds);
    if (HasFailure()) return;
  }
}

// skip_below() reads most entries in a shortcut (one- or two-byte doc
// delta, one one-byte position) and the others as ++ does: over lists that
// mix every shape, near the body's end too, it lands where stepping would.
TEST(PostingList, SkipBelowLandsWhereSteppingWould) {
  std::mt19937_64 rng(7);
  const std::uint64_t deltas[] = {1, 100, 127, 128, 200, 16383, 16384, 3000000};
  const std::uint32_t positions[] = {0, 5, 127, 128, 300, 70000};
  for (int round = 0; round < 100; ++round) {
    std::vector<Add> adds;
    std::uint64_t doc = rng() % 3;
    const int entries = 1 + static_cast<int>(rng() % 80);
    for (int i = 0; i < entries; ++i) {
      // Each delta is at least 1, so ids ascend strictly and the first entry at or above a target
      // is well defined.
      doc += deltas[rng() % std::size(deltas)];
      std::uint32_t pos = positions[rng() % std::size(positions)];
      for (std::uint64_t k = 1 + (rng() % 4 == 0 ? rng() % 3 : 0); k > 0; --k) {
        adds.push_back({doc, pos});
        pos += 1 + static_cast<std::uint32_t>(rng() % 200);
      }
    }
    const PostingList list = build(adds);
    std::vector<Entry> want = read_back(list);
    SCOPED_TRACE(round);
    // Kept across rising targets, so it resumes from wherever the last skip left it, while fresh
    // starts at the front each time.
    auto stepped = list.entries().begin();
    // The last id is doc, so doc + 1 is the one target in range that must land on the end.
    for (std::uint64_t target = 0; target <= doc + 1; target += 1 + rng() % 40000) {
      auto fresh = list.entries().begin();
      fresh.skip_below(target);
      stepped.skip_below(target);
      const auto at = std::find_if(want.begin(), want.end(),
                                   [&](const Entry& e) { return e.doc_id >= target; });
      for (auto* it : {&fresh, &stepped}) {
        // The end is compared first, and a mismatch leaves the test, so the dereferences below
        // happen only on a real entry.
        ASSERT_EQ(*it == list.entries().end(), at == want.end()) << "target " << target;
        if (at == want.end()) continue;
        ASSERT_EQ((*it)->doc_id(), at->doc_id);
        std::vector<std::uint32_t> got((*it)->positions().begin(), (*it)->positions().end());
        ASSERT_EQ(got, at->positions);
      }
    }
  }
}

TEST(PostingList, CopiesAndMovesAreIndependent) {
  for (int n : {1, 40}) {  // inline and heap forms
    SCOPED_TRACE(n);
    std::vector<Add> adds;
    for (int i = 0; i < n; ++i) adds.push_back({static_cast<std::uint64_t>(i) * 1000, 1});
    PostingList a = build(adds);
    PostingList b = a;
    b.add(UINT64_MAX, 0);
    expect_matches(a, adds);

    PostingList c;
    c = a;
    PostingList d = std::move(a);
    expect_matches(d, adds);
    expect_matches(a, {});  // a moved-from list is empty
    expect_matches(c, adds);
    c = std::move(b);
    EXPECT_EQ(c.doc_freq(), static_cast<std::uint32_t>(n + 1));
    // Self-assignment must keep the contents; releasing the old storage before copying from it
    // would lose them.
    c = c;
    EXPECT_EQ(c.doc_freq(), static_cast<std::uint32_t>(n + 1));
  }
}

TEST(PostingList, IteratorsSkipUnreadPositions) {
  PostingList list = build({{2, 3}, {2, 900}, {2, 901}, {4, 7}});
  std::vector<std::uint64_t> docs;
  // Positions are left unread here, so ++ has to pass over those of document 2 by itself to reach
  // document 4.
  for (const PostingEntry& e : list.entries()) docs.push_back(e.doc_id());
  EXPECT_EQ(docs, (std::vector<std::uint64_t>{2, 4}));
  auto it = list.entries().begin();
  EXPECT_EQ(*it->positions().begin(), 3u);
}

}  // namespace
}  // namespace quarnel_index::posting
