// The Chinese word segmenter with part-of-speech tags.
//
// Cuts a UTF-8 text the way accurate mode with hidden-Markov-model discovery
// of unknown words does over the standard dictionary, and tags every word
// with the dictionary's tag, or "x" / "m" / "eng" for a word that is not in
// the dictionary.  The dictionary and model are compiled into the module at
// build time; nothing is read at run time.
#pragma once

#include <string_view>
#include <vector>

namespace quarnel_segment {

struct TaggedWord {
  std::string_view word;  // a slice of the input text
  std::string_view tag;   // static storage; valid for the life of the process
};

class Segmenter {
 public:
  // The process-wide segmenter over the built-in dictionary.  Built on first
  // use, then shared read-only by every caller; thread-safe.
  static const Segmenter& standard();

  // Appends the (word, tag) pairs of `text` to `out`, in text order.  The
  // words are non-empty, consecutive and cover the whole text.  Never fails;
  // an empty text appends nothing.  For valid UTF-8 the words and tags are
  // those of jieba 0.42.1's lcut(text, HMM=True) with dictionary tags.  Any
  // byte that does not begin a well-formed UTF-8 sequence (RFC 3629) is a
  // word of its own, tagged "x", and reading never goes past the text.
  // Thread-safe; allocates only per-thread scratch space and `out`'s growth.
  void tag(std::string_view text, std::vector<TaggedWord>& out) const;

  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

 private:
  Segmenter();
  ~Segmenter();
  struct Impl;
  Impl* impl_;
};

}  // namespace quarnel_segment
