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
// dictionary is a trie over symbols.  Each node but the root is one 64-bit
// entry: the tag of the word that ends there, if any, the index of its score
// in a small table of the distinct word scores, and where its own children
// are.  Those sit in a small open-addressing table of their own, so a step
// down the trie reads one entry of a table shared with the node's siblings,
// and a node without children needs no read at all.  The root's children are
// looked up directly, by symbol.  gen_segment_data.py gives the exact layout.
//
// Scores are log(freq) - log(total) as Python computed them, so sums made
// here in the reference's order give the reference's doubles exactly.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace quarnel_segment {

static_assert(std::endian::native == std::endian::little, "the embedded blob is little-endian");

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
      for (int i = 0; i < 7; ++i)
        v[static_cast<unsigned char>(punct[i])] = static_cast<int16_t>(kPunctSymbols + i);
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
  // A trie node (never the root), or none: its entry.
  struct Node {
    uint64_t bits;  // 0: none

    explicit operator bool() const { return bits != 0; }
    // Tag id of the word ending here, or kNoTag if the node is only a prefix
    // (or none).
    uint8_t tag() const { return bits != 0 ? static_cast<uint8_t>(bits >> 14) : kNoTag; }
    bool is_word() const { return tag() != kNoTag; }
    int32_t symbol() const { return static_cast<int32_t>((bits >> 22) & 0x7FFF); }
  };
  // The root's child for symbol `sym` (0 <= sym < kSymbolCount).  Its id
  // (below) is `sym`.
  Node root_child(int32_t sym) const { return Node{root_[sym]}; }
  // The child of `node` labelled `sym`, its id into `id` when there is one.
  // REQUIRES: node.
  Node child(Node node, int32_t sym, uint32_t& id) const {
    const ChildTable t = children(node);
    if (!t.entries) return Node{0};
    uint32_t i = slot_hash(sym) & t.mask;
    for (uint32_t probes = 0; probes <= t.mask; ++probes, i = (i + 1) & t.mask) {
      const uint64_t e = t.entries[i];
      if (e == 0) break;
      if (Node{e}.symbol() == sym) {
        id = kSymbolCount + static_cast<uint32_t>(t.entries - tables_) + i;
        return Node{e};
      }
    }
    return Node{0};
  }
  Node child(Node node, int32_t sym) const {
    uint32_t id;
    return child(node, sym, id);
  }
  // Every node has an id below id_count(), its own: the root's children
  // their symbols, the nodes below them kSymbolCount plus the place of
  // their entry among the child tables'.
  uint32_t id_count() const { return kSymbolCount + entry_count_; }
  // Starts loading the entry where child(node, sym) begins its search.
  // Always inlined: GCC takes a function whose only effect is a prefetch for
  // one without effects and drops calls to it.
  [[gnu::always_inline]] void prefetch_child(Node node, int32_t sym) const {
    const ChildTable t = children(node);
    if (t.entries) __builtin_prefetch(t.entries + (slot_hash(sym) & t.mask));
  }
  // log(freq) - log(total) of the word ending at `node`.  REQUIRES: node.is_word().
  double word_score(Node node) const { return scores_[node.bits & 0x3FFF]; }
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
  const double* emit(int32_t han_sym) const {
    return emit_rows_ + 4 * size_t{emit_row_of_[han_sym]};
  }

  size_t blob_size() const { return blob_size_; }
  uint32_t node_count() const { return node_count_; }
  // The child tables' entries, one by one: every node below the root's
  // children once, and empty entries (Node{0}).  For tests and tools.
  uint32_t entry_count() const { return entry_count_; }
  Node entry_at(uint32_t i) const { return Node{tables_[i]}; }

  // Where a child's probe starts in its parent's table, before masking.
  static uint32_t slot_hash(int32_t sym) {
    return (static_cast<uint32_t>(sym) * 0x9E3779B1u) >> 16;
  }

 private:
  DictData();

  // A node's child table: `mask + 1` entries from `entries`, null if none.
  struct ChildTable {
    const uint64_t* entries;
    uint32_t mask;
  };
  ChildTable children(Node node) const {
    const uint32_t size = static_cast<uint32_t>(node.bits >> 37) & 0x1F;
    if (size == 0) return {nullptr, 0};
    const uint64_t offset = (node.bits >> 42) & ((uint64_t{1} << 21) - 1);
    return {tables_ + offset, (uint32_t{1} << (size - 1)) - 1};
  }

  size_t blob_size_;
  uint32_t node_count_;
  uint8_t tag_x_, tag_m_, tag_eng_;
  double unknown_score_;
  const char* tags_;
  const uint64_t* root_;
  const uint64_t* tables_;
  const double* scores_;
  uint32_t entry_count_;
  const double* start_;
  const double* trans_;
  const uint16_t* emit_row_of_;
  const double* emit_rows_;
};

}  // namespace quarnel_segment
