// How a text is cut (the reference's accurate mode with HMM):
//
// 1. Blocks.  Maximal runs of the block alphabet (see dict_data.h) go through
//    the word graph; every other character comes out as a word of its own,
//    except that "\r\n" stays one word.  An invalid UTF-8 byte is such an
//    "other" character.
// 2. Word graph and route.  For each position k of a block, the candidate
//    ends are those of the dictionary words that start at k (or k alone when
//    none does); the route is chosen right to left, maximising
//    score(word) + best(end), the later end winning a tie.
// 3. Single characters.  Consecutive one-character steps of the route are
//    gathered; a gathered run of two or more that is not itself a dictionary
//    word is cut again by the hidden Markov model (CJK sub-runs) and by the
//    rule "letters and digits, then optionally a dot and digits, then
//    optionally %" (the rest); a run that is a dictionary word comes out
//    character by character.
// 4. Tags.  A word's tag is its dictionary tag; otherwise "x" if it has no
//    ASCII letter or digit, "m" if its ASCII letters and digits are all
//    digits, "eng" otherwise.

#include "segment/segmenter.h"

#include <algorithm>
#include <limits>

#include "segment/dict_data.h"
#include "segment/hmm.h"
#include "segment/utf8.h"

namespace quarnel_segment {

struct Segmenter::Impl {
  const DictData& d = DictData::embedded();
};

namespace {

// Per-thread buffers, reused from call to call.
struct Scratch {
  std::vector<int32_t> sym;            // symbol of each unit of the block
  std::vector<size_t> off;             // byte offset of each unit, plus the end
  std::vector<double> best;            // best score from each position to the end
  std::vector<uint32_t> next;          // end (exclusive) of the chosen word
  std::vector<uint8_t> tag;            // tag of the chosen word, kNoTag if unknown
  std::vector<uint32_t> entry;         // its id, when it is a dictionary word
  std::vector<DictData::Node> second;  // trie node of the unit and the next
  std::vector<uint32_t> second_id;     // its id
  std::vector<uint8_t> states;         // HMM states
  std::vector<uint8_t> backptr;        // HMM back pointers
};

// Characters of the basic multilingual plane, U+0000 to U+FFFF.
constexpr uint32_t kPlaneChars = 0x10000;

// Blocks longer than this release their scratch buffers after the call.
constexpr size_t kKeptScratchUnits = size_t{1} << 16;

// Not inlined: inlined, the compiler recomputes the thread-local address at
// every use instead of keeping it, and each time that is a call.
[[gnu::noinline]] Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

inline bool is_digit_sym(int32_t s) { return s >= kDigitSymbols && s < kLetterSymbols; }
inline bool is_alnum_sym(int32_t s) { return s >= kDigitSymbols && s < kPunctSymbols; }

class BlockCutter {
 public:
  BlockCutter(const DictData& d, std::string_view text, Scratch& s, std::vector<TaggedWord>& out)
      : d_(d), text_(text), s_(s), out_(out) {}

  // Cuts the block of units s_.sym[0..n) (offsets s_.off[0..n]).
  void cut(size_t n) {
    route(n);
    size_t buf = n;  // start of the gathered single characters; n when none
    for (size_t x = 0; x < n;) {
      const size_t y = s_.next[x];
      if (y - x == 1) {
        if (buf == n) buf = x;
      } else {
        if (buf != n) {
          flush_singles(buf, x);
          buf = n;
        }
        emit(x, y, d_.tag_name(s_.tag[x]), s_.entry[x]);
      }
      x = y;
    }
    if (buf != n) flush_singles(buf, n);
  }

 private:
  // The trie does not fit in cache, so a step below the root is often a
  // miss.  The steps of different positions are independent, though, so
  // their misses can overlap: the first pass takes every position's second
  // step, loading the entry it needs this many positions ahead, and starts
  // loading the entry of its third; the route then mostly finds its entries
  // in cache.
  static constexpr size_t kPrefetchAhead = 16;

  [[gnu::always_inline]] void prefetch_second_step(size_t k,
                                                   size_t n) const {  // see prefetch_child
    const int32_t* sym = s_.sym.data();
    if (k + 1 >= n) return;
    if (const DictData::Node first = d_.root_child(sym[k])) d_.prefetch_child(first, sym[k + 1]);
  }

