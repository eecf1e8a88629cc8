#include "util/huge_heap.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include "util/helper_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUARNEL_HEAP_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARNEL_HEAP_FROM_MALLOC 1
#endif
#endif

namespace quarnel::huge_heap {

namespace {

constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) & ~(to - 1); }

// A free block holds its header, the links of its bin's list and, in its
// last 8 bytes, its size again.
constexpr std::size_t kMinBlock = 32;

// The block that holds n bytes (n <= kLargest), header included.
std::size_t block_for(std::size_t n) {
  const std::size_t size = round_up(n + kHeaderBytes, 16);
  return size < kMinBlock ? kMinBlock : size;
}

// A mapping of its own for n bytes: 16 bytes before them, the header in
// the last 8 of those.
std::size_t mapping_for(std::size_t n) { return round_up(n + 16, kPage); }

}  // namespace

// More than any address space holds: refused before a size is rounded
// past the top of std::size_t.
constexpr std::size_t kTooLarge = std::numeric_limits<std::size_t>::max() / 2;

std::size_t block_size(std::size_t n) {
  if (n > kTooLarge) return n;  // allocate() refuses it
  return n > kLargest ? mapping_for(n) - 16 : block_for(n) - kHeaderBytes;
}

#ifdef QUARNEL_HEAP_FROM_MALLOC

void* allocate(std::size_t n) { return n > kTooLarge ? nullptr : std::malloc(block_size(n)); }
std::size_t grow(void*, std::size_t) { return 0; }
void release(void* p) { std::free(p); }
Stats stats() { return {}; }
bool from_malloc() { return true; }
unsigned thread_heap() { return 0; }
void set_thread_heap(unsigned) {}

#else

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A region is a quarter of what is mapped, between one huge page and this.
constexpr std::size_t kMostRegion = std::size_t{64} << 20;

// The header: the block's size (a multiple of 16) and these bits.
constexpr std::uint64_t kInUse = 1;
constexpr std::uint64_t kPrevInUse = 2;  // the block just before is in use
constexpr std::uint64_t kOwnMapping = 4;
constexpr std::uint64_t kTop = 8;  // the newest region's untouched rest starts here

// The bins: one for each size up to 1024 bytes, then eight to each
// doubling.
constexpr unsigned kExactBins = 63;  // 32, 48, ... 1024
constexpr unsigned kPerDoubling = 8;
constexpr unsigned kBins = kExactBins + 17 * kPerDoubling;

unsigned bin_of(std::size_t size) {
  if (size <= 1024) return static_cast<unsigned>((size - kMinBlock) / 16);
  const unsigned k = 63 - static_cast<unsigned>(__builtin_clzll(size));  // size in [2^k, 2^(k+1))
  const unsigned bin =
      kExactBins + (k - 10) * kPerDoubling + static_cast<unsigned>(size >> (k - 3) & 7);
  return bin < kBins ? bin : kBins - 1;
}

// `bytes` (a multiple of kPage) of fresh memory asked to be backed by
// huge pages, starting on one; nullptr when the system has no memory for
// it.
char* map_aligned(std::size_t bytes) {
  const auto map = [](std::size_t n) -> char* {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  };
  const std::size_t span = bytes + kHugePage;
  char* at = map(span);
  if (at != nullptr) {
    // The huge page boundary inside, and the rest given back.
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) munmap(at, aligned - start);
    const std::uintptr_t end = aligned + bytes;
    if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
    at = reinterpret_cast<char*>(aligned);
  } else {
    // No room to choose where it starts (a capped address space, say):
    // wherever the kernel puts it, its huge pages fewer by one.
    at = map(bytes);
    if (at == nullptr) return nullptr;
  }
  // Refused where the kernel has no huge pages to give: plain pages serve.
  madvise(at, bytes, MADV_HUGEPAGE);
  return at;
}

// The words the heap keeps in its regions (headers, links, sizes), each on
// 8 bytes.  A block's owner reads its header without a lock, to learn its
// heap, while that heap's lock holder may set or clear its kPrevInUse bit:
// every such word is read and written whole, as an atomic.
std::atomic_ref<std::uint64_t> word(const char* at) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(const_cast<char*>(at)));
}
std::uint64_t get(const char* at) { return word(at).load(std::memory_order_relaxed); }
void put(char* at, std::uint64_t v) { word(at).store(v, std::memory_order_relaxed); }
char* link(const char* at) { return reinterpret_cast<char*>(static_cast<std::uintptr_t>(get(at))); }
void set_link(char* at, const char* to) { put(at, reinterpret_cast<std::uintptr_t>(to)); }
// The header's top byte names the heap a block in use came from.
constexpr unsigned kHeapShift = 56;
constexpr std::uint64_t kSizeBits = ((std::uint64_t{1} << kHeapShift) - 1) & ~std::uint64_t{15};
std::size_t size_of(const char* block) { return static_cast<std::size_t>(get(block) & kSizeBits); }

