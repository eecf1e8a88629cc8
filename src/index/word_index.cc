#include "index/word_index.h"

#include <utility>

#include "util/coding.h"

namespace quarnel_index::word_index {

namespace {

constexpr std::uint32_t kKeyBits = 0x0FFFFFFF;

std::size_t hash(std::uint32_t key) {
  return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

std::size_t WordIndex::find_slot(std::uint32_t key) const {
  const std::size_t mask = keys_.size() - 1;
  std::size_t i = hash(key) & mask;
  while (keys_[i] != kEmpty && keys_[i] != key) i = (i + 1) & mask;
  return i;
}

void WordIndex::grow() {
  std::vector<std::uint32_t> old_keys(keys_.empty() ? 1024 : keys_.size() * 2, kEmpty);
  std::vector<PostingList> old_lists(old_keys.size());
  old_keys.swap(keys_);
  old_lists.swap(lists_);
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    if (old_keys[i] == kEmpty) continue;
    const std::size_t j = find_slot(old_keys[i]);
    keys_[j] = old_keys[i];
    lists_[j] = std::move(old_lists[i]);
  }
}

void WordIndex::note_id(std::uint64_t doc_id) {
  if (filed_any_ && doc_id <= max_doc_id_) ids_ascending_ = false;
  if (!filed_any_ || doc_id > max_doc_id_) max_doc_id_ = doc_id;
  filed_any_ = true;
}

void WordIndex::add(std::uint64_t doc_id, std::uint32_t code, std::uint32_t position) {
  // At most three quarters full.
  if (4 * (len_ + 1) > 3 * keys_.size()) grow();
  const std::uint32_t key = code & kKeyBits;
  const std::size_t i = find_slot(key);
  if (keys_[i] == kEmpty) {
    keys_[i] = key;
    ++len_;
  }
  lists_[i].add(doc_id, position);
  ++occurrences_;
}

void WordIndex::add_document(std::uint64_t doc_id, std::span<const std::uint32_t> word_codes) {
  note_id(doc_id);
  std::uint32_t position = 0;
  for (std::uint32_t code : word_codes) add(doc_id, code, position++);
}

bool WordIndex::add_stored(std::uint64_t doc_id, std::string_view word_codes) {
  if (word_codes.size() % 4 != 0) return false;
  note_id(doc_id);
  std::uint32_t position = 0;
  for (std::size_t i = 0; i < word_codes.size(); i += 4) {
    add(doc_id, quarnel::coding::get_be32(word_codes, i), position++);
  }
  return true;
}

const PostingList* WordIndex::get(std::uint32_t key) const {
  if (keys_.empty()) return nullptr;
  const std::size_t i = find_slot(key & kKeyBits);
  return keys_[i] == kEmpty ? nullptr : &lists_[i];
}

std::size_t WordIndex::memory_bytes() const {
  std::size_t n = keys_.capacity() * sizeof(std::uint32_t) + lists_.capacity() * sizeof(PostingList);
  for (const PostingList& list : lists_) n += list.heap_bytes();
  return n;
}

}  // namespace quarnel_index::word_index
