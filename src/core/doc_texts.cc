/*
 * Copies each text into a chunk and records where it lies, either in the run, indexed by id -
 * first_, or in a linear-probing table. try_emplace() tries the run as it stands, then growing it,
 * then the table. An id is in at most one of the two, so a lookup ends at the run once the run
 * covers the id. Allocations come before entries and counts change, so a throw leaves the texts as
 * they were.
 */
#include "core/doc_texts.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarnel_core {

// Only the addresses matter: both differ from nullptr and from each other, so an empty text is
// neither missing nor erased.
const char DocTexts::kEmptyText[1] = {0};
const char DocTexts::kErased[1] = {0};

namespace {

std::size_t home(std::uint64_t id, std::size_t mask) {
  // Ids come mostly one after the other: the multiplication spreads them.
  return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// At most seven slots in ten are used (texts and erased ones).
bool too_full(std::size_t used, std::size_t capacity) { return used * 10 >= capacity * 7; }

}  // namespace

std::size_t DocTexts::probe(std::uint64_t id, bool& found) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t free = SIZE_MAX;
  for (std::size_t i = home(id, mask);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.data == nullptr) {
      found = false;
      // Only an empty slot proves the id absent; the first erased slot passed is then reused,
      // which keeps probe sequences short.
      return free != SIZE_MAX ? free : i;
    }
    if (s.data == kErased) {
      if (free == SIZE_MAX) free = i;
    } else if (s.id == id) {
      found = true;
      return i;
    }
  }
}

void DocTexts::rehash(std::size_t capacity) {
  quarnel::huge_heap::Vector<Slot> slots(capacity);
  const std::size_t mask = capacity - 1;
  for (const Slot& s : slots_) {
    if (s.data == nullptr || s.data == kErased) continue;
    std::size_t i = home(s.id, mask);
    while (slots[i].data != nullptr) i = (i + 1) & mask;
    slots[i] = s;
  }
  slots_ = std::move(slots);
  // Erased slots were not carried over, so only texts count as used.
  used_ = table_size_;
}

void DocTexts::reserve(std::size_t n) {
  // The ids to come follow the run's.
  const std::size_t want = run_.size() + (n > size_ ? n - size_ : 0);
  if (want > run_.capacity()) run_.reserve(std::max(want, 2 * run_.capacity()));
}

DocTexts::Text* DocTexts::in_run(std::uint64_t id) {
  return id >= first_ && id - first_ < run_.size() ? &run_[id - first_] : nullptr;
}

const DocTexts::Text* DocTexts::in_run(std::uint64_t id) const {
  return id >= first_ && id - first_ < run_.size() ? &run_[id - first_] : nullptr;
}

bool DocTexts::run_reaches(std::uint64_t id) const {
  if (run_.empty()) return true;
  const std::uint64_t end = first_ + run_.size();
  // With first_ 1 and 20000 entries, end is 20001 and the gap allowed is 5000, so ids 20001 to
  // 25001 are taken.
  return id >= end && id - end <= std::max<std::uint64_t>(kRunGap, run_.size() / 4);
}

std::optional<DocTexts::Text> DocTexts::take_from_table(std::uint64_t id) {
  if (table_size_ == 0) return std::nullopt;
  bool found = false;
  const std::size_t i = probe(id, found);
  if (!found) return std::nullopt;
  const Text t{slots_[i].data, slots_[i].len};
  // Marked erased rather than empty, since an empty slot would cut off ids stored further along
  // the probe sequence.
  slots_[i].data = kErased;
  --table_size_;
  return t;
}

DocTexts::Chunk DocTexts::new_chunk(std::size_t n) {
  return Chunk(static_cast<char*>(quarnel::huge_heap::allocate_or_throw(n)));
}

const char* DocTexts::copy(std::string_view text) {
  if (text.empty()) return kEmptyText;
  // A large text leaves free_ alone, so the room in the current shared chunk stays in use.
  if (text.size() > kChunkBytes / 4) {
    chunks_.reserve(chunks_.size() + 1);
    Chunk own = new_chunk(text.size());
    std::memcpy(own.get(), text.data(), text.size());
    chunks_.push_back(std::move(own));
    return chunks_.back().get();
  }
  if (free_len_ < text.size()) {
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(new_chunk(kChunkBytes));
    free_ = chunks_.back().get();
    free_len_ = kChunkBytes;
  }
  char* at = free_;
  std::memcpy(at, text.data(), text.size());
  free_ += text.size();
  free_len_ -= text.size();
  return at;
}

bool DocTexts::try_emplace(std::uint64_t id, std::string_view text) {
  if (Text* t = in_run(id)) {
    if (t->data != nullptr) return false;
    *t = Text{copy(text), text.size()};
    ++size_;
    return true;
  }
  if (run_reaches(id)) {
    // An id far past the run when it came may be in the table.
    if (table_size_ > 0) {
      bool found = false;
      (void)probe(id, found);
      if (found) return false;
    }
    const bool starts = run_.empty();
    const std::size_t end = starts ? 1 : static_cast<std::size_t>(id - first_) + 1;
    // Reserving ahead of the copy keeps the resize below from allocating.
    if (end > run_.capacity()) run_.reserve(std::max({end, 2 * run_.capacity(), std::size_t{16}}));
    const Text t{copy(text), text.size()};
    // Nothing below throws.
    if (starts) first_ = id;
    const std::uint64_t from = first_ + run_.size();
    run_.resize(static_cast<std::size_t>(id - first_) + 1);
    // Ids the run now covers that the table holds move over.
    for (std::uint64_t k = from; k < id && table_size_ > 0; ++k) {
      if (auto moved = take_from_table(k)) run_[k - first_] = *moved;
    }
    run_.back() = t;
    ++size_;
    return true;
  }
  // Of 16 slots at most 11 are used, as a twelfth gives 120 >= 112. Some slot thus stays empty,
  // which is what ends probe() for an absent id. An empty table also counts as too full and gets
  // its first 16 slots here.
  if (too_full(used_ + 1, slots_.size())) {
    // Erased slots are dropped by a rehash; the table doubles only when
    // texts fill it.
    rehash(too_full(table_size_ + 1, slots_.size()) || slots_.empty()
               ? std::max<std::size_t>(16, 2 * slots_.size())
               : slots_.size());
  }
  bool found = false;
  const std::size_t i = probe(id, found);
  if (found) return false;
  const char* data = copy(text);
  Slot& s = slots_[i];
  // A reused erased slot is already counted in used_.
  if (s.data == nullptr) ++used_;
  s = Slot{id, data, text.size()};
  ++table_size_;
  ++size_;
  return true;
}

void DocTexts::erase(std::uint64_t id) {
  if (Text* t = in_run(id)) {
    // An id in a gap of the run has no text and was never counted.
    if (t->data != nullptr) --size_;
    t->data = nullptr;
    return;
  }
  if (take_from_table(id)) --size_;
}

std::optional<std::string_view> DocTexts::find(std::uint64_t id) const {
  if (const Text* t = in_run(id)) {
    if (t->data == nullptr) return std::nullopt;
    return std::string_view(t->data, t->len);
  }
  if (table_size_ == 0) return std::nullopt;
  bool found = false;
  const std::size_t i = probe(id, found);
  if (!found) return std::nullopt;
  return std::string_view(slots_[i].data, slots_[i].len);
}

}  // namespace quarnel_core
