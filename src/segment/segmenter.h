// The Chinese word segmenter with part-of-speech tags.
//
// Cuts a UTF-8 text the way accurate mode with hidden-Markov-model discovery
// of unknown words does over the standard dictionary, and tags every word
// with the dictionary's tag, or "x" / "m" / "eng" for a word that is not in
// the dictionary.  The dictionary and model are compiled into the module at
// build time; nothing is read at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarnel_segment {

// TaggedWord::entry of a word that is not in the dictionary.
inline constexpr std::uint32_t kNoEntry = UINT32_MAX;

struct TaggedWord {
  std::string_view word;  // a slice of the input text
  std::string_view tag;   // static storage; valid for the life of the process
  // The segmenter's number for a word of its dictionary, or for a
  // character of the basic plane that is a word of its own, below
  // Segmenter::entries(): the same wherever the word is cut, and a word
  // with a number always carries the same tag.  kNoEntry for any other
  // word.
  std::uint32_t entry = kNoEntry;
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

  // Makes the calling thread's scratch space, which tag() would make at its
  // first call (see quarnel::claim_thread_locals()).
  static void claim_thread_locals();

  // tag() over a part of `text`: appends the words from byte `from` (where
  // an earlier call stopped, or 0) until at least `min_bytes` are covered or
  // the text ends, and returns where it stopped.  It stops only where the
  // cut of the whole text does not depend on what follows, so calls from 0
  // on, each at the position the last returned, append exactly what one
  // tag() call does, while the words of one part at a time are enough to
  // keep.
  std::size_t tag_part(std::string_view text, std::size_t from, std::size_t min_bytes,
                       std::vector<TaggedWord>& out) const;

  // Every TaggedWord::entry but kNoEntry is below this.
  std::uint32_t entries() const;

  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

 private:
  Segmenter();
  ~Segmenter();
  struct Impl;
  Impl* impl_;
};

}  // namespace quarnel_segment
