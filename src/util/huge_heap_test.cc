#include "util/huge_heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::huge_heap {
namespace {

struct Live {
  unsigned char* p;
  std::size_t size;  // block_size() of the request: every byte is written
  unsigned char fill;
};

bool holds(const Live& b) {
  for (std::size_t i = 0; i < b.size; ++i) {
    if (b.p[i] != b.fill) return false;
  }
  return true;
}

Live take(std::size_t n, unsigned char fill) {
  auto* p = static_cast<unsigned char*>(allocate(n));
  const Live b{p, block_size(n), fill};
  if (p != nullptr) std::memset(p, fill, b.size);
  return b;
}

// Random requests of every kind, grown and given back in random order:
// every block is aligned, keeps its bytes while others come and go,
// overlaps no other, and once all are back the heap holds nothing.
TEST(HugeHeap, BlocksKeepTheirBytesAndNeverOverlap) {
  const Stats before = stats();
  std::mt19937_64 rng(7);
  std::vector<Live> live;
  const auto request = [&]() -> std::size_t {
    const std::uint64_t kind = rng() % 16;
    if (kind == 0) return rng() % 32;                   // the smallest blocks
    if (kind == 1) return kLargest - 64 + rng() % 128;  // either side of a mapping of its own
    if (kind == 2) return kLargest + rng() % kLargest;  // mappings of their own
    if (kind < 8) return 1000 + rng() % 100000;         // bins of many sizes
    return 32 + rng() % 1000;                           // bins of one size
  };
  for (int step = 0; step < 6000; ++step) {
    if (live.empty() || rng() % 2 == 0) {
      const Live b = take(request(), static_cast<unsigned char>(rng()));
      ASSERT_NE(b.p, nullptr);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % 16, 0u);
      live.push_back(b);
    } else if (rng() % 4 == 0) {
      // Grown where it lies, when the memory after it is free.
      Live& b = live[rng() % live.size()];
      const std::size_t room = grow(b.p, b.size + 1 + rng() % (b.size + 64));
      if (room != 0) {
        ASSERT_TRUE(holds(b)) << "step " << step;
        ASSERT_GE(room, b.size);
        std::memset(b.p + b.size, b.fill, room - b.size);
        b.size = room;
      }
    } else {
      const std::size_t i = rng() % live.size();
      ASSERT_TRUE(holds(live[i])) << "step " << step;
      release(live[i].p);
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 500 == 0) {
      std::vector<Live> by_place = live;
      std::sort(by_place.begin(), by_place.end(),
                [](const Live& a, const Live& b) { return a.p < b.p; });
      for (std::size_t i = 1; i < by_place.size(); ++i) {
        ASSERT_LE(by_place[i - 1].p + by_place[i - 1].size, by_place[i].p) << "step " << step;
      }
    }
  }
  for (const Live& b : live) {
    ASSERT_TRUE(holds(b));
    release(b.p);
  }
  EXPECT_EQ(stats().in_use, before.in_use);
  if (!from_malloc() && before.in_use == 0) {
    EXPECT_EQ(stats().mapped, 0u);
  }
}

TEST(HugeHeap, FreedNeighboursServeOneLargerBlock) {
  if (from_malloc()) GTEST_SKIP() << "blocks come from malloc in this build";
  // Eight blocks side by side and one after them, kept, so that the freed
  // ones cannot fall back into the region's untouched rest.
  std::vector<void*> run;
  for (int i = 0; i < 8; ++i) run.push_back(allocate(1000));
  void* after = allocate(1000);
  for (int i = 1; i < 8; ++i) {
    ASSERT_EQ(static_cast<char*>(run[i]), static_cast<char*>(run[i - 1]) + 1008);
  }
  // Given back out of order, they merge into one free block.
  for (int i : {3, 0, 6, 1, 7, 2, 5, 4}) release(run[i]);
  const std::size_t mapped = stats().mapped;
  void* big = allocate(8 * 1008 - kHeaderBytes);
  EXPECT_EQ(big, run[0]);
  EXPECT_EQ(stats().mapped, mapped);
  release(big);
  release(after);
}

TEST(HugeHeap, GrowsWhereItLies) {
  if (from_malloc()) GTEST_SKIP() << "blocks come from malloc in this build";
  Live a = take(1000, 0x5A);
  void* b = allocate(4000);
  void* c = allocate(100);
  EXPECT_EQ(grow(a.p, 2000), 0u);  // b is in the way
  release(b);
  const std::size_t room = grow(a.p, 3000);  // into b's place
  EXPECT_GE(room, 3000u);
  EXPECT_TRUE(holds(a));
  void* d = allocate(100);  // what b left beyond the grown block
  EXPECT_GT(static_cast<char*>(d), reinterpret_cast<char*>(a.p) + room);
  EXPECT_LT(static_cast<char*>(d), static_cast<char*>(c));
  release(d);
  release(c);
  // The newest block grows into the region's untouched rest.
  Live e = take(500, 0x33);
  EXPECT_GE(grow(e.p, 100000), 100000u);
  EXPECT_TRUE(holds(e));
  std::memset(e.p, 0x44, 100000);
  release(e.p);
  release(a.p);
  // A mapping of its own stays where it is, or is not grown.
  Live big = take(2 * kLargest, 0x77);
  const std::size_t grown = grow(big.p, 3 * kLargest);
  if (grown != 0) {
    EXPECT_GE(grown, 3 * kLargest);
    EXPECT_TRUE(holds(big));
    std::memset(big.p, 0x78, grown);
  }
  release(big.p);
}

