#include "index/skip_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/archive_index.h"
#include "index/word_index.h"

namespace quarnel_index::skip_entries {
namespace {

using Entry = std::pair<std::uint64_t, std::vector<std::uint32_t>>;

std::vector<Entry> read(const PostingList& list) {
  std::vector<Entry> out;
  for (const auto& e : list.entries()) {
    out.emplace_back(e.doc_id(),
                     std::vector<std::uint32_t>(e.positions().begin(), e.positions().end()));
  }
  return out;
}

// Where advance_to(target) must land: the first entry at or above target.
std::size_t first_at_least(const std::vector<Entry>& all, std::uint64_t target) {
  std::size_t i = 0;
  while (i < all.size() && all[i].first < target) ++i;
  return i;
}

void expect_at(const SkipCursor& c, const std::vector<Entry>& all, std::size_t want,
               std::uint64_t target) {
  if (want == all.size()) {
    EXPECT_TRUE(c.done()) << "target " << target;
    return;
  }
  ASSERT_FALSE(c.done()) << "target " << target;
  EXPECT_EQ(c->doc_id(), all[want].first) << "target " << target;
  EXPECT_EQ(std::vector<std::uint32_t>(c->positions().begin(), c->positions().end()),
            all[want].second)
      << "target " << target;
}

// Every target on, just before and just after each entry and each skip
// entry's previous document, from a fresh cursor; then rising targets from
// one cursor, some repeated and some falling back (which must not move it).
// `kept`, when given, is how many skip entries the list keeps, fewer than
// it names.
void check_cursor(const PostingList& list, std::span<const SkipEntry> skips,
                  std::size_t interval = SkipEntries::kInterval,
                  std::optional<std::size_t> kept = std::nullopt) {
  const std::vector<Entry> all = read(list);
  ASSERT_EQ(skips.size(), kept.value_or(all.size() > 0 ? (all.size() - 1) / interval : 0));
  std::vector<std::uint64_t> targets{0, all.back().first + 1, all.back().first + 1000};
  for (const Entry& e : all) {
    for (std::uint64_t d : {e.first - 1, e.first, e.first + 1}) targets.push_back(d);
  }
  for (std::size_t k = 0; k < skips.size(); ++k) {
    const std::size_t named = (k + 1) * interval;
    EXPECT_EQ(skips[k].prev_doc, all[named - 1].first);
    for (std::uint64_t d : {skips[k].prev_doc - 1, skips[k].prev_doc, skips[k].prev_doc + 1}) {
      targets.push_back(d);
    }
  }
  for (std::uint64_t t : targets) {
    SkipCursor c(list, skips);
    c.advance_to(t);
    expect_at(c, all, first_at_least(all, t), t);
  }
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    SkipCursor c(list, skips);
    std::uint64_t t = 0;
    std::size_t at = 0;
    while (at < all.size()) {
      const std::uint64_t step = rng() % 4 == 0 ? 0 : rng() % (round < 10 ? 40 : 2000);
      const std::uint64_t next = rng() % 8 == 0 && t > step ? t - step : t + step;
      c.advance_to(next);
      if (next >= t) {
        t = next;
        at = first_at_least(all, t);
      }
      expect_at(c, all, at, next);
      if (at < all.size() && rng() % 3 == 0) {  // step on by hand, as run_of's callers do not
        c.next();
        ++at;
        t = at < all.size() ? all[at].first : t;
        expect_at(c, all, at, t);
      }
    }
  }
}

// Documents 1, 2, 4, 5, 7, ... with the word, some holding it twice.
std::vector<std::uint64_t> ids_with_gaps(std::uint64_t from, std::size_t n) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t d = from; ids.size() < n; ++d) {
    if (d % 3 != 0) ids.push_back(d);
  }
  return ids;
}

TEST(SkipEntries, WordListsJumpToEveryTargetAndKeepUpAsTheyGrow) {
  word_index::WordIndex index;
  const std::uint32_t word = 0x0ABCDEF;
  const std::uint32_t other = 0x0000042;
  auto file = [&](const std::vector<std::uint64_t>& ids) {
    for (std::uint64_t d : ids) {
      std::vector<std::uint32_t> codes{other, word};
      if (d % 5 == 0) codes.push_back(word);
      if (d % 7 == 0) codes.insert(codes.begin(), 200, other);  // long documents: big offsets
      index.add_document(d, codes);
    }
  };
  // Fewer than one interval, exactly one, one past, then several; the list
  // grows after its skip entries were read each time.
  const std::size_t k = SkipEntries::kWordInterval;
  std::uint64_t next = 1;
  for (std::size_t total : {k - 1, k, k + 1, 2 * k, 5 * k + 3, 9 * k + 1}) {
    const std::size_t have = index.get(word) == nullptr ? 0 : index.get(word)->doc_freq();
    const auto ids = ids_with_gaps(next, total - have);
    file(ids);
    next = ids.back() + 1;
    SCOPED_TRACE(total);
    check_cursor(*index.get(word), index.skips(word), k);
  }
  EXPECT_TRUE(index.skips(0x1234).empty());
}

