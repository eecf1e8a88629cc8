// DocTexts: the text of every document inserted since the memory opened.
//
// Texts are copied back to back into large chunks that never move.  Ids
// mostly come one after the other from the memory's own counter, so where
// a text is kept is found by id in a run: an array of (where, length) for
// the ids from the first one given on, grown at its end, over a gap of a
// few missing ids too.  Any other id (below the run, or far past its end)
// goes to an open-addressing table.  A document in the run costs its bytes
// and sixteen more, and inserting or finding one touches one array entry,
// the next to the last one's; inserting allocates only when a chunk fills
// or the run or table grows (twofold each time).  A text larger than a
// quarter of a chunk gets a chunk of its own.
//
// erase() forgets a text without giving its bytes back: only documents
// whose insert failed are erased, and they are few.
//
// Operations that may allocate throw std::bad_alloc and then change
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/huge_heap.h"

namespace quarnel_core {

class DocTexts {
 public:
  DocTexts() = default;
  DocTexts(DocTexts&&) noexcept = default;
  DocTexts& operator=(DocTexts&&) noexcept = default;
  DocTexts(const DocTexts&) = delete;
  DocTexts& operator=(const DocTexts&) = delete;

  // Keeps a copy of `text` as the text of `id`, unless `id` has one; false
  // (and nothing copied) when it had.
  bool try_emplace(std::uint64_t id, std::string_view text);
  // Forgets the text of `id`, if any.
  void erase(std::uint64_t id);
  // The text of `id`; valid until the DocTexts is dropped.
  std::optional<std::string_view> find(std::uint64_t id) const;
  std::size_t size() const { return size_; }
  // Room for `n` texts, growing the run at least twofold.
  void reserve(std::size_t n);

 private:
  struct Text {
    const char* data = nullptr;  // nullptr: none
    std::size_t len = 0;
  };
  struct Slot {
    std::uint64_t id = 0;
    const char* data = nullptr;  // nullptr: empty; kErased: erased
    std::size_t len = 0;
  };
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  // The run grows over a gap of up to this many missing ids, or a quarter
  // of its length.
  static constexpr std::uint64_t kRunGap = 4096;

  static const char kEmptyText[1];
  static const char kErased[1];

  // The run's entry of `id`, or nullptr when the run does not reach it.
  Text* in_run(std::uint64_t id);
  const Text* in_run(std::uint64_t id) const;
  // Whether the run may grow to take `id`.
  bool run_reaches(std::uint64_t id) const;
  // The table's text of `id`, taken out of the table, if it has one.
  std::optional<Text> take_from_table(std::uint64_t id);
  // The slot of `id`, or the first free one on its probe sequence (erased
  // or empty) when absent.  REQUIRES: slots_ not empty.
  std::size_t probe(std::uint64_t id, bool& found) const;
  // A table of `capacity` slots (a power of two) holding every text.
  void rehash(std::size_t capacity);
  // Where `text` is copied to.
  const char* copy(std::string_view text);

  std::uint64_t first_ = 0;  // the id of run_[0]
  // In the index's heap: a query reads the texts of the documents it returns.
  quarnel::huge_heap::Vector<Text> run_;
  quarnel::huge_heap::Vector<Slot> slots_;
  std::size_t size_ = 0;        // texts, in the run and the table
  std::size_t table_size_ = 0;  // texts in the table
  std::size_t used_ = 0;        // slots not empty: texts and erased ones
  struct Release {
    void operator()(char* p) const noexcept { quarnel::huge_heap::release(p); }
  };
  using Chunk = std::unique_ptr<char[], Release>;
  // A chunk of n bytes; throws std::bad_alloc.
  static Chunk new_chunk(std::size_t n);
  std::vector<Chunk> chunks_;
  char* free_ = nullptr;  // room left in the last chunk of the usual size
  std::size_t free_len_ = 0;
};

}  // namespace quarnel_core
