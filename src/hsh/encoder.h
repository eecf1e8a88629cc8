// The encoder: a Chinese text to its sequence of codes, one per segmented
// word, in text order.
//
// A word's code is (feat, sim, abs):
//   feat  pos_to_feat(tag)
//   sim   word_hash(word) without cluster centres; with centres, the code of
//         the centre nearest to mock_embed(word, dim) in the feat's group
//   abs   the seed table's lookup(feat, sim, word)
//
// encode() keeps a cache from word to code: the first time it meets a word,
// with whatever tag the segmenter gives it there, fixes that word's code for
// the life of the encoder.  encode_detail() and encode_word() neither read
// nor fill it.  Without centres the cache is only consulted for pairs the
// caller tags (encode_tagged): a text's words are tagged by the segmenter,
// which gives a word the same tag wherever it occurs, and the code of a word
// and its tag is then computed as quickly as it would be looked up, needs no
// lock and gives what the cache would.
//
// A text longer than kPartBytes is segmented a part at a time, and between
// two parts encoding asks interrupt_requested() (util/interrupt.h): every
// operation over a text may then fail with EncodeError::Kind::Interrupted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hsh/cluster.h"
#include "hsh/entry_codes.h"
#include "hsh/error.h"
#include "hsh/hsh_code.h"
#include "hsh/perfect_hash.h"
#include "segment/segmenter.h"
#include "util/result.h"

namespace quarnel_hsh::encoder {

struct EncoderConfig {
  // Cluster-centres file; absent means sim is the word hash.
  std::optional<std::string> centers_path;
  // Length of word vectors; a centres file must have vectors of this length.
  std::size_t dim = 768;
  // Carried for the memory; the encoder never reads it.
  std::uint32_t pos_threshold = 50;
  // Nearest-centre distance threshold.  The nearest centre gives the code
  // whatever its distance, so nothing depends on this value; it stays in
  // the configuration (docs/reference.md, "Kept for compatibility").
  float sim_threshold = 0.5f;
};

using quarnel_segment::TaggedWord;

// One word of encode_detail().  `word` is a slice of the encoded text and
// valid while that text is; `tag` has static storage.
struct TaggedCode {
  std::string_view word;
  std::string_view tag;
  hsh_code::HSHCode code;
};

// Immutable after construction except for the code cache, which has its own
// lock; so an encoder may be used from several threads through const
// references.  The lock guards cache look-ups and stores only; it is never
// held while a word is encoded.  Movable, not copyable; a moved-from encoder
// may only be destroyed or assigned to.
class Encoder {
 public:
  // Errors: EncodeError::Io when the configured centres file cannot be read
  // or parsed (see ClusterCenters::load).  Without a centres file it cannot
  // fail.  The segmenter is the process-wide one: creating an encoder reads
  // no dictionary.
  static quarnel::Result<Encoder, error::EncodeError> with_config(EncoderConfig config);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  const EncoderConfig& config() const { return config_; }
  bool has_centers() const { return centers_.has_value(); }

  // The code of one word with one tag.  Fails only with SimOutOfRange, and
  // only while centres are loaded and none serves the word's feature.
  quarnel::Result<hsh_code::HSHCode, error::EncodeError> encode_word(std::string_view word,
                                                                     std::string_view tag) const;

  // Raw codes of `text`, one per segmented word, through the cache.  On an
  // error the codes of this call are dropped; cache entries it added stay.
  quarnel::Result<std::vector<std::uint32_t>, error::EncodeError> encode(
      std::string_view text) const;

  // encode() appending to `out`, and, when `word_codes` is given, the word
  // code (word_code.h) of every word with the feature of its tag to it: one
  // per code, in the same order.  On an error both keep what the words
  // before the failing one appended.
  quarnel::Status<error::EncodeError> encode_into(
      std::string_view text, std::vector<std::uint32_t>& out,
      std::vector<std::uint32_t>* word_codes = nullptr) const;

