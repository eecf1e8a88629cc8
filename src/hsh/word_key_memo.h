// WordKeyMemo: the word keys of recently seen short words.
//
// A word key (word_code.h) takes a SipHash and twenty dependent shifts to
// compute, which is more than the rest of coding a word costs; words recur
// with a steep frequency curve, so a small table of the last word seen in
// each slot answers nearly every look-up from a text.  Words of more than
// sixteen bytes are computed every time.
//
// Not thread-safe; thread_key() uses a memo of the calling thread's own.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quarnel_hsh::word_key_memo {

class WordKeyMemo {
 public:
  // word_key(word_code(word, 0)): the same value, from the table when the
  // word sits in its slot.
  std::uint32_t key(std::string_view word);

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 14;
  struct Slot {
    std::uint64_t lo = 0, hi = 0;  // the word's bytes, zero-padded
    std::uint32_t key = 0;
    std::uint32_t len = 0;  // 0: empty (an empty word is never kept)
  };
  std::array<Slot, kSlots> slots_{};
};

// WordKeyMemo::key() through this thread's memo, made on first use.
std::uint32_t thread_key(std::string_view word);
// Makes this thread's memo now.
void claim_thread_memo();

}  // namespace quarnel_hsh::word_key_memo