TEST(SkipEntries, IdsPast32BitsAreDecodedWithoutSkipEntries) {
  // A list whose ids cross 2^32: its skip entries stop at the last entry
  // point below, and the cursor still lands on every target.
  word_index::WordIndex index;
  const std::uint32_t word = 0x0ABCDEF;
  const std::size_t k = SkipEntries::kWordInterval;
  const std::uint64_t from = (std::uint64_t{1} << 32) - 2 * k;
  const std::vector<std::uint32_t> codes{0x42, word};
  for (std::uint64_t d : ids_with_gaps(from, 6 * k)) index.add_document(d, codes);
  ASSERT_EQ(index.bitmap(word), nullptr);
  const auto skips = index.skips(word);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_LE(skips[0].prev_doc, UINT32_MAX);
  check_cursor(*index.get(word), skips, k, 1);

  // Entries saved with such ids are read past and left out: the count and
  // what follows them stay in step.
  std::string bytes;
  quarnel::coding::put_varint64(bytes, 3);
  for (std::uint64_t growth : {std::uint64_t{10}, std::uint64_t{5}, std::uint64_t{1} << 32,
                               std::uint64_t{7}, std::uint64_t{1}, std::uint64_t{7}}) {
    quarnel::coding::put_varint64(bytes, growth);
  }
  quarnel::coding::put_varint64(bytes, 99);
  quarnel::coding::Reader in(bytes);
  Entries loaded;
  ASSERT_TRUE(SkipEntries::load_entries(in, loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].prev_doc, 10u);
  EXPECT_EQ(loaded[0].offset, 5u);
  EXPECT_EQ(in.varint(), 99u);
}

TEST(SkipEntries, DenseWordListsJumpByTheirFineSkipEntries) {
  // A word in two of three documents: its list gets a bitmap and fine skip
  // entries once long enough, built from the list as it stands, then kept
  // up as it grows.
  word_index::WordIndex index;
  const std::uint32_t word = 0x0ABCDEF;
  std::uint64_t next = 1;
  for (std::size_t total :
       {std::size_t{1000}, std::size_t{1100}, std::size_t{1500}, std::size_t{4003}}) {
    const std::size_t have = index.get(word) == nullptr ? 0 : index.get(word)->doc_freq();
    for (std::uint64_t d : ids_with_gaps(next, total - have)) {
      std::vector<std::uint32_t> codes{0x42, word};
      if (d % 5 == 0) codes.push_back(word);
      index.add_document(d, codes);
      next = d + 1;
    }
    SCOPED_TRACE(total);
    const auto* bits = index.bitmap(word);
    if (total < doc_bitmap::DocBitmap::kMinEntries) {
      EXPECT_EQ(bits, nullptr);
      continue;
    }
    ASSERT_NE(bits, nullptr);
    ASSERT_TRUE(bits->fine());
    check_cursor(*index.get(word), bits->skips(), doc_bitmap::DocBitmap::kFineInterval);
  }
}

TEST(SkipEntries, DrawerListsJumpToEveryTarget) {
  archive_index::ArchiveIndex index;
  // Keys of drawer 3: two in one page, and keys of the form sim * 257,
  // which every memory of exact codes has.  Each keeps skip entries of its
  // own.
  const std::vector<std::uint16_t> keys{0xA0B1, 0xA0B2, 0x0505, 0x0A0A, 0xFFFF};
  std::mt19937_64 rng(3);
  std::uint64_t d = 10;
  for (int i = 0; i < 1400; ++i) {
    d += 1 + rng() % (i % 100 < 50 ? 3 : 400);  // dense stretches and sparse ones
    std::vector<std::uint32_t> codes;
    for (std::uint16_t key : keys) {
      if (key != 0xA0B2 && rng() % 4 != 0) codes.insert(codes.end(), 1 + rng() % 3, 0x30000u | key);
    }
    codes.push_back(0x50001);
    index.merge_from_hsh_seq(d, codes);
  }
  const auto& drawer = *index.drawer(3);
  for (std::uint16_t key : keys) {
    SCOPED_TRACE(key);
    if (key == 0xA0B2) {
      EXPECT_TRUE(drawer.skips(key).empty());
      continue;
    }
    check_cursor(*drawer.get(key), drawer.skips(key));
  }
  EXPECT_TRUE(drawer.skips(0x1234).empty());
}

}  // namespace
}  // namespace quarnel_index::skip_entries