// The pages a heap is about to carve are made ahead, on a thread of their
// own: the kernel zeroes a 2 MiB page when it is first touched, and a
// thread filing a large index would otherwise spend a third of its time
// waiting for that.  Each heap asks for the next huge pages past its top
// as the top nears them (MADV_POPULATE_WRITE, which faults pages in
// without writing to them: asked of pages since unmapped, or mapped anew
// by anyone, it changes no byte).  Best effort: requests beyond the queue's
// room, or on a kernel without the call, are dropped, and the pages are
// then made when first touched, as without.
class Prefaulter {
 public:
  static constexpr std::size_t kStep = kHugePage;
  static constexpr std::size_t kAhead = 2 * kHugePage;

  void ask(char* from, std::size_t bytes) {
    if (off_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!started_) {
        started_ = true;
        try {
          quarnel::start_helper_thread([this] { run(); }).detach();
        } catch (...) {
          off_.store(true, std::memory_order_relaxed);
          return;
        }
      }
      if (count_ == kQueue) return;
      queue_[(first_ + count_++) % kQueue] = {from, bytes};
    }
    cv_.notify_one();
  }

  // Around fork(): a child has no such thread, and starts one when it asks.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void forget_thread() {
    started_ = false;
    count_ = 0;
  }

 private:
  struct Range {
    char* from;
    std::size_t bytes;
  };
  static constexpr std::size_t kQueue = 64;

  void run() {
    for (;;) {
      Range r;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return count_ > 0; });
        r = queue_[first_];
        first_ = (first_ + 1) % kQueue;
        --count_;
      }
      if (madvise(r.from, r.bytes, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
        off_.store(true, std::memory_order_relaxed);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
  Range queue_[kQueue];   // guarded by mu_
  std::size_t first_ = 0, count_ = 0;
  std::atomic<bool> off_{false};
};

Prefaulter& prefaulter() {
  // Never destroyed: its thread runs until the process ends.
  static Prefaulter* const p = new Prefaulter();
  return *p;
}

// A region: this, 8 bytes of padding, the blocks (the first header at 24,
// so that every block's bytes start on 16), and the header of an empty
// block marked in use, so that no block merges past the end.  The newest
// region's blocks are carved front to back from its rest, whose header
// (marked kTop) ends the blocks; the pages beyond are left untouched
// until needed.
struct Region {
  Region* next;
  std::size_t bytes;
};
constexpr std::size_t kFirstBlock = 24;
constexpr std::size_t kRegionOverhead = kFirstBlock + kHeaderBytes;

struct Heap {
  std::mutex mu;
  std::uint64_t mark = 0;  // the top byte of the headers of its blocks in use
  char* bins[kBins] = {};  // each free block links to the next and the one before
  std::uint64_t nonempty[(kBins + 63) / 64] = {};
  Region* regions = nullptr;
  char* top = nullptr;  // the rest of the newest region, up to its last header
  char* top_end = nullptr;
  char* made_to = nullptr;     // the pages of the rest asked for up to here
  std::size_t in_regions = 0;  // bytes of the blocks in use in the regions
  std::size_t region_bytes = 0;
  std::size_t own = 0;  // bytes of the blocks that are mappings of their own

  void insert(char* b, std::size_t size) {
    const unsigned i = bin_of(size);
    char* head = bins[i];
    set_link(b + 8, head);
    set_link(b + 16, nullptr);
    if (head != nullptr) set_link(head + 16, b);
    bins[i] = b;
    nonempty[i / 64] |= std::uint64_t{1} << (i % 64);
  }

  void unlink(char* b, std::size_t size) {
    char* next = link(b + 8);
    char* prev = link(b + 16);
    if (prev != nullptr) {
      set_link(prev + 8, next);
    } else {
      const unsigned i = bin_of(size);
      bins[i] = next;
      if (next == nullptr) nonempty[i / 64] &= ~(std::uint64_t{1} << (i % 64));
    }
    if (next != nullptr) set_link(next + 16, prev);
  }

  // Marks the `size` bytes at b a free block and bins it.  The block
  // before it is in use: two free blocks never lie side by side.
  void make_free(char* b, std::size_t size) {
    put(b, size | kPrevInUse);
    put(b + size - 8, size);
    char* next = b + size;
    put(next, get(next) & ~kPrevInUse);
    insert(b, size);
  }

  // A free block of at least `size` bytes, or nullptr.
  char* find(std::size_t size) const {
    unsigned i = bin_of(size);
    if (i >= kExactBins) {
      // A bin of many sizes: a block that fits among its first few, else
      // the bins above, whose every block fits.
      int tries = 32;
      for (char* b = bins[i]; b != nullptr && tries-- > 0; b = link(b + 8)) {
        if (size_of(b) >= size) return b;
      }
      ++i;
    }
    for (unsigned w = i / 64; w < std::size(nonempty); ++w) {
      std::uint64_t bits = nonempty[w];
      if (w == i / 64) bits &= ~std::uint64_t{0} << (i % 64);
      if (bits != 0) return bins[w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))];
    }
    return nullptr;
  }

  bool new_region(std::size_t size) {
    const std::size_t least = round_up(size + kRegionOverhead, kHugePage);
    std::size_t bytes = round_up((region_bytes + own) / 4, kHugePage);
    if (bytes > kMostRegion) bytes = kMostRegion;
    if (bytes < least) bytes = least;
    char* p = map_aligned(bytes);
    if (p == nullptr && bytes > least) {
      // Short of memory, a region just large enough may still fit.
      bytes = least;
      p = map_aligned(bytes);
    }
    if (p == nullptr) return false;
    // The rest of the last region becomes a free block, ended by its last
    // header.
    if (top != nullptr) {
      put(top_end, kInUse);
      const auto rest = static_cast<std::size_t>(top_end - top);
      if (rest >= kMinBlock) {
        make_free(top, rest);
      } else if (rest > 0) {
        put(top, rest | kInUse | kPrevInUse);  // too small to hold: in use for good
      }
    }
    regions = new (p) Region{regions, bytes};
    region_bytes += bytes;
    top = p + kFirstBlock;
    top_end = p + bytes - kHeaderBytes;
    made_to = p;
    put(top, kInUse | kTop);
    make_ahead();
    return true;
  }

  // Asks for the pages of the next kAhead bytes past the top.
  void make_ahead() {
    while (made_to < top_end && made_to < top + Prefaulter::kAhead) {
      const std::size_t n =
          std::min(Prefaulter::kStep, static_cast<std::size_t>(top_end + kHeaderBytes - made_to));
      prefaulter().ask(made_to, n);
      made_to += n;
    }
  }

  // The blocks of the regions are all free: the regions go back.
  void release_regions() {
    while (regions != nullptr) {
      Region* r = regions;
      regions = r->next;
      munmap(r, r->bytes);
    }
    for (char*& b : bins) b = nullptr;
    for (std::uint64_t& w : nonempty) w = 0;
    top = top_end = made_to = nullptr;
    region_bytes = 0;
  }

  // Takes the first `want` bytes of the free block at f, of `free_size`
  // bytes, for the block in use that starts at or ends just before f; the
  // rest stays free when it can hold a block.  Returns the bytes taken.
  std::size_t claim(char* f, std::size_t free_size, std::size_t want) {
    unlink(f, free_size);
    if (free_size - want >= kMinBlock) {
      make_free(f + want, free_size - want);
      return want;
    }
    put(f + free_size, get(f + free_size) | kPrevInUse);
    return free_size;
  }

  // A block of at least `size` bytes (a block_for() size), in use.
  char* take(std::size_t size) {
    char* b = find(size);
    if (b == nullptr) {
      if (top_end - top < static_cast<std::ptrdiff_t>(size) && !new_region(size)) return nullptr;
      b = top;
      top += size;
      put(top, kInUse | kTop);
      make_ahead();
      put(b, size | kInUse | kPrevInUse | mark);
      in_regions += size;
      return b;
    }
    size = claim(b, size_of(b), size);
    put(b, size | kInUse | kPrevInUse | mark);
    in_regions += size;
    return b;
  }

  // Grows the block at b, in use, to `size` bytes (a block_for() size)
  // from the free block or the untouched rest just after it; false when
  // neither has room.
  bool grow(char* b, std::size_t size) {
    const std::size_t had = size_of(b);
    if (size <= had) return true;
    const std::size_t more = size - had;
    char* next = b + had;
    const std::uint64_t next_header = get(next);
    if ((next_header & kTop) != 0) {
      if (static_cast<std::size_t>(top_end - top) < more) return false;
      top += more;
      put(top, kInUse | kTop);
      make_ahead();
    } else if ((next_header & kInUse) == 0) {
      const std::size_t next_size = size_of(next);
      if (next_size < more) return false;
      size = had + claim(next, next_size, more);
    } else {
      return false;
    }
    put(b, size | (get(b) & ~kSizeBits));
    in_regions += size - had;
    return true;
  }

  void give_back(char* b) {
    std::size_t size = size_of(b);
    in_regions -= size;
    if ((get(b) & kPrevInUse) == 0) {
      const std::size_t prev_size = static_cast<std::size_t>(get(b - 8));
      b -= prev_size;
      unlink(b, prev_size);
      size += prev_size;
    }
    char* next = b + size;
    const std::uint64_t next_header = get(next);
    if ((next_header & kTop) != 0) {
      // Back into the untouched rest: no free block ever lies before it.
      top = b;
      put(top, kInUse | kTop);
    } else {
      if ((next_header & kInUse) == 0) {
        const std::size_t next_size = size_of(next);
        unlink(next, next_size);
        size += next_size;
      }
      make_free(b, size);
    }
    if (in_regions == 0) release_regions();
  }
};

