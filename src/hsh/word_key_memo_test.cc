#include "hsh/word_key_memo.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hsh/word_code.h"

namespace quarnel_hsh::word_key_memo {
namespace {

std::uint32_t direct(const std::string& w) {
  return word_code::word_key(word_code::word_code(w, 0));
}

TEST(WordKeyMemo, EveryKeyIsTheComputedOne) {
  // Words that differ only in trailing zero bytes, at the sixteen-byte edge,
  // and many more words than slots, each asked for many times, so that
  // slots are both hit and taken over.
  std::vector<std::string> words = {"a",
                                    std::string("a\0", 2),
                                    std::string("\0", 1),
                                    std::string(16, 'x'),
                                    std::string(17, 'x'),
                                    std::string(15, 'x') + std::string("\0", 1),
                                    "的",
                                    "北京",
                                    "中华人民共和国",
                                    "中华人民共和国成立"};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 60000; ++i) {
    std::string w(1 + rng() % 20, '\0');
    for (char& c : w) c = "ab\0\xe7\x9a\x84"[rng() % 5];
    words.push_back(w);
  }
  auto memo = std::make_unique<WordKeyMemo>();
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[round == 1 ? words.size() - 1 - i : i];
      ASSERT_EQ(memo->key(w), direct(w)) << i;
      ASSERT_EQ(thread_key(w), direct(w)) << i;
    }
  }
}

}  // namespace
}  // namespace quarnel_hsh::word_key_memo
