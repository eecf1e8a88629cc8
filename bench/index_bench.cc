// Files a synthetic memory of short documents into an ArchiveIndex and
// reports resident bytes per posting, filing time per document and the
// cost of a full flush hand-over (to_bytes of every key).
//
//   index_bench [documents=1000000] [zipf_exponent=1.0] [seed=1]
//
// Documents hold 20 to 30 codes each.  Codes are drawn from a Zipf-like
// distribution over all 16 x 65536 (feature, key) pairs, the ranks shuffled
// so that popular codes are spread over drawers and keys.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index/archive_index.h"
#include "util/huge_heap.h"

namespace {

using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::posting::PostingList;
using Clock = std::chrono::steady_clock;

// Elapsed time is taken from the steady clock, so a change of the system's wall clock during a run
// can't distort or reverse an interval.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// mallinfo2 reports its totals as size_t, so they don't wrap past 2 GiB as the int fields of
// mallinfo do.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // Small chunks, mmapped blocks, and the index's own heap.
  return m.uordblks + m.hblkhd + quarnel::huge_heap::stats().in_use;
}

// The first two fields of statm are total and resident size, counted in pages; only the second is
// used, at 4096 bytes a page.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const double exponent = argc > 2 ? std::strtod(argv[2], nullptr) : 1.0;
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  constexpr std::size_t kCodes = 16 * 65536;
  constexpr std::uint64_t kChunk = 10000;

  // One generator serves the shuffle, the lengths and the draws in turn, so an added or removed
  // draw changes all the data after it, even with the same seed.
  std::mt19937_64 rng(seed);
  std::vector<double> cdf(kCodes);
  double sum = 0;
  // Each entry keeps the running sum of the weights up to its rank: with exponent 1 the first
  // three are 1, 1.5 and 1.833. Exponent 0 makes every code equally likely.
  for (std::size_t r = 0; r < kCodes; ++r) cdf[r] = sum += 1.0 / std::pow(double(r + 1), exponent);
  for (double& c : cdf) c /= sum;
  std::vector<std::uint32_t> code_of_rank(kCodes);
  std::iota(code_of_rank.begin(), code_of_rank.end(), 0u);
  std::shuffle(code_of_rank.begin(), code_of_rank.end(), rng);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  std::vector<std::uint32_t> chunk;
  std::vector<std::uint32_t> offsets;
  // Reserved for the longest documents and before the heap baseline, so these buffers never grow
  // during the run and stay out of the heap difference.
  chunk.reserve(kChunk * 30);
  offsets.reserve(kChunk + 1);

  const std::size_t heap0 = heap_in_use();
  const std::size_t rss0 = rss_bytes();
  // Built after both baselines, so that the empty index's own memory counts as growth too.
  auto index = std::make_unique<ArchiveIndex>();
  std::uint64_t postings = 0;
  double filing = 0;
  for (std::uint64_t first = 1; first <= docs; first += kChunk) {
    // The last chunk may be short: with 25000 documents the third starts at 20001 and holds 5000.
    // Ids start at 1.
    const std::uint64_t n = std::min(kChunk, docs - first + 1);
    chunk.clear();
    // The leading 0 lets document d span offsets[d] to offsets[d + 1]: lengths 20 and 25 give 0,
    // 20, 45.
    offsets.assign(1, 0);
    for (std::uint64_t d = 0; d < n; ++d) {
      const int len = 20 + static_cast<int>(rng() % 11);
      for (int i = 0; i < len; ++i) {
        // Picks the first rank whose cumulative share reaches the draw, so a rank is hit in
        // proportion to its weight; the clamp below keeps an end result inside the table.
        const std::size_t r = std::lower_bound(cdf.begin(), cdf.end(), unit(rng)) - cdf.begin();
        chunk.push_back(code_of_rank[std::min(r, kCodes - 1)]);
      }
      offsets.push_back(static_cast<std::uint32_t>(chunk.size()));
    }
    // The clock starts once the chunk is generated, leaving the random draws and searches out of
    // the filing time.
    const auto t = Clock::now();
    for (std::uint64_t d = 0; d < n; ++d) {
      index->merge_from_hsh_seq(first + d,
                                std::span(chunk.data() + offsets[d], offsets[d + 1] - offsets[d]));
    }
    filing += seconds_since(t);
    postings += chunk.size();
  }
  // Taken before the read passes, so their temporary buffers don't add to the index's figures.
  const std::size_t heap1 = heap_in_use();
  const std::size_t rss1 = rss_bytes();

  std::size_t keys = 0, inline_lists = 0, list_heap = 0, encoded = 0;
  index->for_each_key([&](std::uint8_t, std::uint16_t, const PostingList& list) {
    ++keys;
    // A list that reports no heap bytes counts as inline.
    inline_lists += list.heap_bytes() == 0;
    list_heap += list.heap_bytes();
    encoded += list.byte_size();
    return true;
  });

  auto t = Clock::now();
  std::size_t flushed = 0;
  index->for_each_key([&](std::uint8_t, std::uint16_t, const PostingList& list) {
    flushed += list.to_bytes().size();
    return true;
  });
  const double flush = seconds_since(t);

  t = Clock::now();
  // Printed at the end, so the compiler can't drop the decoding loop as unused work.
  std::uint64_t checksum = 0;
  index->for_each_key([&](std::uint8_t, std::uint16_t, const PostingList& list) {
    for (const auto& e : list.entries()) {
      for (std::uint32_t p : e.positions()) checksum += e.doc_id() ^ p;
    }
    return true;
  });
  const double read = seconds_since(t);

  std::printf("documents            %llu\n", static_cast<unsigned long long>(docs));
  std::printf("postings (positions) %llu\n", static_cast<unsigned long long>(postings));
  std::printf("keys                 %zu (%zu inline)\n", keys, inline_lists);
  std::printf("encoded bytes        %zu (%.2f per posting)\n", encoded,
              double(encoded) / double(postings));
  std::printf("heap in use          %zu bytes, %.2f per posting (allocator's count)\n",
              heap1 - heap0, double(heap1 - heap0) / double(postings));
  std::printf("rss growth           %zu bytes, %.2f per posting\n", rss1 - rss0,
              double(rss1 - rss0) / double(postings));
  const quarnel::huge_heap::Stats hs = quarnel::huge_heap::stats();
  std::printf("index heap           %zu bytes in blocks, %zu mapped\n", hs.in_use, hs.mapped);
  std::printf("list blocks          %zu bytes; drawer pages and the rest %zu bytes\n", list_heap,
              (heap1 - heap0) - list_heap);
  std::printf("filing               %.3f s, %.0f ns per document\n", filing,
              filing * 1e9 / double(docs));
  std::printf("flush to_bytes       %.3f s for %zu bytes, %.0f MB/s\n", flush, flushed,
              double(flushed) / flush / 1e6);
  std::printf("decode all entries   %.3f s, %.1f ns per posting (checksum %llu)\n", read,
              read * 1e9 / double(postings), static_cast<unsigned long long>(checksum));
  // The exit status is a consistency check: the sizes reported by byte_size must add up to the
  // bytes to_bytes produced.
  return encoded == flushed ? 0 : 1;
}