// A heap for each of several threads at a time: the threads that file a
// memory's words and those that file its drawers take and give back blocks
// at once, and one lock would keep them waiting on each other.

Heap* heaps() {
  // Never destroyed: blocks may be given back by other static destructors.
  static Heap* const all = [] {
    Heap* made = new Heap[kHeaps];
    for (unsigned i = 0; i < kHeaps; ++i) made[i].mark = std::uint64_t{i} << kHeapShift;
    // A child forked while another thread holds a lock would wait for it
    // forever.
    pthread_atfork(
        [] {
          for (unsigned i = 0; i < kHeaps; ++i) heaps()[i].mu.lock();
          prefaulter().lock();
        },
        [] {
          prefaulter().unlock();
          for (unsigned i = 0; i < kHeaps; ++i) heaps()[i].mu.unlock();
        },
        [] {
          prefaulter().forget_thread();
          prefaulter().unlock();
          for (unsigned i = 0; i < kHeaps; ++i) heaps()[i].mu.unlock();
        });
    return made;
  }();
  return all;
}

// The heap of the calling thread: threads take turns at them, unless told
// which (set_thread_heap).
thread_local Heap* my_heap = nullptr;
Heap& mine() {
  static std::atomic<unsigned> next{0};
  if (my_heap == nullptr) my_heap = &heaps()[next.fetch_add(1, std::memory_order_relaxed) % kHeaps];
  return *my_heap;
}

}  // namespace

