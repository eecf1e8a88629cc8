#include "index/word_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quarnel_index::word_index {
namespace {

using Postings = std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>>;

Postings read(const PostingList* list) {
  Postings out;
  if (list == nullptr) return out;
  for (const auto& e : list->entries()) {
    out.emplace_back(e.doc_id(),
                     std::vector<std::uint32_t>(e.positions().begin(), e.positions().end()));
  }
  return out;
}

TEST(WordIndex, FilesEveryPositionUnderTheKeyWithoutFeature) {
  WordIndex index;
  EXPECT_EQ(index.get(5), nullptr);
  // Word 0x1234567 with features 1 and 9 is one word; 0x0000005 another.
  index.add_document(3, std::vector<std::uint32_t>{0x11234567, 0x00000005, 0x91234567});
  index.add_document(8, std::vector<std::uint32_t>{0x00000005});
  EXPECT_EQ(read(index.get(0x1234567)), (Postings{{3, {0, 2}}}));
  EXPECT_EQ(read(index.get(0xF1234567)), (Postings{{3, {0, 2}}}));
  EXPECT_EQ(read(index.get(5)), (Postings{{3, {1}}, {8, {0}}}));
  EXPECT_EQ(index.get(6), nullptr);
  EXPECT_EQ(index.len(), 2u);
  EXPECT_EQ(index.occurrences(), 4u);
  EXPECT_TRUE(index.ids_ascending());
  index.add_document(8, std::vector<std::uint32_t>{});
  EXPECT_FALSE(index.ids_ascending());
}

TEST(WordIndex, StoredFormIsBigEndianAndWholeOrNothing) {
  WordIndex index;
  EXPECT_TRUE(index.add_stored(4, std::string_view("\x10\x00\x00\x07\x00\x00\x00\x08", 8)));
  EXPECT_FALSE(index.add_stored(5, std::string_view("\x00\x00\x00\x07\x00", 5)));
  EXPECT_TRUE(index.add_stored(6, ""));
  EXPECT_EQ(read(index.get(7)), (Postings{{4, {0}}}));
  EXPECT_EQ(read(index.get(8)), (Postings{{4, {1}}}));
  EXPECT_EQ(index.occurrences(), 2u);
}

TEST(WordIndex, MatchesAMapThroughGrowth) {
  std::mt19937_64 rng(3);
  WordIndex index;
  std::map<std::uint32_t, Postings> want;
  for (std::uint64_t doc = 1; doc <= 3000; ++doc) {
    std::vector<std::uint32_t> words(rng() % 12);
    for (std::uint32_t& w : words) w = static_cast<std::uint32_t>(rng() % 5000) * 7919u;
    index.add_document(doc, words);
    for (std::uint32_t p = 0; p < words.size(); ++p) {
      Postings& list = want[words[p] & 0x0FFFFFFF];
      if (list.empty() || list.back().first != doc) list.push_back({doc, {}});
      list.back().second.push_back(p);
    }
  }
  EXPECT_EQ(index.len(), want.size());
  for (const auto& [key, postings] : want) ASSERT_EQ(read(index.get(key)), postings) << key;
  EXPECT_GT(index.memory_bytes(), 0u);
}

// Rows by key, as the table keeps them.
using Rows = std::map<std::uint64_t, std::string>;

// Everything an index holds, in one string: equal for equal indexes.
std::string dump(const WordIndex& index) {
  std::string out;
  index.save_image(out, true);
  index.for_each_list([&](std::uint32_t key, const PostingList& list) {
    out += std::to_string(key) + ":" + list.to_bytes() + ";";
  });
  return out;
}

// A save as a flush makes it: every list whole into empty tables when
// `whole`, else what the lists gained, added to the tables.
void save(WordIndex& index, bool whole, Rows& lists, Rows& bitmaps, std::string& image) {
  if (whole) {
    lists.clear();
    bitmaps.clear();
  }
  ASSERT_TRUE(index.save_lists(whole, [&](const WordIndex::Row& r) {
    EXPECT_TRUE(lists.emplace(r.key, std::string(r.bytes)).second) << "row " << r.key;
    return true;
  }));
  ASSERT_TRUE(index.save_bitmaps(whole, [&](const WordIndex::Row& r) {
    bitmaps[r.key] = std::string(r.bytes);
    return true;
  }));
  image.clear();
  index.save_image(image);
}

// Restores an index from a save; false at the first step that refuses.
bool restore(WordIndex& into, const std::string& image, const Rows& lists, const Rows& bitmaps) {
  if (!into.begin_restore(image)) return false;
  for (const auto& [key, bytes] : lists) {
    if (!into.restore_row(key, bytes)) return false;
  }
  for (const auto& [key, bytes] : bitmaps) {
    if (!into.restore_bitmap_row(key, bytes)) return false;
  }
  return into.end_restore_bitmaps() && into.end_restore();
}

// Saves after every batch of documents write only what the lists gained,
// in rows after the ones before; the rows restore the index at every point,
// a list longer than a row among them, and a restored index saves on.
TEST(WordIndexSave, RowsOfEverySaveRestoreTheIndex) {
  std::mt19937_64 rng(11);
  auto index = std::make_unique<WordIndex>();
  Rows lists, bitmaps;
  std::string image;
  std::uint64_t doc = 1;
  bool whole = true;
  int saves = 0, piece_saves = 0;
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 200; ++k, ++doc) {
      std::vector<std::uint32_t> words(rng() % 10);
      // Common and rare words, so some lists grow dense and get bitmaps.
      for (std::uint32_t& w : words) {
        w = static_cast<std::uint32_t>(rng() % 2 ? 1 + rng() % 4 : 100 + rng() % 3000);
      }
      index->add_document(doc, words);
    }
    if (round == 20) {
      // One document whose word list alone is more than a row.
      index->add_document(doc++, std::vector<std::uint32_t>(WordIndex::kRowBytes + 5000, 7));
    }
    const Rows before = lists;
    save(*index, whole, lists, bitmaps, image);
    ++saves;
    if (!whole) {
      ++piece_saves;
      // The rows before stay as they were; the new ones follow them.
      ASSERT_GT(lists.size(), before.size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), lists.begin()));
    }
    std::uint64_t want = 0;
    for (const auto& row : lists) EXPECT_EQ(row.first, want++);

    WordIndex back;
    ASSERT_TRUE(restore(back, image, lists, bitmaps)) << "round " << round;
    ASSERT_EQ(dump(back), dump(*index)) << "round " << round;
    whole = index->lists_due_whole();
    if (round % 10 == 9) {
      // Go on from the restored index, as a reopened memory does.
      index = std::make_unique<WordIndex>();
      ASSERT_TRUE(restore(*index, image, lists, bitmaps));
    }
  }
  EXPECT_GT(piece_saves, saves / 2);
  EXPECT_GT(saves, piece_saves);
}

