// EntryCodes: the code and word key of every dictionary word, kept for the
// life of the process.
//
// Without centres a word's code is a function of the word and its tag, its
// word key (word_code.h) a function of its bytes, and a word of the
// segmenter's dictionary always carries its dictionary tag: the
// segmenter's number for it (TaggedWord::entry) names both.  Each is
// computed the first time its word is met and kept in a slot of its own,
// so that later look-ups take one load instead of hashing the word.  Two
// threads meeting a new word at once both compute it and store the same
// value.  The slots are zeroed pages taken from the system, which become
// resident only as words are kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace quarnel_hsh::entry_codes {

struct EntryCode {
  std::uint32_t raw;  // the HSHCode's raw value
  std::uint32_t key;  // word_key(word_code(word, 0))
};

class EntryCodes {
 public:
  // The table for the standard segmenter's entries, made on first use;
  // nullptr when there was no memory for it.
  static EntryCodes* standard();

  explicit EntryCodes(std::uint32_t entries);

  std::uint32_t size() const { return size_; }
  // What keep() stored for `entry`, if anything.  REQUIRES: entry < size().
  std::optional<EntryCode> find(std::uint32_t entry) const {
    const std::uint64_t v =
        std::atomic_ref<std::uint64_t>(slots_[entry]).load(std::memory_order_relaxed);
    if (v == 0) return std::nullopt;
    return EntryCode{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32) & kKeyBits};
  }
  // REQUIRES: entry < size(); code.key <= kKeyBits; every call for one
  // entry stores the same code.
  void keep(std::uint32_t entry, EntryCode code) {
    const std::uint64_t v = kKnown | std::uint64_t{code.key} << 32 | code.raw;
    std::atomic_ref<std::uint64_t>(slots_[entry]).store(v, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kKeyBits = 0x7FFFFFFF;
  static constexpr std::uint64_t kKnown = std::uint64_t{1} << 63;

  struct Free {
    void operator()(std::uint64_t* p) const;
  };
  std::uint32_t size_;
  // Per entry: 0 when not known, else the raw code in the low half and the
  // key with bit 31 set in the high half.
  std::unique_ptr<std::uint64_t[], Free> slots_;
};

}  // namespace quarnel_hsh::entry_codes