  // s_.second[k]: the node of units [k, k + 2), none at the block's end.
  void take_second_steps(size_t n) {
    s_.second.resize(n);
    s_.second_id.resize(n);
    const int32_t* sym = s_.sym.data();
    DictData::Node* second = s_.second.data();
    uint32_t* second_id = s_.second_id.data();
    for (size_t k = 0; k < std::min(n, kPrefetchAhead); ++k) prefetch_second_step(k, n);
    for (size_t k = 0; k < n; ++k) {
      prefetch_second_step(k + kPrefetchAhead, n);
      const DictData::Node first = d_.root_child(sym[k]);
      second[k] =
          first && k + 1 < n ? d_.child(first, sym[k + 1], second_id[k]) : DictData::Node{0};
      if (second[k] && k + 2 < n) d_.prefetch_child(second[k], sym[k + 2]);
    }
  }

  void route(size_t n) {
    take_second_steps(n);
    s_.best.resize(n + 1);
    s_.next.resize(n);
    s_.tag.resize(n);
    s_.entry.resize(n);
    const int32_t* sym = s_.sym.data();
    const DictData::Node* second = s_.second.data();
    const uint32_t* second_id = s_.second_id.data();
    double* best = s_.best.data();
    best[n] = 0.0;
    for (size_t k = n; k-- > 0;) {
      double top = -std::numeric_limits<double>::infinity();
      uint32_t top_end = 0;
      uint8_t top_tag = kNoTag;
      uint32_t top_entry = kNoEntry;
      bool found = false;
      DictData::Node node = d_.root_child(sym[k]);
      uint32_t id = static_cast<uint32_t>(sym[k]);
      for (size_t i = k; node;) {
        if (node.is_word()) {
          const double v = d_.word_score(node) + best[i + 1];
          if (!found || v >= top) {  // ends ascend: a tie goes to the later end
            top = v;
            top_end = static_cast<uint32_t>(i + 1);
            top_tag = node.tag();
            top_entry = id;
            found = true;
          }
        }
        if (++i == n) break;
        if (i == k + 1) {
          node = second[k];
          id = second_id[k];
        } else {
          node = d_.child(node, sym[i], id);
        }
      }
      if (!found) {
        top = d_.unknown_score() + best[k + 1];
        top_end = static_cast<uint32_t>(k + 1);
        top_tag = kNoTag;
        top_entry = kNoEntry;
      }
      best[k] = top;
      s_.next[k] = top_end;
      s_.tag[k] = top_tag;
      s_.entry[k] = top_entry;
    }
  }

  // Units [b, e) as a dictionary word: its tag, or kNoTag when they are
  // none, and its id.
  struct Known {
    uint8_t tag;
    uint32_t entry;
  };
  Known lookup(size_t b, size_t e) const {
    DictData::Node node = d_.root_child(s_.sym[b]);
    uint32_t id = static_cast<uint32_t>(s_.sym[b]);
    for (size_t i = b + 1; i < e && node; ++i) node = d_.child(node, s_.sym[i], id);
    return node && node.is_word() ? Known{node.tag(), id} : Known{kNoTag, kNoEntry};
  }

  // Emits units [b, e) with their dictionary tag, else the one their
  // letters and digits give.
  void emit_tagged(size_t b, size_t e) {
    if (const Known known = lookup(b, e); known.tag != kNoTag) {
      emit(b, e, d_.tag_name(known.tag), known.entry);
      return;
    }
    bool alnum = false, letter = false;
    for (size_t i = b; i < e; ++i) {
      const int32_t s = s_.sym[i];
      if (is_alnum_sym(s)) {
        alnum = true;
        if (!is_digit_sym(s)) letter = true;
      }
    }
    emit(b, e, d_.tag_name(!alnum ? d_.tag_x() : letter ? d_.tag_eng() : d_.tag_m()), kNoEntry);
  }

  void emit(size_t b, size_t e, std::string_view tag, uint32_t entry) {
    out_.push_back({text_.substr(s_.off[b], s_.off[e] - s_.off[b]), tag, entry});
  }

  // Units [b, e) were one-character steps of the route.
  void flush_singles(size_t b, size_t e) {
    if (e - b == 1 || lookup(b, e).tag != kNoTag) {
      for (size_t i = b; i < e; ++i) emit_tagged(i, i + 1);
    } else {
      cut_unknown(b, e);
    }
  }

