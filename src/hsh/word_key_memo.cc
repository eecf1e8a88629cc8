/*
 * Answers word keys from a direct-mapped table of 16384 slots, one table per thread, and computes
 * the key on a miss or when the table could not be allocated.
 */
#include "hsh/word_key_memo.h"

#include <cstring>
#include <memory>
#include <new>

#include "hsh/word_code.h"

namespace quarnel_hsh::word_key_memo {

std::uint32_t WordKeyMemo::key(std::string_view word) {
  const std::size_t n = word.size();
  if (n == 0 || n > 16) return word_code::word_key(word_code::word_code(word, 0));
  char bytes[16] = {};
  std::memcpy(bytes, word.data(), n);
  std::uint64_t lo, hi;
  std::memcpy(&lo, bytes, 8);
  std::memcpy(&hi, bytes + 8, 8);
  const std::uint64_t h = (lo * 0x9E3779B97F4A7C15ull) ^ (hi * 0xC2B2AE3D27D4EB4Full) ^ n;
  Slot& s = slots_[(h ^ h >> 29) & (kSlots - 1)];
  // The length must match too: zero padding gives "a" and "a\0" the same lo and hi.
  if (s.len == n && s.lo == lo && s.hi == hi) return s.key;
  const std::uint32_t k = word_code::word_key(word_code::word_code(word, 0));
  s = Slot{lo, hi, k, static_cast<std::uint32_t>(n)};
  return k;
}

namespace {

std::unique_ptr<WordKeyMemo>& memo() {
  // On the heap: a thread's static block need not have room.  Without
  // memory for it, every key is computed.
  thread_local std::unique_ptr<WordKeyMemo> m(new (std::nothrow) WordKeyMemo);
  return m;
}

}  // namespace

std::uint32_t thread_key(std::string_view word) {
  const std::unique_ptr<WordKeyMemo>& m = memo();
  if (!m) return word_code::word_key(word_code::word_code(word, 0));
  return m->key(word);
}

// Calling memo() runs the thread_local initialiser; an allocation that failed is not tried again
// in that thread.
void claim_thread_memo() { (void)memo(); }

}  // namespace quarnel_hsh::word_key_memo
