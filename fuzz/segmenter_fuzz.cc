// The segmenter and the encoder over arbitrary bytes: any Python text
// reaches them as UTF-8, and the segmenter promises to cope with invalid
// sequences too.
//
// Properties: the words are non-empty consecutive slices covering the whole
// input, each with a tag; the encoder gives one code per word on each of its
// paths, with the feature of that word's tag where no cache intervenes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hsh/encoder.h"
#include "hsh/hsh32.h"
#include "hsh/hsh_code.h"
#include "hsh/pos_map.h"
#include "segment/segmenter.h"

namespace {

using quarnel_hsh::encoder::Encoder;

const Encoder& shared_encoder() {
  static const Encoder encoder = std::move(Encoder::with_config({}).value());
  return encoder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<quarnel_segment::TaggedWord> words;
  quarnel_segment::Segmenter::standard().tag(text, words);
  const char* at = text.data();
  for (const auto& w : words) {
    FUZZ_CHECK(!w.word.empty());
    FUZZ_CHECK(!w.tag.empty());
    FUZZ_CHECK(w.word.data() == at);
    at += w.word.size();
  }
  FUZZ_CHECK(at == text.data() + text.size());
  FUZZ_CHECK(words.empty() == text.empty());

  const Encoder& encoder = shared_encoder();
  const auto codes = encoder.encode(text);
  FUZZ_CHECK(codes.ok());
  FUZZ_CHECK(codes->size() == words.size());
  for (std::uint32_t raw : codes.value()) FUZZ_CHECK(raw >> 20 == 0);

  const auto detail = encoder.encode_detail(text);
  FUZZ_CHECK(detail.ok());
  FUZZ_CHECK(detail->size() == words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& d = detail.value()[i];
    FUZZ_CHECK(d.word == words[i].word);
    FUZZ_CHECK(d.tag == words[i].tag);
    FUZZ_CHECK(d.code.feat() == quarnel_hsh::pos_map::pos_to_feat(d.tag));
  }

  const auto codes32 = encoder.encode_hsh32(text);
  FUZZ_CHECK(codes32.ok() && codes32->size() == words.size());
  return 0;
}