// A restored index has the room filing would have left it: the documents
// filed after the open grow every list, skip entry vector and bitmap where
// it lies, instead of moving them all in the first large batch.
TEST(WordIndexSave, ARestoredIndexGrowsWhereItLies) {
  WordIndex index;
  std::vector<std::uint32_t> words;
  for (std::uint32_t w = 1; w <= 20; ++w) words.push_back(w);
  std::uint64_t doc = 1;
  for (; doc <= 3000; ++doc) index.add_document(doc, words);
  Rows lists, bitmaps;
  std::string image;
  save(index, true, lists, bitmaps, image);
  WordIndex back;
  ASSERT_TRUE(restore(back, image, lists, bitmaps));

  struct Place {
    const char* body;
    const void* skips;
    const char* bits;
  };
  const auto places = [&] {
    std::vector<Place> out;
    for (std::uint32_t w : words) {
      const auto* bits = back.bitmap(w);
      out.push_back({back.get(w)->body().data(), back.skips(w).data(),
                     bits != nullptr ? bits->raw_words(0, 1).data() : nullptr});
    }
    return out;
  };
  const std::vector<Place> before = places();
  ASSERT_NE(before.front().bits, nullptr);  // the lists are dense
  for (const std::uint64_t end = doc + 100; doc < end; ++doc) back.add_document(doc, words);
  const std::vector<Place> after = places();
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(after[i].body, before[i].body) << "word " << words[i];
    EXPECT_EQ(after[i].skips, before[i].skips) << "word " << words[i];
    EXPECT_EQ(after[i].bits, before[i].bits) << "word " << words[i];
  }
}

