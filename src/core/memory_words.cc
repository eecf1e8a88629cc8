// Opening, continued: the words of the documents the replay filed.
#include "core/memory.h"

namespace quarnel_core {

quarnel::Status<MemoryError> Memory::load_words() {
  // A row counts only for a document the write-ahead table holds: a row of
  // any other id is left in the file, to be replaced should a document with
  // that id be inserted.  Rows come in ascending id order, so the word
  // lists come out sorted when the documents' ids were.
  auto scanned = store_->scan_words([&](std::uint64_t doc_id, std::string_view word_codes) {
    if (lengths_.find(doc_id)) words_->add_stored(doc_id, word_codes);
  });
  if (!scanned) return quarnel::err(MemoryError::store(scanned.error().display()));
  return quarnel::Unit{};
}

}  // namespace quarnel_core
