#include "index/background_filer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quarnel_index::background_filer {
namespace {

using archive_index::ArchiveIndex;
using Doc = std::pair<std::uint64_t, std::vector<std::uint32_t>>;

// Every drawer's keys with the byte form of their lists.
std::vector<std::pair<std::uint32_t, std::string>> contents(const ArchiveIndex& index) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  index.for_each_key([&](std::uint8_t drawer, std::uint16_t key, const posting::PostingList& l) {
    out.emplace_back(std::uint32_t{drawer} << 16 | key, l.to_bytes());
    return true;
  });
  return out;
}

// Documents of random codes over few keys, so lists grow long and
// documents repeat keys; some empty, one far larger than a batch.
std::vector<Doc> documents(std::size_t n, bool ascending) {
  std::mt19937 rng(7);
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> codes(i % 97 == 0 ? 0 : rng() % 40);
    // 200000 codes exceed the 65536 that fill a batch; add() does not split a document, so this
    // one travels whole in an oversized batch.
    if (i == n / 2) codes.resize(200000);
    for (auto& c : codes) c = (rng() % 16) << 16 | (rng() % 64) << 8 | (rng() % 4);
    // When not ascending, the ids begin 0, 6, 7, 3, 9, 10, 6, so they both fall and repeat.
    const std::uint64_t id = ascending ? i + 1 : (i % 3 == 0 ? i : i + 5);
    docs.emplace_back(id, std::move(codes));
  }
  return docs;
}

TEST(BackgroundFilerTest, FilesExactlyAsDirectFilingWould) {
  // Batches filed by the background thread alone, and by it with helpers.
  for (bool ascending : {true, false}) {
    const std::vector<Doc> docs = documents(10000, ascending);
    ArchiveIndex direct;
    for (const auto& [id, codes] : docs) direct.merge_from_hsh_seq(id, codes);
    for (const unsigned helpers : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << "helpers " << helpers << " ascending " << ascending);
      ArchiveIndex background;
      {
        ArchiveTarget target(background, helpers);
        BackgroundFiler<std::uint32_t> filer(target);
        for (const auto& [id, codes] : docs) filer.add(id, codes);
        EXPECT_TRUE(filer.finish());
        EXPECT_TRUE(filer.finish());  // a second finish changes nothing
      }
      EXPECT_EQ(contents(background), contents(direct));
      EXPECT_EQ(background.ids_ascending(), direct.ids_ascending());
      EXPECT_EQ(background.ids_ascending(), ascending);
    }
  }
}

TEST(BackgroundFilerTest, DestructorFilesWhatWasAddedAndLaterAddsFileInline) {
  ArchiveIndex index;
  ArchiveTarget to_index(index);
  {
    BackgroundFiler<std::uint32_t> filer(to_index);
    filer.add(1, std::vector<std::uint32_t>{0x010203});
  }
  ASSERT_NE(index.drawer(1)->get(0x0203), nullptr);

  ArchiveIndex other;
  ArchiveTarget to_other(other);
  BackgroundFiler<std::uint32_t> filer(to_other);
  filer.finish();
  filer.add(2, std::vector<std::uint32_t>{0x050607});
  ASSERT_NE(other.drawer(5)->get(0x0607), nullptr);
}

}  // namespace
}  // namespace quarnel_index::background_filer
