#include "index/doc_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "index/archive_index.h"
#include "index/word_index.h"

namespace quarnel_index::doc_bitmap {
namespace {

// The 64 ids from `from` on, bit k for from + k, as bits_from() must give.
std::uint64_t expected_bits(const std::set<std::uint64_t>& ids, std::uint64_t from) {
  std::uint64_t out = 0;
  for (unsigned k = 0; k < 64; ++k) {
    if (ids.count(from + k) != 0) out |= std::uint64_t{1} << k;
  }
  return out;
}

void expect_same(const DocBitmap& bits, const std::set<std::uint64_t>& ids, std::uint64_t last) {
  for (std::uint64_t d = 0; d <= last + 70; ++d) {
    ASSERT_EQ(bits.has(d), ids.count(d) != 0) << "doc " << d;
  }
  // Aligned and unaligned windows, below, across and past the bitmap.
  for (std::uint64_t from = 0; from <= last + 70; from += 13) {
    ASSERT_EQ(bits.bits_from(from), expected_bits(ids, from)) << "from " << from;
  }
  // Runs of windows, as an intersection reads them.
  for (std::uint64_t from = 0; from <= last + 70; from += 29) {
    for (std::size_t n : {1u, 3u, 40u}) {
      std::vector<std::uint64_t> out(n, 0xA5A5A5A5A5A5A5A5u);
      bits.and_into(from, out);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], expected_bits(ids, from + 64 * i) & 0xA5A5A5A5A5A5A5A5u)
            << "from " << from << " window " << i;
      }
    }
  }
}

TEST(DocBitmap, BuiltFromAListThenGrownAnswersEveryId) {
  posting::PostingList list;
  std::set<std::uint64_t> ids;
  std::mt19937_64 rng(5);
  std::uint64_t d = 77;  // not a multiple of 64
  for (int i = 0; i < 300; ++i, d += 1 + rng() % 5) {
    list.add(d, 0);
    ids.insert(d);
  }
  DocBitmap bits = DocBitmap::of(list, false);
  EXPECT_EQ(bits.first(), 77u);
  expect_same(bits, ids, d);
  for (int i = 0; i < 500; ++i, d += 1 + rng() % 200) {  // growing past its words
    bits.set(d);
    ids.insert(d);
  }
  expect_same(bits, ids, d);
}

// A word index and an archive index filed alike: every document holds word
// 0x77 (code 0x10001), and those filed `with` also `word` (code `code`).
struct Filing {
  static constexpr std::uint32_t word = 0x0123456, code = 0x20304;  // drawer 2, key 0x0304
  word_index::WordIndex words;
  archive_index::ArchiveIndex index;
  std::set<std::uint64_t> held;
  void operator()(std::uint64_t d, bool with) {
    std::vector<std::uint32_t> w{0x77}, c{0x10001};
    if (with) {
      w.push_back(word);
      c.push_back(code);
      held.insert(d);
    }
    words.add_document(d, w);
    index.merge_from_hsh_seq(d, c);
  }
};

TEST(DocBitmap, ListsGetThemWhenDenseAndLoseThemWhenSparseOrOutOfOrder) {
  Filing file;
  auto& [words, index, held] = file;
  constexpr std::uint32_t word = Filing::word, code = Filing::code;
  // One document in three holds the word: dense once long enough.
  std::uint64_t d = 1;
  for (; held.size() < DocBitmap::kMinEntries + 200; ++d) file(d, d % 3 == 0);
  ASSERT_NE(words.bitmap(word), nullptr);
  ASSERT_NE(index.drawer(2)->bitmap(0x0304), nullptr);
  expect_same(*words.bitmap(word), held, d);
  expect_same(*index.drawer(2)->bitmap(0x0304), held, d);
  EXPECT_NE(words.bitmap(0x77), nullptr);
  EXPECT_EQ(words.bitmap(0x999), nullptr);

  // An id far ahead (as a hand-made row may hold) would make a bitmap of
  // 2^56 words: the lists let their bitmaps go instead, and stay right.
  const std::uint64_t far = std::uint64_t{1} << 62;
  words.add_document(far, std::vector<std::uint32_t>{word, 0x77});
  index.merge_from_hsh_seq(far, std::vector<std::uint32_t>{code});
  EXPECT_EQ(words.bitmap(word), nullptr);
  EXPECT_EQ(words.bitmap(0x77), nullptr);
  EXPECT_EQ(index.drawer(2)->bitmap(0x0304), nullptr);
  EXPECT_EQ(index.drawer(2)->get(0x0304)->last_doc_id(), far);
  EXPECT_EQ(words.get(word)->last_doc_id(), far);
}

TEST(DocBitmap, ThinningListsLoseThem) {
  Filing file;
  auto& [words, index, held] = file;
  constexpr std::uint32_t word = Filing::word;
  std::uint64_t d = 1;
  for (; held.size() < DocBitmap::kMinEntries + 200; ++d) file(d, d % 3 == 0);
  ASSERT_NE(words.bitmap(word), nullptr);

  // Then far fewer than one in kDenseEvery: the lists thin out and lose
  // their bitmaps.
  constexpr std::uint64_t sparse = 8 * word_index::WordIndex::kDenseEvery;
  for (std::size_t n = held.size(); held.size() < n + 1500; ++d) file(d, d % sparse == 0);
  EXPECT_EQ(words.bitmap(word), nullptr);
  EXPECT_EQ(index.drawer(2)->bitmap(0x0304), nullptr);
  EXPECT_NE(words.bitmap(0x77), nullptr);

  // A document filed out of order: no list keeps one.
  file(5, true);
  EXPECT_EQ(words.bitmap(0x77), nullptr);
  EXPECT_EQ(index.drawer(1)->bitmap(0x0001), nullptr);
  for (int i = 0; i < 3000; ++i, ++d) file(d, true);
  EXPECT_EQ(words.bitmap(word), nullptr);
}

}  // namespace
}  // namespace quarnel_index::doc_bitmap
