#include "index/word_filer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hsh/word_code.h"
#include "util/helper_thread.h"

namespace quarnel_index::word_filer {
namespace {

using word_index::WordIndex;
using Doc = std::pair<std::uint64_t, std::string>;  // id, stored words

// Everything an index holds, and the rows a save now writes (what the
// lists and bitmaps gained since the last), in one string; the save is
// marked, so the next call gives only what was filed after it.
std::string contents(WordIndex& index) {
  std::string out;
  index.save_image(out, true);
  index.for_each_list([&](std::uint32_t key, const posting::PostingList& list) {
    out += std::to_string(key) + ":" + list.to_bytes() + ";";
  });
  const auto row = [&](const WordIndex::Row& r) {
    out += std::to_string(r.key) + "=" + std::string(r.bytes) + ";";
    return true;
  };
  EXPECT_TRUE(index.save_lists(false, row));
  EXPECT_TRUE(index.save_bitmaps(false, row));
  return out;
}

std::uint32_t key_of(std::uint32_t word) { return (word * 2654435761u) >> 4; }

// Whether any of the common words' lists has a bitmap.
bool any_bitmap(const WordIndex& index) {
  for (std::uint32_t w = 0; w < 40; ++w) {
    if (index.bitmap(key_of(w)) != nullptr) return true;
  }
  return false;
}

// Words over few keys, so that lists grow long and dense enough for
// bitmaps, and a few rare ones; some documents empty, some of no stored
// form, and ids that leap ahead once, thinning out every bitmap.
std::vector<Doc> documents(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Doc> docs;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < n; ++i) {
    id += i == n * 3 / 4 ? 1000000 : 1 + rng() % 2;
    std::vector<std::uint32_t> codes(i % 89 == 0 ? 0 : rng() % 40);
    for (auto& c : codes) {
      const auto word = static_cast<std::uint32_t>(rng() % 8 == 0 ? rng() % 100000 : rng() % 40);
      c = static_cast<std::uint32_t>(rng() % 16) << 28 | key_of(word);
    }
    std::string stored;
    if (i % 211 == 5) {
      stored = "\x07";  // no stored form: no known words
    } else {
      quarnel_hsh::word_code::append_stored_words(codes, stored);
    }
    docs.emplace_back(id, std::move(stored));
  }
  return docs;
}

std::vector<WordFiler::StoredDocument> views(const std::vector<Doc>& docs, std::size_t from,
                                             std::size_t to) {
  std::vector<WordFiler::StoredDocument> out;
  for (std::size_t i = from; i < to; ++i) out.push_back({docs[i].first, docs[i].second});
  return out;
}

TEST(WordFilerTest, FilesExactlyAsOneDocumentAfterAnotherWould) {
  // Runs of many sizes, one of them a single document; bitmaps made and
  // dropped inside runs; and ids that stop ascending in the middle of a run
  // (every bitmap dropped there), after which runs are filed by shards
  // again.
  for (const bool ascending : {true, false}) {
    std::vector<Doc> docs = documents(9000, 11);
    if (!ascending) docs[4321].first = 17;
    for (const unsigned helpers : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "helpers " << helpers << " ascending " << ascending);
      WordIndex direct, index;
      WordFiler filer(index, helpers, 0);
      EXPECT_EQ(filer.helpers(), helpers);
      bool bitmaps = false;
      for (std::size_t from = 0, run = 1; from < docs.size(); run = run * 3 + 1) {
        const std::size_t to = std::min(docs.size(), from + run);
        for (std::size_t i = from; i < to; ++i) direct.add_stored(docs[i].first, docs[i].second);
        const auto run_docs = views(docs, from, to);
        EXPECT_EQ(filer.file(run_docs), run_docs.size());
        ASSERT_EQ(contents(index), contents(direct)) << "run " << from << ".." << to;
        bitmaps = bitmaps || any_bitmap(index);
        from = to;
      }
      EXPECT_EQ(index.ids_ascending(), ascending);
      EXPECT_EQ(index.occurrences(), direct.occurrences());
      EXPECT_EQ(index.len(), direct.len());
      EXPECT_EQ(index.bitmaps_dropped_since_save(), direct.bitmaps_dropped_since_save());
      // Without ascending ids every bitmap went at the id that broke them.
      EXPECT_EQ(bitmaps, ascending);
      EXPECT_TRUE(index.bitmaps_dropped_since_save());
      EXPECT_FALSE(any_bitmap(index));  // the leap thinned them all out
    }
  }
}

TEST(WordFilerTest, FilesOnTheCallersThreadWhenNoHelperStarts) {
  const std::vector<Doc> docs = documents(3000, 5);
  WordIndex direct, index;
  for (const auto& [id, words] : docs) direct.add_stored(id, words);
  {
    const quarnel::testing::NoHelperThreads refused;
    WordFiler filer(index, 3, 0);
    EXPECT_EQ(filer.helpers(), 0u);
    EXPECT_EQ(filer.file(views(docs, 0, docs.size())), docs.size());
  }
  EXPECT_EQ(contents(index), contents(direct));
}

// Rows read one at a time, as an open reads the words table, and filed on
// other threads in batches; without threads, each as it comes.
TEST(WordFilerTest, FilesWhatABackgroundFilerHandsOver) {
  const std::vector<Doc> docs = documents(9000, 13);
  WordIndex direct;
  for (const auto& [id, words] : docs) direct.add_stored(id, words);
  const std::string want = contents(direct);
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    std::optional<quarnel::testing::NoHelperThreads> refused;
    if (!threads) refused.emplace();
    WordIndex index;
    WordsTarget target(index, 3, 0);
    {
      background_filer::BackgroundFiler<char> background(target);
      for (const auto& [id, words] : docs) background.add(id, words);
      EXPECT_TRUE(background.finish());
    }
    EXPECT_TRUE(contents(index) == want);
  }
}

}  // namespace
}  // namespace quarnel_index::word_filer