// Restoring the image of many words asks `stop` as it goes: told to stop,
// it ends early and refuses; never told, it restores the index whole.
TEST(WordIndexSave, RestoringManyWordsAsksWhetherToStop) {
  WordIndex index;
  for (std::uint64_t doc = 1; doc <= 3000; ++doc) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t w = 0; w < 20; ++w)
      words.push_back(static_cast<std::uint32_t>(doc * 20 + w));
    words.push_back(7);  // one word every document holds: a dense list
    index.add_document(doc, words);
  }
  Rows lists, bitmaps;
  std::string image;
  save(index, true, lists, bitmaps, image);

  int asked = 0;
  WordIndex stopped;
  EXPECT_FALSE(stopped.begin_restore(image, [&] { return ++asked >= 3; }));
  EXPECT_EQ(asked, 3);  // it ended at the third question

  asked = 0;
  WordIndex back;
  ASSERT_TRUE(back.begin_restore(image, [&] {
    ++asked;
    return false;
  }));
  EXPECT_GE(asked, static_cast<int>(60001 / WordIndex::kStopEvery));
  for (const auto& [key, bytes] : lists) ASSERT_TRUE(back.restore_row(key, bytes));
  for (const auto& [key, bytes] : bitmaps) ASSERT_TRUE(back.restore_bitmap_row(key, bytes));
  ASSERT_TRUE(back.end_restore_bitmaps() && back.end_restore());
  EXPECT_EQ(dump(back), dump(index));
}

// A restored index holds its lists, skip entries and bitmaps without
// room to spare; the documents filed after the restore grow each of them
// by an eighth at most, not by a quarter or twofold.
TEST(WordIndexSave, ARestoredIndexGrowsByLittleAtATime) {
  // Four words in every document, each a few times, and one of fifty
  // others: long dense lists with bitmaps and both kinds of skip entries,
  // as frequent words have.
  auto words_of = [](std::uint64_t doc) {
    std::vector<std::uint32_t> words;
    for (int r = 0; r < 3; ++r) {
      for (std::uint32_t w = 1; w <= 4; ++w) words.push_back(w);
    }
    words.push_back(static_cast<std::uint32_t>(100 + doc % 50));
    return words;
  };
  WordIndex index;
  std::uint64_t doc = 1;
  for (; doc <= 30000; ++doc) index.add_document(doc, words_of(doc));
  Rows lists, bitmaps;
  std::string image;
  save(index, true, lists, bitmaps, image);
  WordIndex back;
  ASSERT_TRUE(restore(back, image, lists, bitmaps));
  const std::size_t restored = back.memory_bytes();
  for (const std::uint64_t end = doc + 100; doc < end; ++doc) back.add_document(doc, words_of(doc));
  EXPECT_LE(back.memory_bytes(), restored + restored * 3 / 20) << "restored " << restored;
}

// Rows that do not add up to the image's lists are refused, whatever is
// wrong with them.
TEST(WordIndexSave, RowsThatDisagreeAreRefused) {
  WordIndex index;
  for (std::uint64_t doc = 1; doc <= 300; ++doc) {
    index.add_document(doc, std::vector<std::uint32_t>{5, static_cast<std::uint32_t>(doc % 7), 9});
  }
  Rows lists, bitmaps;
  std::string image;
  save(index, true, lists, bitmaps, image);
  index.add_document(301, std::vector<std::uint32_t>{5, 9, 9});
  save(index, false, lists, bitmaps, image);
  ASSERT_EQ(lists.size(), 2u);
  {
    WordIndex back;
    ASSERT_TRUE(restore(back, image, lists, bitmaps));
  }
  struct Case {
    const char* what;
    std::function<void(Rows&)> edit;
  } cases[] = {
      {"a row missing", [](Rows& r) { r.erase(0); }},
      {"the last row missing", [](Rows& r) { r.erase(1); }},
      {"a row added", [](Rows& r) { r[2] = r[1]; }},
      {"a gap in the keys",
       [](Rows& r) {
         r[3] = r[1];
         r.erase(1);
       }},
      {"a row cut short", [](Rows& r) { r[0].pop_back(); }},
      {"a byte more", [](Rows& r) { r[1].push_back('\x01'); }},
      {"an empty row", [](Rows& r) { r[1].clear(); }},
      // The second save's first piece is word 5's (key 5, its length, its
      // bytes): make it word 8's, which has no list.
      {"a piece of a word without a list", [](Rows& r) { r[1][0] = 8; }},
      // Then a second piece of word 5 right after it (key difference 0).
      {"a piece of the same word twice",
       [](Rows& r) {
         const std::string first = r[1].substr(0, 2 + static_cast<unsigned char>(r[1][1]));
         r[1].insert(first.size(), "\x00" + first.substr(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rows edited = lists;
    c.edit(edited);
    WordIndex back;
    EXPECT_FALSE(restore(back, image, edited, bitmaps));
  }
}

}  // namespace
}  // namespace quarnel_index::word_index
