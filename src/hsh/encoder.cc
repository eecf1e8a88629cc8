#include "hsh/encoder.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "hsh/entry_codes.h"
#include "hsh/hsh32.h"
#include "hsh/pos_map.h"
#include "hsh/string_key.h"
#include "hsh/word_code.h"
#include "hsh/word_key_memo.h"
#include "util/interrupt.h"

namespace quarnel_hsh::encoder {

using error::EncodeError;
using hsh_code::HSHCode;

namespace {

// About as many words as a text of this size has (a Chinese word is some
// four to five bytes): enough room for most texts, so that segmenting rarely
// grows the vector, and not much more than the words will take.
std::size_t expected_words(std::string_view text) { return text.size() / 4 + 16; }

// Room for `more` values past the end. Callers append text after text to
// one vector, so the room grows by at least doubling: reserving exactly
// the sum each time would copy the whole vector for every text.
void reserve_more(std::vector<std::uint32_t>& v, std::size_t more) {
  const std::size_t want = v.size() + more;
  if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
}

// The words of one part go to a vector of the thread's own, kept from text
// to text: most texts are short, and a vector of their own would cost an
// allocation and a free each.  Nothing called while it is in use codes
// another text on this thread.
std::vector<TaggedWord>& words_of_part() {
  thread_local std::vector<TaggedWord> words;
  return words;
}

}  // namespace

void Encoder::claim_thread_locals() {
  (void)words_of_part();
  word_key_memo::claim_thread_memo();
  quarnel_segment::Segmenter::claim_thread_locals();
}

struct Encoder::CodeCache {
  // A word's code, and its word key (word_code.h), which depends on the
  // word's bytes alone.
  struct Entry {
    HSHCode code;
    std::uint32_t word_key;
  };
  std::mutex mu;
  StringMap<Entry> codes;  // guarded by mu
};

Encoder::Encoder(EncoderConfig config, std::optional<cluster::ClusterCenters> centers)
    : segmenter_(&quarnel_segment::Segmenter::standard()),
      centers_(std::move(centers)),
      config_(std::move(config)),
      cache_(std::make_unique<CodeCache>()),
      entry_codes_(centers_ ? nullptr : entry_codes::EntryCodes::standard()) {}

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

quarnel::Result<Encoder, EncodeError> Encoder::with_config(EncoderConfig config) {
  std::optional<cluster::ClusterCenters> centers;
  if (config.centers_path) {
    auto loaded = cluster::ClusterCenters::load(*config.centers_path, config.dim);
    if (!loaded.ok()) return quarnel::err(std::move(loaded).error());
    centers.emplace(std::move(loaded).value());
  }
  return Encoder(std::move(config), std::move(centers));
}

quarnel::Result<HSHCode, EncodeError> Encoder::encode_word(std::string_view word,
                                                           std::string_view tag) const {
  const std::uint8_t feat = pos_map::pos_to_feat(tag);
  const std::uint8_t hash = perfect_hash::word_hash(word);
  std::uint8_t sim;
  if (!centers_) {
    sim = hash;
  } else {
    const std::vector<float> v = cluster::mock_embed(word, config_.dim);
    auto code = centers_->sim_code(feat, v);
    if (!code.ok()) return quarnel::err(std::move(code).error());
    sim = code.value();
  }
  return HSHCode::pack(feat, sim, seed_table_.lookup(feat, sim, word, hash));
}

void Encoder::store_locked(std::string_view word, HSHCode code, std::uint32_t key) const {
  // A concurrent caller may have stored the word meanwhile; the later store
  // wins, as both computed the code from the same immutable parts.
  if (auto it = cache_->codes.find(word); it != cache_->codes.end()) {
    it->second = {code, key};
  } else {
    cache_->codes.emplace(std::string(word), CodeCache::Entry{code, key});
  }
}

std::size_t Encoder::cache_size() const {
  std::lock_guard lock(cache_->mu);
  return cache_->codes.size();
}

void Encoder::segment(std::string_view text, std::vector<TaggedWord>& out) const {
  segmenter_->tag(text, out);
}

quarnel::Result<std::vector<std::uint32_t>, EncodeError> Encoder::encode_tagged(
    std::span<const TaggedWord> words) const {
  std::vector<std::uint32_t> raws;
  raws.reserve(words.size());
  auto done = encode_tagged_into(words, raws);
  if (!done.ok()) return quarnel::err(std::move(done).error());
  return raws;
}

quarnel::Status<EncodeError> Encoder::encode_tagged_into(
    std::span<const TaggedWord> words, std::vector<std::uint32_t>& out,
    std::vector<std::uint32_t>* word_codes) const {
  // The lock covers runs of cache hits and each store; it is released
  // around every encode_word, so a miss never blocks other callers.
  std::unique_lock lock(cache_->mu);
  for (const TaggedWord& w : words) {
    std::uint32_t key;
    if (auto it = cache_->codes.find(w.word); it != cache_->codes.end()) {
      out.push_back(it->second.code.raw());
      key = it->second.word_key;
    } else {
      lock.unlock();
      auto code = encode_word(w.word, w.tag);
      if (!code.ok()) return quarnel::err(std::move(code).error());
      key = word_code::word_key(word_code::word_code(w.word, 0));
      lock.lock();
      store_locked(w.word, code.value(), key);
      out.push_back(code->raw());
    }
    // Each word's feature is its tag's here.
    if (word_codes != nullptr) {
      word_codes->push_back(key | std::uint32_t{pos_map::pos_to_feat(w.tag)} << 28);
    }
  }
  return quarnel::Unit{};
}

void Encoder::encode_pure(std::span<const TaggedWord> words, std::vector<std::uint32_t>& out,
                          std::vector<std::uint32_t>* word_codes) const {
  // Without centres a code is a function of the word and its tag, and the
  // segmenter gives a word the same tag wherever it cuts it: the code the
  // cache would fix at the word's first occurrence is the one computed here.
  reserve_more(out, words.size());
  if (word_codes != nullptr) reserve_more(*word_codes, words.size());
  // A dictionary word's code and key are those its entry keeps.
  entry_codes::EntryCodes* const kept = entry_codes_;
  for (const TaggedWord& w : words) {
    const bool has_entry = kept != nullptr && w.entry < kept->size();
    std::uint32_t raw, key = 0;
    if (const auto known = has_entry ? kept->find(w.entry) : std::nullopt) {
      raw = known->raw;
      key = known->key;
    } else {
      raw = encode_word(w.word, w.tag).value().raw();  // cannot fail without centres
      if (has_entry || word_codes != nullptr) key = word_key_memo::thread_key(w.word);
      if (has_entry) kept->keep(w.entry, {raw, key});
    }
    out.push_back(raw);
    if (word_codes != nullptr) {
      word_codes->push_back(key | std::uint32_t{HSHCode::from_raw(raw).feat()} << 28);
    }
  }
}

template <typename F>
bool Encoder::for_each_part(std::string_view text, F&& take) const {
  std::vector<TaggedWord> words;
  words.reserve(expected_words(text.substr(0, kPartBytes)));
  return for_each_part(text, words, take);
}

template <typename F>
bool Encoder::for_each_part(std::string_view text, std::vector<TaggedWord>& words, F&& take) const {
  // One part's words at a time: a huge text never has all its words
  // segmented at once.
  for (std::size_t pos = 0; pos < text.size();) {
    // A part takes a millisecond or two: the caller may stop a huge text
    // between two of them.
    if (pos > 0 && quarnel::interrupt_requested()) return false;
    words.clear();
    pos = segmenter_->tag_part(text, pos, kPartBytes, words);
    if (!take(std::span<const TaggedWord>(words))) return true;
  }
  return true;
}

quarnel::Status<EncodeError> Encoder::encode_into(std::string_view text,
                                                  std::vector<std::uint32_t>& out,
                                                  std::vector<std::uint32_t>* word_codes) const {
  // A text of many parts would grow `out` several times over, each time
  // holding the old and the new buffer at once.
  if (text.size() > kPartBytes) {
    reserve_more(out, expected_words(text));
    if (word_codes != nullptr) reserve_more(*word_codes, expected_words(text));
  }
  std::vector<TaggedWord>& part = words_of_part();
  struct Release {
    std::vector<TaggedWord>& part;
    ~Release() {
      part.clear();
      if (part.capacity() > kKeptWords) std::vector<TaggedWord>().swap(part);
    }
  } release{part};
  std::optional<EncodeError> failed;
  const bool whole = for_each_part(text, part, [&](std::span<const TaggedWord> words) {
    if (!centers_) {
      encode_pure(words, out, word_codes);
      return true;
    }
    auto done = encode_tagged_into(words, out, word_codes);
    if (!done.ok()) failed = std::move(done).error();
    return !failed;
  });
  if (!whole) return quarnel::err(EncodeError::of(EncodeError::Kind::Interrupted));
  if (failed) return quarnel::err(std::move(*failed));
  return quarnel::Unit{};
}

quarnel::Result<std::vector<std::uint32_t>, EncodeError> Encoder::encode_with_words(
    std::string_view text, std::vector<std::uint32_t>& words) const {
  std::vector<std::uint32_t> raws;
  raws.reserve(expected_words(text));
  const std::size_t first = words.size();
  auto done = encode_into(text, raws, &words);
  if (!done.ok()) {
    words.resize(first);
    return quarnel::err(std::move(done).error());
  }
  return raws;
}

quarnel::Result<std::vector<std::uint32_t>, EncodeError> Encoder::encode(
    std::string_view text) const {
  std::vector<std::uint32_t> raws;
  raws.reserve(expected_words(text));
  auto done = encode_into(text, raws);
  if (!done.ok()) return quarnel::err(std::move(done).error());
  return raws;
}

quarnel::Status<EncodeError> Encoder::encode_detail_parts(
    std::string_view text, const std::function<bool(std::span<const TaggedCode>)>& take) const {
  std::optional<EncodeError> failed;
  std::vector<TaggedCode> part;
  const bool whole = for_each_part(text, [&](std::span<const TaggedWord> words) {
    part.clear();
    for (const TaggedWord& w : words) {
      auto code = encode_word(w.word, w.tag);
      if (!code.ok()) {
        failed = std::move(code).error();
        return false;
      }
      part.push_back({w.word, w.tag, code.value()});
    }
    return take(std::span<const TaggedCode>(part));
  });
  if (!whole) return quarnel::err(EncodeError::of(EncodeError::Kind::Interrupted));
  if (failed) return quarnel::err(std::move(*failed));
  return quarnel::Unit{};
}

quarnel::Result<std::vector<TaggedCode>, EncodeError> Encoder::encode_detail(
    std::string_view text) const {
  std::vector<TaggedCode> out;
  out.reserve(expected_words(text));
  auto done = encode_detail_parts(text, [&](std::span<const TaggedCode> part) {
    out.insert(out.end(), part.begin(), part.end());
    return true;
  });
  if (!done.ok()) return quarnel::err(std::move(done).error());
  return out;
}

quarnel::Result<std::vector<std::uint32_t>, EncodeError> Encoder::encode_hsh32(
    std::string_view text) const {
  const hsh32::Encoder32 enc = hsh32::Encoder32::standard();
  std::vector<std::uint32_t> raws;
  raws.reserve(expected_words(text));
  const bool whole = for_each_part(text, [&](std::span<const TaggedWord> words) {
    for (const TaggedWord& w : words)
      raws.push_back(enc.encode_word(w.word, pos_map::pos_to_feat(w.tag)));
    return true;
  });
  if (!whole) return quarnel::err(EncodeError::of(EncodeError::Kind::Interrupted));
  return raws;
}

std::uint32_t Encoder::encode_word_hsh32(std::string_view word, std::string_view tag) {
  return hsh32::Encoder32::standard().encode_word(word, pos_map::pos_to_feat(tag));
}

}  // namespace quarnel_hsh::encoder