void* allocate(std::size_t n) {
  if (n > kTooLarge) return nullptr;
  Heap& h = mine();
  if (n > kLargest) {
    const std::size_t bytes = mapping_for(n);
    char* p = map_aligned(bytes);
    if (p == nullptr) return nullptr;
    put(p + 8, bytes | kOwnMapping | kInUse | h.mark);
    std::lock_guard<std::mutex> lock(h.mu);
    h.own += bytes;
    return p + 16;
  }
  std::lock_guard<std::mutex> lock(h.mu);
  char* b = h.take(block_for(n));
  return b == nullptr ? nullptr : b + kHeaderBytes;
}

std::size_t grow(void* p, std::size_t n) {
  if (n > kTooLarge) return 0;
  char* b = static_cast<char*>(p) - kHeaderBytes;
  const std::uint64_t header = get(b);
  Heap& h = heaps()[header >> kHeapShift];
  if ((header & kOwnMapping) != 0) {
    if (n <= kLargest) return 0;
    // Only where the pages after it are free: it stays where it is.
    const std::size_t had = size_of(b);
    const std::size_t bytes = mapping_for(n);
    if (bytes > had) {
      if (mremap(b - 8, had, bytes, 0) == MAP_FAILED) return 0;
      put(b, bytes | (header & ~kSizeBits));
      std::lock_guard<std::mutex> lock(h.mu);
      h.own += bytes - had;
    }
    return size_of(b) - 16;
  }
  if (n > kLargest) return 0;
  std::lock_guard<std::mutex> lock(h.mu);
  if (!h.grow(b, block_for(n))) return 0;
  return size_of(b) - kHeaderBytes;
}

void release(void* p) {
  if (p == nullptr) return;
  char* b = static_cast<char*>(p) - kHeaderBytes;
  const std::uint64_t header = get(b);
  Heap& h = heaps()[header >> kHeapShift];
  if ((header & kOwnMapping) != 0) {
    const std::size_t bytes = size_of(b);
    munmap(b - 8, bytes);
    std::lock_guard<std::mutex> lock(h.mu);
    h.own -= bytes;
    return;
  }
  std::lock_guard<std::mutex> lock(h.mu);
  h.give_back(b);
}

Stats stats() {
  Stats s;
  for (unsigned i = 0; i < kHeaps; ++i) {
    Heap& h = heaps()[i];
    std::lock_guard<std::mutex> lock(h.mu);
    s.in_use += h.in_regions + h.own;
    s.mapped += h.region_bytes + h.own;
  }
  return s;
}

bool from_malloc() { return false; }

unsigned thread_heap() { return static_cast<unsigned>(&mine() - heaps()); }

void set_thread_heap(unsigned heap) { my_heap = &heaps()[heap % kHeaps]; }

#endif  // QUARNEL_HEAP_FROM_MALLOC

}  // namespace quarnel::huge_heap
