#include "index/parallel_filer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/helper_thread.h"

namespace quarnel_index::parallel_filer {
namespace {

using archive_index::ArchiveIndex;
using Doc = std::pair<std::uint64_t, std::vector<std::uint32_t>>;

// Every drawer's image (tracked fields, skip entries, bitmaps) and every
// key with the byte form of its list.
std::vector<std::pair<std::uint32_t, std::string>> contents(const ArchiveIndex& index) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::uint8_t n = 0; n < ArchiveIndex::kDrawers; ++n) {
    std::string image;
    index.drawer(n)->save_image(image);
    out.emplace_back(0x100000 | n, std::move(image));
  }
  index.for_each_key([&](std::uint8_t drawer, std::uint16_t key, const posting::PostingList& l) {
    out.emplace_back(std::uint32_t{drawer} << 16 | key, l.to_bytes());
    return true;
  });
  return out;
}

// Codes over few keys, most in three drawers as a text's are, so that lists
// grow long past many skip entries and get bitmaps; some documents empty,
// one larger than the rest together.
std::vector<Doc> documents(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> codes(i % 97 == 0 ? 0 : rng() % 60);
    if (i == n / 2) codes.resize(100000);
    for (auto& c : codes) {
      // One code in four in any drawer, the others in drawers 0, 1 and 13.
      const auto drawer = static_cast<std::uint32_t>(
          rng() % 4 == 0 ? rng() % 16 : std::uint32_t{0xD10} >> (rng() % 3 * 4) & 0xF);
      c = drawer << 16 | (rng() % 32) << 8 | (rng() % 4);
    }
    docs.emplace_back(i + 1, std::move(codes));
  }
  return docs;
}

std::vector<ParallelFiler::Document> views(const std::vector<Doc>& docs, std::size_t from,
                                           std::size_t to) {
  std::vector<ParallelFiler::Document> out;
  for (std::size_t i = from; i < to; ++i) out.push_back({docs[i].first, docs[i].second});
  return out;
}

TEST(ParallelFilerTest, FilesExactlyAsOneDocumentAfterAnotherWould) {
  // Runs of many sizes, one of them a single document, and ids that stop
  // ascending in the middle of a run (every bitmap dropped there).
  for (const bool ascending : {true, false}) {
    std::vector<Doc> docs = documents(6000, 11);
    if (!ascending) docs[4321].first = 17;
    ArchiveIndex direct;
    for (const auto& [id, codes] : docs) direct.merge_from_hsh_seq(id, codes);
    for (const unsigned helpers : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "helpers " << helpers << " ascending " << ascending);
      ArchiveIndex index;
      ParallelFiler filer(index, helpers);
      EXPECT_EQ(filer.helpers(), helpers);
      std::vector<std::uint8_t> failed;
      for (std::size_t from = 0, run = 1; from < docs.size(); run = run * 3 + 1) {
        const std::size_t to = std::min(docs.size(), from + run);
        const auto run_docs = views(docs, from, to);
        failed.assign(run_docs.size(), 7);
        filer.file(run_docs, failed);
        EXPECT_EQ(failed, std::vector<std::uint8_t>(run_docs.size(), 0));
        from = to;
      }
      EXPECT_EQ(index.ids_ascending(), ascending);
      EXPECT_EQ(contents(index), contents(direct));
    }
  }
}

TEST(ParallelFilerTest, FilesOnTheCallersThreadWhenNoHelperStarts) {
  const std::vector<Doc> docs = documents(300, 5);
  ArchiveIndex direct, index;
  for (const auto& [id, codes] : docs) direct.merge_from_hsh_seq(id, codes);
  {
    const quarnel::testing::NoHelperThreads refused;
    ParallelFiler filer(index, 3);
    EXPECT_EQ(filer.helpers(), 0u);
    std::vector<std::uint8_t> failed(docs.size());
    filer.file(views(docs, 0, docs.size()), failed);
  }
  EXPECT_EQ(contents(index), contents(direct));
}

}  // namespace
}  // namespace quarnel_index::parallel_filer
