#include "hsh/encoder.h"

#include <mutex>

#include "hsh/hsh32.h"
#include "hsh/pos_map.h"
#include "hsh/string_key.h"
#include "hsh/word_code.h"

namespace quarnel_hsh::encoder {

using error::EncodeError;
using hsh_code::HSHCode;

namespace {

// About as many words as a text of this size has (a Chinese word is some
// four to five bytes): enough room for most texts, so that segmenting rarely
// grows the vector, and not much more than the words will take.
std::size_t expected_words(std::string_view text) { return text.size() / 4 + 16; }

}  // namespace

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
      cache_(std::make_unique<CodeCache>()) {}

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
  return encode_cached(words, nullptr);
}

quarnel::Result<std::vector<std::uint32_t>, EncodeError> Encoder::encode_cached(
    std::span<const TaggedWord> words, std::vector<std::uint32_t>* word_keys) const {
  std::vector<std::uint32_t> raws;
  raws.reserve(words.size());
  // The lock covers runs of cache hits and each store; it is released
  // around every encode_word, so a miss never blocks other callers.
  std::unique_lock lock(cache_->mu);
  for (const TaggedWord& w : words) {
    if (auto it = cache_->codes.find(w.word); it != cache_->codes.end()) {
      raws.push_back(it->second.code.raw());
      if (word_keys != nullptr) word_keys->push_back(it->second.word_key);
      continue;
    }
    lock.unlock();
    auto code = encode_word(w.word, w.tag);
    if (!code.ok()) return quarnel::err(std::move(code).error());
    const std::uint32_t key = word_code::word_key(word_code::word_code(w.word, 0));
    lock.lock();
    store_locked(w.word, code.value(), key);
    raws.push_back(code->raw());
    if (word_keys != nullptr) word_keys->push_back(key);
  }
  return raws;
}

quarnel::Result<std::vector<std::uint32_t>, EncodeError> Encoder::encode(
    std::string_view text) const {
  std::vector<TaggedWord> words;
  words.reserve(expected_words(text));
  segment(text, words);
  return encode_tagged(words);
}

quarnel::Result<std::vector<std::uint32_t>, EncodeError> Encoder::encode_with_words(
    std::string_view text, std::vector<std::uint32_t>& words) const {
  std::vector<TaggedWord> tagged;
  tagged.reserve(expected_words(text));
  segment(text, tagged);
  // The word keys come from the cache with the codes; each word's feature
  // is its tag's here.
  const std::size_t first = words.size();
  words.reserve(first + tagged.size());
  auto codes = encode_cached(tagged, &words);
  if (!codes) {
    words.resize(first);
    return codes;
  }
  for (std::size_t i = 0; i < tagged.size(); ++i) {
    words[first + i] |= std::uint32_t{pos_map::pos_to_feat(tagged[i].tag)} << 28;
  }
  return codes;
}

quarnel::Result<std::vector<TaggedCode>, EncodeError> Encoder::encode_detail(
    std::string_view text) const {
  std::vector<TaggedWord> words;
  words.reserve(expected_words(text));
  segment(text, words);
  std::vector<TaggedCode> out;
  out.reserve(words.size());
  for (const TaggedWord& w : words) {
    auto code = encode_word(w.word, w.tag);
    if (!code.ok()) return quarnel::err(std::move(code).error());
    out.push_back({w.word, w.tag, code.value()});
  }
  return out;
}

std::vector<std::uint32_t> Encoder::encode_hsh32(std::string_view text) const {
  std::vector<TaggedWord> words;
  words.reserve(expected_words(text));
  segment(text, words);
  const hsh32::Encoder32 enc = hsh32::Encoder32::standard();
  std::vector<std::uint32_t> raws;
  raws.reserve(words.size());
  for (const TaggedWord& w : words) raws.push_back(enc.encode_word(w.word, pos_map::pos_to_feat(w.tag)));
  return raws;
}

std::uint32_t Encoder::encode_word_hsh32(std::string_view word, std::string_view tag) {
  return hsh32::Encoder32::standard().encode_word(word, pos_map::pos_to_feat(tag));
}

}  // namespace quarnel_hsh::encoder
