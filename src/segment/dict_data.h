// The compiled dictionary and hidden-Markov-model tables, used in place.
//
// tools/gen_segment_data.py writes one little-endian blob at build time from
// the jieba package's dict.txt and finalseg tables; segment_data.S embeds it
// in the binary (read-only data, hidden symbols).  DictData is a view over
// that blob: building one checks the header and computes nothing else, so it
// costs microseconds and allocates nothing, and pages of the blob become
// resident only as look-ups touch them.
//
// The word graph runs over "symbols": the characters of the block alphabet
// [U+4E00-U+9FD5 a-zA-Z0-9 + # & . _ % -], numbered CJK first
// (cp - U+4E00), then the 69 ASCII members in the order below.  The
// dictionary is a trie over symbols: node 0 is the root, whose child for
// symbol s is root_child[s] (0 when absent); every other edge (parent, s) is
// an entry of one open-addressing hash table (see child()).  A node record
// holds the score and tag of the word that ends there, if any, and the
// parent and symbol that identify it.
//
// Scores are log(freq) - log(total) as Python computed them, so sums made
// here in the reference's order give the reference's doubles exactly.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace quarnel_segment {

static_assert(std::endian::native == std::endian::little,
              "the embedded blob is little-endian");

inline constexpr uint32_t kHanFirst = 0x4E00;
inline constexpr uint32_t kHanLast = 0x9FD5;
inline constexpr int32_t kHanCount = kHanLast - kHanFirst + 1;  // 20950
// Symbols kHanCount + 0..9 are the digits, + 10..61 the letters (upper then
// lower case), + 62..68 the characters "+#&._%-".
inline constexpr int32_t kDigitSymbols = kHanCount;
inline constexpr int32_t kLetterSymbols = kHanCount + 10;
inline constexpr int32_t kPunctSymbols = kHanCount + 62;
inline constexpr int32_t kSymbolCount = kHanCount + 69;

inline constexpr uint8_t kNoTag = 0xFF;
// Hidden-Markov-model states, in the reference's order.
enum State : int { kB = 0, kM = 1, kE = 2, kS = 3 };

// The symbol of code point `cp`, or -1 when it is outside the block alphabet.
inline int32_t symbol_of(uint32_t cp) {
  if (cp - kHanFirst <= kHanLast - kHanFirst) return static_cast<int32_t>(cp - kHanFirst);
  if (cp >= 128) return -1;
  // ASCII: a 128-entry table, built at compile time.
  struct Table {
    int16_t v[128];
    constexpr Table() : v{} {
      for (auto& x : v) x = -1;
      for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<int16_t>(kDigitSymbols + (c - '0'));
      for (int c = 'A'; c <= 'Z'; ++c) v[c] = static_cast<int16_t>(kLetterSymbols + (c - 'A'));
      for (int c = 'a'; c <= 'z'; ++c) v[c] = static_cast<int16_t>(kLetterSymbols + 26 + (c - 'a'));
      const char punct[] = "+#&._%-";
      for (int i = 0; i < 7; ++i) v[static_cast<unsigned char>(punct[i])] = static_cast<int16_t>(kPunctSymbols + i);
    }
  };
  static constexpr Table table;
  return table.v[cp];
}

class DictData {
 public:
  // The view over the embedded blob.  Aborts the process if the blob's
  // header is not the one this code was compiled for (a build error).
  static const DictData& embedded();

  // --- word trie ---
  // The root's child for symbol `sym` (0 <= sym < kSymbolCount), 0 if none.
  uint32_t root_child(int32_t sym) const { return root_child_[sym]; }
  // The child of `node` (not the root) labelled `sym`, 0 if none.  A slot
  // holds the whole edge (child, parent, symbol) and the child's tag, so a
  // look-up reads one slot per probe and nothing else.
  struct Edge {
    uint32_t node;  // 0: no such edge
    uint8_t tag;    // the child's tag, kNoTag if no word ends there
  };
  Edge child(uint32_t node, int32_t sym) const {
    const uint64_t key = (uint64_t{node} << 15) | static_cast<uint32_t>(sym);
    for (uint32_t i = static_cast<uint32_t>(edge_hash(key) >> (64 - edge_bits_));;
         i = (i + 1) & edge_mask_) {
      const uint64_t slot = edges_[i];
      if (slot == 0) return {0, kNoTag};
      if (((slot >> 20) & kEdgeKeyMask) == key)
        return {static_cast<uint32_t>(slot & 0xFFFFF), static_cast<uint8_t>(slot >> 55)};
    }
  }
  // Tag id of the word ending at `node`, or kNoTag if the node is only a prefix.
  uint8_t node_tag(uint32_t node) const { return node_tags_[node]; }
  // log(freq) - log(total) of the word ending at `node` (a word node only).
  double node_score(uint32_t node) const { return node_scores_[node]; }
  // log(1) - log(total): the score of a single character that is no word.
  double unknown_score() const { return unknown_score_; }

  // --- tags ---
  std::string_view tag_name(uint8_t id) const {
    const char* slot = tags_ + 8 * id;
    return {slot + 1, static_cast<unsigned char>(slot[0])};
  }
  uint8_t tag_x() const { return tag_x_; }
  uint8_t tag_m() const { return tag_m_; }
  uint8_t tag_eng() const { return tag_eng_; }

  // --- hidden Markov model (states B, M, E, S) ---
  double start(int state) const { return start_[state]; }
  double trans(int from, int to) const { return trans_[from * 4 + to]; }
  // The four emission log probabilities of CJK symbol `han_sym`
  // (0 <= han_sym < kHanCount); MIN_FLOAT where the reference has none.
  const double* emit(int32_t han_sym) const { return emit_rows_ + 4 * size_t{emit_row_of_[han_sym]}; }

  size_t blob_size() const { return blob_size_; }
  uint32_t node_count() const { return node_count_; }

  // MurmurHash3's 64-bit finaliser; gen_segment_data.py's mix64.
  static uint64_t edge_hash(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB3FE1A85EC53ull;
    x ^= x >> 33;
    return x;
  }

 private:
  DictData();

  size_t blob_size_;
  uint32_t node_count_;
  uint8_t tag_x_, tag_m_, tag_eng_;
  double unknown_score_;
  const char* tags_;
  const uint32_t* root_child_;
  static constexpr uint64_t kEdgeKeyMask = (uint64_t{1} << 35) - 1;  // parent << 15 | symbol

  const uint64_t* edges_;
  const uint8_t* node_tags_;
  const double* node_scores_;
  uint32_t edge_bits_;
  uint32_t edge_mask_;
  const double* start_;
  const double* trans_;
  const uint16_t* emit_row_of_;
  const double* emit_rows_;
};

}  // namespace quarnel_segment