  // As encode(), and appends to `words` the word code of every word, as
  // encode_into() does.  On an error `words` is left as it was.
  quarnel::Result<std::vector<std::uint32_t>, error::EncodeError> encode_with_words(
      std::string_view text, std::vector<std::uint32_t>& words) const;

  // As encode(), over pairs already segmented.
  quarnel::Result<std::vector<std::uint32_t>, error::EncodeError> encode_tagged(
      std::span<const TaggedWord> words) const;
  quarnel::Status<error::EncodeError> encode_tagged_into(
      std::span<const TaggedWord> words, std::vector<std::uint32_t>& out,
      std::vector<std::uint32_t>* word_codes = nullptr) const;

  // Each word of `text` with its own tag and the code of that tag, without
  // the cache.  Views into `text`: see TaggedCode.
  quarnel::Result<std::vector<TaggedCode>, error::EncodeError> encode_detail(
      std::string_view text) const;

  // encode_detail() a part of the text at a time, so that a huge text's
  // words need not all be held at once: calls `take` with the words of each
  // consecutive part, in order, until it returns false.  The span is valid
  // during the call.
  quarnel::Status<error::EncodeError> encode_detail_parts(
      std::string_view text, const std::function<bool(std::span<const TaggedCode>)>& take) const;

  // Appends the (word, tag) pairs of `text` to `out`: the segmentation that
  // encode() and encode_detail() use.
  void segment(std::string_view text, std::vector<TaggedWord>& out) const;

  // 32-bit codes (raw) of every segmented word of `text`, from a fresh
  // standard Encoder32; never touches the cache.  Fails only with
  // Interrupted.
  quarnel::Result<std::vector<std::uint32_t>, error::EncodeError> encode_hsh32(
      std::string_view text) const;

  // The 32-bit code of `word` taken as one word, with the feature of `tag`.
  static std::uint32_t encode_word_hsh32(std::string_view word, std::string_view tag);

  // Number of distinct words in the cache.
  std::size_t cache_size() const;

  // Makes the calling thread's own state for encoding (its scratch space
  // and memos), which encoding would make at its first text: on a thread
  // started for encoding, see quarnel::claim_thread_locals().
  static void claim_thread_locals();

 private:
  // encode_tagged_into() for words the segmenter tagged, without centres:
  // no cache, no lock.  Cannot fail.
  void encode_pure(std::span<const TaggedWord> words, std::vector<std::uint32_t>& out,
                   std::vector<std::uint32_t>* word_codes) const;

  struct CodeCache;

  Encoder(EncoderConfig config, std::optional<cluster::ClusterCenters> centers);

  // REQUIRES: cache_->mu held.
  void store_locked(std::string_view word, hsh_code::HSHCode code, std::uint32_t word_key) const;

  // Segments `text` a part of at least kPartBytes at a time and calls
  // take(words of the part) until it returns false.  Between two parts asks
  // interrupt_requested(), and returns false when told to stop.
  static constexpr std::size_t kPartBytes = 1 << 16;
  template <typename F>
  bool for_each_part(std::string_view text, F&& take) const;
  // The same, with the words of each part in `words`.
  template <typename F>
  bool for_each_part(std::string_view text, std::vector<TaggedWord>& words, F&& take) const;
  // encode_into() keeps a vector of this many words across calls, at most.
  static constexpr std::size_t kKeptWords = 1 << 15;

  const quarnel_segment::Segmenter* segmenter_;
  std::optional<cluster::ClusterCenters> centers_;
  EncoderConfig config_;
  perfect_hash::SeedTable seed_table_;
  std::unique_ptr<CodeCache> cache_;
  // The codes of the dictionary's words, without centres (else nullptr, as
  // when there was no memory for it).
  entry_codes::EntryCodes* entry_codes_;
};

}  // namespace quarnel_hsh::encoder