TEST(HugeHeap, AnAllocatorForVectors) {
  Vector<std::uint64_t> v;
  for (std::uint64_t i = 0; i < 300000; ++i) v.push_back(i * 3);  // through a mapping of its own
  for (std::uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 3);
  Vector<std::uint64_t> w = v;
  v.clear();
  v.shrink_to_fit();
  EXPECT_EQ(w.size(), 300000u);
  EXPECT_EQ(w.back(), 299999u * 3);
}

// Bytes of address space the process has mapped now.
std::size_t mapped_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// With little memory left the heap serves blocks for as long as the room
// left holds them: a heap holding much asks for large regions, and when
// one of those no longer fits, a region just large enough for the block
// still does.  Run in a child process, the cap being the whole process's.
TEST(HugeHeap, ServesTheRoomLeftUnderACap) {
  if (from_malloc()) GTEST_SKIP() << "blocks come from malloc in this build";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer maps more address space than a cap leaves";
#endif
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A large block of its own: the regions that follow are of the largest size.
    void* held = allocate(std::size_t{512} << 20);
    if (held == nullptr) _exit(2);
    constexpr std::size_t kRoom = std::size_t{48} << 20;
    const rlimit cap{mapped_now() + kRoom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
    std::vector<void*> blocks;
    blocks.reserve(1024);
    std::size_t served = 0;
    while (void* b = allocate(64 << 10)) {
      blocks.push_back(b);
      served += 64 << 10;
    }
    for (void* b : blocks) release(b);
    release(held);
    // A little of the room goes to regions' ends and to the child's own
    // needs.
    if (served < kRoom / 4 * 3) {
      std::fprintf(stderr, "served %zu bytes of %zu left\n", served, kRoom);
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A request no address space can hold is refused, not rounded past the
// top of std::size_t to a small block.
TEST(HugeHeap, RefusesWhatNoMemoryHolds) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  void* small = allocate(100);
  void* own = allocate(2 * kLargest);
  for (const std::size_t n : {kMost, kMost - 8, kMost - 4096, kMost / 2 + 1}) {
    EXPECT_EQ(allocate(n), nullptr) << n;
    EXPECT_THROW(allocate_or_throw(n), std::bad_alloc) << n;
    EXPECT_GE(block_size(n), n) << n;
    EXPECT_EQ(grow(small, n), 0u) << n;
    EXPECT_EQ(grow(own, n), 0u) << n;
  }
  release(own);
  release(small);
}

TEST(HugeHeap, ThreadsTakeGrowAndGiveBackEachOthersBlocks) {
  const Stats before = stats();
  // One pool of blocks: a thread grows and gives back blocks another took,
  // while blocks beside them come and go, and the threads change heaps now
  // and then (a block goes back to the heap it came from).
  std::mutex mu;
  std::vector<Live> pool;
  const auto work = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int step = 0; step < 20000; ++step) {
      if (step % 1000 == 999) {
        const auto heap = static_cast<unsigned>(rng() % 1000);
        set_thread_heap(heap);
        if (!from_malloc() && thread_heap() != heap % kHeaps) std::abort();
      }
      const auto op = rng() % 3;
      if (op == 0) {
        const Live b = take(16 + rng() % 3000, static_cast<unsigned char>(rng()));
        if (b.p == nullptr) std::abort();
        const std::lock_guard<std::mutex> lock(mu);
        pool.push_back(b);
        continue;
      }
      Live b;
      {
        const std::lock_guard<std::mutex> lock(mu);
        if (pool.empty()) continue;
        const std::size_t i = rng() % pool.size();
        b = pool[i];
        pool[i] = pool.back();
        pool.pop_back();
      }
      if (!holds(b)) std::abort();
      if (op == 1) {
        release(b.p);
        continue;
      }
      if (const std::size_t room = grow(b.p, b.size + 1 + rng() % 2000); room != 0) {
        if (!holds(b)) std::abort();
        std::memset(b.p + b.size, b.fill, room - b.size);
        b.size = room;
      }
      const std::lock_guard<std::mutex> lock(mu);
      pool.push_back(b);
    }
  };
  std::thread a(work, 1u), b(work, 2u);
  a.join();
  b.join();
  for (const Live& l : pool) {
    ASSERT_TRUE(holds(l));
    release(l.p);
  }
  EXPECT_EQ(stats().in_use, before.in_use);
}

}  // namespace
}  // namespace quarnel::huge_heap
