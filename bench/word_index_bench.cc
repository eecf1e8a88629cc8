// Opens a memory's database file and reports the exact-word index rebuilt
// from its `words` table: documents, word occurrences, distinct words,
// bytes held in all and per occurrence, and the heap the open took.
//
//   word_index_bench PATH
#include <malloc.h>

#include <cstdio>
#include <memory>

#include "core/memory.h"
#include "util/huge_heap.h"

namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // Small chunks, mmapped blocks, and the index's own heap.
  return m.uordblks + m.hblkhd + quarnel::huge_heap::stats().in_use;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  const std::size_t before = heap_in_use();
  auto m = quarnel_core::Memory::open(argv[1], quarnel_core::Precision::Light, 50, 4096);
  if (!m) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const auto& words = (*m)->words();
  const double bytes = static_cast<double>(words.memory_bytes());
  const double occ = static_cast<double>(words.occurrences());
  std::printf("documents %zu, word occurrences %.0f, distinct words %zu\n", (*m)->lengths().size(),
              occ, words.len());
  std::printf("word index %.1f MiB, %.2f bytes per occurrence\n", bytes / (1 << 20),
              occ > 0 ? bytes / occ : 0.0);
  std::printf("heap in use after the open: %.1f MiB (the whole memory)\n",
              static_cast<double>(heap_in_use() - before) / (1 << 20));
  return 0;
}
