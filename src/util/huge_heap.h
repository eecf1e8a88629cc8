// The huge heap: memory for the index's many long-lived blocks, carved
// from regions the kernel is asked to back with 2 MiB pages.
//
// A query reads blocks all over a large index (list bodies, bitmaps, skip
// entries, the slot tables).  With 4 KiB pages nearly every read far from
// the last one also misses the TLB, and once other work has run in
// between, the page walk itself waits on memory.  Kept in regions of 2 MiB
// pages, a million documents' index spans a few hundred TLB entries
// instead of tens of thousands.
//
// The regions are carved as malloc carves its heap: each block has an
// 8-byte header with its size, freed blocks merge with free neighbours and
// wait in bins by size, and a request takes the first block of the
// smallest bin that fits, splitting off the rest.  The index's lists grow
// by an eighth at a time, freeing the block they leave; without merging,
// those blocks pile up in sizes no later request asks for.  A block above
// kLargest is a mapping of its own.  Once no block is in use, every region
// goes back to the system.  All functions may be called from any thread.
//
// Where the kernel will not give huge pages the regions are plain memory.
// Builds with AddressSanitizer take every block from malloc instead, so
// that the sanitizer sees each one.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace quarnel::huge_heap {

// Blocks of more bytes than this are mappings of their own.
inline constexpr std::size_t kLargest = std::size_t{1} << 20;
// Bytes a block takes beyond what it holds.
inline constexpr std::size_t kHeaderBytes = 8;

// The bytes a block of allocate(n) holds at least: n rounded up to where
// the block would end anyway.
std::size_t block_size(std::size_t n);

// A block of at least block_size(n) bytes, aligned to 16, or nullptr when
// the system has no memory left for it.
void* allocate(std::size_t n);

// allocate(n), throwing std::bad_alloc where that gives nullptr.
inline void* allocate_or_throw(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}

// Grows the block p of allocate() where it lies, to hold at least
// block_size(n) bytes, keeping its bytes; returns the bytes it now holds,
// or 0 (and nothing changed) when the memory just after it is taken.
std::size_t grow(void* p, std::size_t n);

// Gives back a block of allocate().  p may be nullptr.
void release(void* p);

// At the moment of the call: the bytes of the blocks in use (their headers
// included), and the bytes mapped for them (regions and blocks of their
// own).
struct Stats {
  std::size_t in_use = 0;
  std::size_t mapped = 0;
};
Stats stats();

// Whether the blocks come from malloc (builds with AddressSanitizer).
bool from_malloc();

// The heaps, each with its regions and its lock.  A thread takes its blocks
// from one of them: threads take turns at them, unless a thread chooses.
// Threads that allocate at once do best in heaps of their own: they do not
// wait on one lock, and their blocks do not share cache lines.  A block
// goes back to the heap it came from, so a thread may change heaps at any
// time.  (With malloc there is one.)
inline constexpr unsigned kHeaps = 16;
// The calling thread's heap, 0 to kHeaps - 1.
unsigned thread_heap();
// Makes heap % kHeaps the calling thread's.
void set_thread_heap(unsigned heap);

// The heap as a standard allocator, for the index's long-lived vectors.
template <class T>
struct Allocator {
  static_assert(alignof(T) <= 16, "blocks are aligned to 16");
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_or_throw(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { huge_heap::release(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace quarnel::huge_heap