  // The reference's finalseg cut of units [b, e): CJK runs by the HMM, the
  // rest by the letters-digits rule.
  void cut_unknown(size_t b, size_t e) {
    const int32_t* sym = s_.sym.data();
    for (size_t i = b; i < e;) {
      size_t j = i;
      if (sym[i] < kHanCount) {
        while (j < e && sym[j] < kHanCount) ++j;
        viterbi(d_, sym + i, j - i, s_.states, s_.backptr);
        cut_by_states(s_.states, j - i, [&](size_t wb, size_t we) { emit_tagged(i + wb, i + we); });
      } else if (is_alnum_sym(sym[i])) {
        // [a-zA-Z0-9]+(?:\.\d+)?%?
        while (j < e && is_alnum_sym(sym[j])) ++j;
        if (j + 1 < e && sym[j] == kPunctSymbols + 3 /* . */ && is_digit_sym(sym[j + 1])) {
          j += 2;
          while (j < e && is_digit_sym(sym[j])) ++j;
        }
        if (j < e && sym[j] == kPunctSymbols + 5 /* % */) ++j;
        emit_tagged(i, j);
      } else {
        // A run of "+#&._%-" up to the next letter, digit or CJK character.
        while (j < e && sym[j] >= kPunctSymbols) ++j;
        emit_tagged(i, j);
      }
      i = j;
    }
  }

  const DictData& d_;
  std::string_view text_;
  Scratch& s_;
  std::vector<TaggedWord>& out_;
};

}  // namespace

Segmenter::Segmenter() : impl_(new Impl) {}
Segmenter::~Segmenter() { delete impl_; }

std::uint32_t Segmenter::entries() const { return impl_->d.id_count() + kPlaneChars; }

const Segmenter& Segmenter::standard() {
  static const Segmenter instance;
  return instance;
}

void Segmenter::claim_thread_locals() { (void)scratch(); }

void Segmenter::tag(std::string_view text, std::vector<TaggedWord>& out) const {
  (void)tag_part(text, 0, text.size(), out);
}

size_t Segmenter::tag_part(std::string_view text, size_t from, size_t min_bytes,
                           std::vector<TaggedWord>& out) const {
  const DictData& d = impl_->d;
  const std::string_view tag_x = d.tag_name(d.tag_x());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Blocks and the characters between them are cut on their own, so every
  // boundary between two of them is a place to stop.
  const size_t stop = min_bytes >= n - std::min(from, n) ? n : from + min_bytes;
  Scratch& s = scratch();
  BlockCutter cutter(d, text, s, out);

  size_t pos = from;
  while (pos < stop) {
    Utf8Unit u = decode_utf8_fast(p + pos, n - pos);
    int32_t sym = u.cp == kInvalidUnit ? -1 : symbol_of(u.cp);
    if (sym < 0) {
      // Outside the block alphabet: one word per character ("\r\n" is one),
      // none of them a dictionary word, none with an ASCII letter or digit.
      const size_t len = (u.cp == '\r' && pos + 1 < n && p[pos + 1] == '\n') ? 2 : u.len;
      // Punctuation is among the most frequent words: a character of the
      // basic plane has an entry of its own, after the dictionary's.
      const uint32_t entry = len == u.len && u.cp < kPlaneChars
                                 ? d.id_count() + static_cast<uint32_t>(u.cp)
                                 : kNoEntry;
      out.push_back({text.substr(pos, len), tag_x, entry});
      pos += len;
      continue;
    }
    s.sym.clear();
    s.off.clear();
    for (;;) {
      s.sym.push_back(sym);
      s.off.push_back(pos);
      pos += u.len;
      if (pos >= n) break;
      u = decode_utf8_fast(p + pos, n - pos);
      sym = u.cp == kInvalidUnit ? -1 : symbol_of(u.cp);
      if (sym < 0) break;
    }
    s.off.push_back(pos);
    cutter.cut(s.sym.size());
    // The unit that ended the block, if any, is decoded again next round.
  }
  // Do not keep the buffers of one huge block for the life of the thread.
  if (s.sym.capacity() > kKeptScratchUnits) s = Scratch{};
  return pos;
}

}  // namespace quarnel_segment
