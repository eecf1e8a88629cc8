// Opening, continued: the words of the documents the replay filed.
#include <new>

#include "core/memory.h"
#include "util/huge_heap.h"
#include "util/interrupt.h"

namespace quarnel_core {

quarnel::Status<MemoryError> Memory::load_words(std::uint64_t first) {
  // A row counts only for a document the write-ahead table holds: a row of
  // any other id is left in the file, to be replaced should a document with
  // that id be inserted.  Rows come in ascending id order, so the word
  // lists come out sorted when the documents' ids were.  They are read
  // here and filed on other threads.
  using quarnel_index::background_filer::BackgroundFiler;
  quarnel_index::word_filer::WordsTarget target(
      *words_, word_helpers(),
      quarnel::huge_heap::thread_heap() + 2 +
          quarnel_index::parallel_filer::ParallelFiler::kMostHelpers);
  bool interrupted = false;
  std::size_t rows = 0;
  quarnel::Status<quarnel_store::StoreError> scanned = quarnel::Unit{};
  bool filed = false;
  try {
    BackgroundFiler<char> background(target);
    auto visit = [&](std::uint64_t doc_id, std::string_view word_codes) {
      if (++rows % kInterruptRows == 0 && quarnel::interrupt_requested()) {
        interrupted = true;
        return false;
      }
      if (lengths_.find(doc_id)) background.add(doc_id, word_codes);
      return true;
    };
    scanned = first == 0 ? store_->scan_words(visit) : store_->scan_words_from(first, visit);
    filed = background.finish();
  } catch (const std::bad_alloc&) {
    return quarnel::err(MemoryError::no_memory());
  }
  if (!scanned) return quarnel::err(MemoryError::store(scanned.error()));
  if (interrupted) return quarnel::err(MemoryError::interrupted());
  if (!filed) return quarnel::err(MemoryError::no_memory());
  return quarnel::Unit{};
}

}  // namespace quarnel_core
