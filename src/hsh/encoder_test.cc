/*
 * Pins the codes and errors an encoder gives for single words, tagged words and whole texts. Most
 * tests turn on one rule: encode and encode_tagged go through a cache that belongs to the encoder
 * and is keyed by a word's text, so the first tag met fixes the code. encode_word and
 * encode_detail work from the tag at hand and leave that cache alone. The order of calls on one
 * encoder therefore matters, and comparisons start from a fresh one. The fixture near the end
 * writes small centres files to reach the results that depend on centres.
 */
#include "hsh/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "hsh/hsh32.h"
#include "util/coding.h"

namespace quarnel_hsh::encoder {
namespace {

using error::EncodeError;
using hsh_code::HSHCode;

Encoder make_encoder(EncoderConfig config = {}) {
  auto enc = Encoder::with_config(std::move(config));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(enc.ok()) << enc.error().display();
  return std::move(enc).value();
}

// The feature sits above the two low bytes, so 0x18686 gives 1.
std::uint8_t feat_of(std::uint32_t raw) { return HSHCode::from_raw(raw).feat(); }

TEST(EncoderWord, CodesWithoutCentres) {
  // raw is feat << 16 | sim << 8 | abs. With no centres loaded sim repeats abs, so "我们" gives
  // 0x48686 under r and 0x18686 under v: only the feature changes with the tag. The empty word
  // hashes to 0, which leaves just feature 13.
  struct Case {
    std::string word, tag;
    std::uint32_t raw;
  } cases[] = {
      {"abc", "eng", 0xFF2F2},  // feat 15, sim = abs = word_hash = 0xF2
      {"abc", "n", 0x0F2F2},   {"abc", "nrfg", 0xFF2F2}, {"", "x", 0xD0000},
      {" ", "x", 0xD2020},     {"我", "r", 0x43F3F},     {"我们", "r", 0x48686},
      {"我们", "v", 0x18686},
  };
  const Encoder enc = make_encoder();
  EXPECT_FALSE(enc.has_centers());
  for (const auto& c : cases) {
    auto code = enc.encode_word(c.word, c.tag);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->raw(), c.raw) << c.word << "/" << c.tag;
  }
  // Eight encode_word calls have run by now, and none of them may add an entry.
  EXPECT_EQ(enc.cache_size(), 0u);
}

TEST(EncoderCache, FirstTagFixesTheCode) {
  const Encoder enc = make_encoder();
  // "好" comes back with another tag inside the same call, so the cache has to work between words
  // of one call as well as between calls.
  const TaggedWord first[] = {{"好", "n"}, {"是", "v"}, {"好", "v"}};
  auto a = enc.encode_tagged(first);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ(feat_of((*a)[0]), 0);
  EXPECT_EQ(feat_of((*a)[1]), 1);
  EXPECT_EQ((*a)[2], (*a)[0]);  // same text, later tag ignored

  const TaggedWord later[] = {{"好", "a"}};
  auto b = enc.encode_tagged(later);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->at(0), (*a)[0]);                      // later call, still the first code
  EXPECT_EQ(enc.encode_word("好", "a")->feat(), 2);  // encode_word ignores the cache
  // Four words went through encode_tagged, but only two distinct texts, "好" and "是".
  EXPECT_EQ(enc.cache_size(), 2u);
}

TEST(EncoderCache, EncodersHaveSeparateCaches) {
  Encoder one = make_encoder();
  const Encoder two = make_encoder();
  const TaggedWord as_verb[] = {{"好", "v"}};
  const TaggedWord as_noun[] = {{"好", "n"}};
  // Each encoder first meets "好" under a different tag. The second pair of calls swaps the tags,
  // and each encoder must still answer with its own first one; a cache shared between them would
  // make the two agree.
  EXPECT_EQ(feat_of(one.encode_tagged(as_verb)->at(0)), 1);
  EXPECT_EQ(feat_of(two.encode_tagged(as_noun)->at(0)), 0);
  EXPECT_EQ(feat_of(one.encode_tagged(as_noun)->at(0)), 1);
  EXPECT_EQ(feat_of(two.encode_tagged(as_verb)->at(0)), 0);

  // And a moved encoder keeps its cache.
  Encoder moved = std::move(one);
  EXPECT_EQ(feat_of(moved.encode_tagged(as_noun)->at(0)), 1);
}

TEST(EncoderText, EmptyAndSingleSpace) {
  const Encoder enc = make_encoder();
  // An empty text has no words and so no codes, although encode_word accepts an empty word and
  // codes it.
  EXPECT_TRUE(enc.encode("")->empty());
  EXPECT_TRUE(enc.encode_detail("")->empty());
  EXPECT_TRUE(enc.encode_hsh32("")->empty());
  auto space = enc.encode(" ");
  ASSERT_TRUE(space.ok());
  ASSERT_EQ(space->size(), 1u);
  EXPECT_EQ(space->at(0), 0xD2020u);  // tag "x": feature 13
}

TEST(EncoderText, DetailCoversTheTextAndAgreesWithEncode) {
  // Mixed scripts, runs of blanks, repeated dots and bytes that are not valid UTF-8, the last text
  // ending in the middle of a three-byte character. The joined words must still give back every
  // byte.
  const std::string texts[] = {
      "我们今天去北京大学看看。",
      "Hello, 世界! 2024年 abc123 ...",
      "  空格\t和\n换行  ",
      "深度学习模型在自然语言处理中的应用越来越广泛",
      "\xff\xfe broken utf-8 \xe6\x88",
  };
  for (const auto& text : texts) {
    // A new encoder per text: codes cached from an earlier text could override the tags of this
    // one and break the first-occurrence check below.
    const Encoder enc = make_encoder();
    auto detail = enc.encode_detail(text);
    ASSERT_TRUE(detail.ok());
    EXPECT_EQ(enc.cache_size(), 0u) << "encode_detail must not fill the cache";
    std::string joined;
    for (const auto& w : *detail) {
      EXPECT_FALSE(w.word.empty());
      joined.append(w.word);
      auto alone = enc.encode_word(w.word, w.tag);
      EXPECT_EQ(alone->raw(), w.code.raw()) << w.word << "/" << w.tag;
    }
    EXPECT_EQ(joined, text);

    auto codes = enc.encode(text);
    ASSERT_TRUE(codes.ok());
    ASSERT_EQ(codes->size(), detail->size()) << text;
    // With a fresh cache, a word's code is that of its first occurrence.
    std::map<std::string_view, std::uint32_t> first;
    for (std::size_t i = 0; i < detail->size(); ++i) {
      // emplace leaves an existing key alone, so it->second stays the code of the first occurrence
      // even when a later one has another tag. The keys are views, and the words they refer to
      // outlive the map.
      const auto [it, fresh] = first.emplace((*detail)[i].word, (*detail)[i].code.raw());
      EXPECT_EQ((*codes)[i], it->second) << (*detail)[i].word;
    }

    const std::vector<std::uint32_t> raws32 = enc.encode_hsh32(text).value();
    ASSERT_EQ(raws32.size(), detail->size());
    for (std::size_t i = 0; i < raws32.size(); ++i) {
      // No first-occurrence rule here: each 32-bit code follows the tag of its own occurrence.
      EXPECT_EQ(raws32[i], Encoder::encode_word_hsh32((*detail)[i].word, (*detail)[i].tag));
    }

    // Codes through the cache and the word codes of the same cut.
    std::vector<std::uint32_t> words = {7};
    // The vector starts with a 7 to show that word codes are appended after what the caller
    // already holds, hence the size of one more and the comparison from begin() + 1.
    auto with_words = enc.encode_with_words(text, words);
    ASSERT_TRUE(with_words.ok());
    EXPECT_EQ(*with_words, *codes);
    ASSERT_EQ(words.size(), raws32.size() + 1);
    EXPECT_EQ(words.front(), 7u);
    EXPECT_TRUE(std::equal(raws32.begin(), raws32.end(), words.begin() + 1));
  }
}

TEST(EncoderText, DetailBeforeEncodeLeavesTheCacheToEncode) {
  const Encoder enc = make_encoder();
  const std::string text = "研究生命的起源";
  ASSERT_TRUE(enc.encode_detail(text).ok());
  ASSERT_EQ(enc.cache_size(), 0u);
  auto codes = enc.encode(text);
  ASSERT_TRUE(codes.ok());
  const Encoder fresh = make_encoder();
  // Had encode_detail left anything behind, the two encoders could differ here.
  EXPECT_EQ(fresh.encode(text).value(), codes.value());
}

TEST(EncoderText, AppendingTextAfterTextGrowsGeometrically) {
  // A batch appends the codes of hundreds of texts to one vector: making
  // room for exactly each text's codes would move the whole vector every
  // time, quadratic in the batch.
  const Encoder enc = make_encoder();
  const std::string text = "我们今天去北京大学看看。";
  for (const bool with_words : {false, true}) {
    std::vector<std::uint32_t> codes, words;
    std::size_t moves = 0;
    const std::uint32_t* at = nullptr;
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(enc.encode_into(text, codes, with_words ? &words : nullptr).ok());
      // A changed data pointer means the vector was reallocated; the first allocation counts too,
      // as at starts out null.
      if (codes.data() != at) ++moves, at = codes.data();
    }
    EXPECT_EQ(codes.size(), 2000 * enc.encode(text).value().size());
    EXPECT_EQ(words.size(), with_words ? codes.size() : 0u);
    // Doubling from one text's codes to 2000 times as many takes about 11 steps, since 2^11 =
    // 2048, so 20 leaves room for other growth factors near two. Exact reservations could move the
    // vector on nearly every append.
    EXPECT_LE(moves, 20u) << "with_words " << with_words;
  }
}

TEST(EncoderText, SharedAcrossThreads) {
  const Encoder enc = make_encoder();
  const std::string texts[] = {"我们今天去北京大学看看。", "自然语言处理", "abc 123 好好学习"};
  std::vector<std::vector<std::uint32_t>> want;
  {
    const Encoder reference = make_encoder();
    for (const auto& t : texts) want.push_back(reference.encode(t).value());
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        // Every thread takes the texts in the reference's order. By the time one reaches a later
        // text, it has itself put the earlier texts' words through the cache, so first tags match
        // those of the reference however the threads interleave.
        for (std::size_t i = 0; i < std::size(texts); ++i) {
          if (enc.encode(texts[i]).value() != want[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(EncoderHsh32, WordIsTakenWhole) {
  struct Case {
    std::string word, tag;
    std::uint32_t raw;
  } cases[] = {
      {"abc", "eng", 0xF4AD8DF2},
      {"abc", "n", 0x04AD8DF2},
      {"abc", "", 0xF4AD8DF2},
      {"我们", "r", 0x4F537186},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoder::encode_word_hsh32(c.word, c.tag), c.raw) << c.word << "/" << c.tag;
  }
}

// Centres files for dim 4.
class EncoderCentres : public ::testing::Test {
 protected:
  static std::string write(const std::string& name, const std::string& bytes) {
    const auto path = std::filesystem::path(::testing::TempDir()) / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller opens the path. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Groups 0..15; group 1 is empty, every other group has a far centre and
  // then mock_embed("abc", 4), so "abc" lands on code 1.
  static std::string centres(std::uint32_t dim = 4) {
    // Four big-endian words come first, then for each group a centre count followed by count * dim
    // floats. For dim 4 that is 16 + 4 + 15 * 36 = 560 bytes, the lone 4 being the empty group.
    std::string b;
    auto u32 = [&](std::uint32_t v) { quarnel::coding::put_be32(b, v); };
    auto f32 = [&](float f) { u32(std::bit_cast<std::uint32_t>(f)); };
    u32(0x5D3E0001);
    u32(0);
    u32(dim);
    u32(16);
    const auto abc = cluster::mock_embed("abc", dim);
    for (int g = 0; g < 16; ++g) {
      if (g == 1) {
        u32(0);
        continue;
      }
      u32(2);
      for (std::uint32_t i = 0; i < dim; ++i) f32(10.0f);
      for (float x : abc) f32(x);
    }
    return b;
  }
};

TEST_F(EncoderCentres, NearestCentreGivesSim) {
  EncoderConfig config;
  // Must equal the dim stored in the file; a mismatch fails construction, as the next test shows.
  config.dim = 4;
  config.centers_path = write("enc-centres.bin", centres());
  const Encoder enc = make_encoder(config);
  ASSERT_TRUE(enc.has_centers());

  auto abc = enc.encode_word("abc", "eng");
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(abc->raw(), 0xF01F2u);  // sim from the centre, abs still the word hash

  // Tag v is feature 1, whose group has no centres, so there is no index to use as sim.
  auto verb = enc.encode_word("abc", "v");
  ASSERT_FALSE(verb.ok());
  EXPECT_EQ(verb.error().kind(), EncodeError::Kind::SimOutOfRange);
  EXPECT_EQ(verb.error().display(), "相似码超出 0-255 范围");

  // The failing word ends the call; what was cached before it stays.
  const TaggedWord words[] = {{"abc", "eng"}, {"是", "v"}, {"x", "n"}};
  // "abc" is coded and cached, "是" hits the empty group, and "x" is never reached, which leaves
  // one entry.
  auto codes = enc.encode_tagged(words);
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().kind(), EncodeError::Kind::SimOutOfRange);
  EXPECT_EQ(enc.cache_size(), 1u);
}

TEST_F(EncoderCentres, ConstructionFailures) {
  // Display texts are compared whole, so the missing-file case also relies on the system's own
  // wording for that error.
  struct Case {
    const char* name;
    std::string path;
    std::size_t dim;
    std::string display;
  } cases[] = {
      {"missing", ::testing::TempDir() + "/absent-centres.bin", 768,
       "IO 错误: 读取聚类中心失败: No such file or directory"},
      {"three bytes", write("enc-short.bin", "abc"), 768, "IO 错误: 解析聚类中心失败: 数据过短"},
      {"dim differs", write("enc-dim.bin", centres(4)), 768,
       "IO 错误: 解析聚类中心失败: 维度不匹配: 文件 D=4 与编码器 dim=768 不同"},
  };
  for (const auto& c : cases) {
    EncoderConfig config;
    config.dim = c.dim;
    config.centers_path = c.path;
    auto enc = Encoder::with_config(config);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error().kind(), EncodeError::Kind::Io) << c.name;
    EXPECT_EQ(enc.error().display(), c.display) << c.name;
  }
}

}  // namespace
}  // namespace quarnel_hsh::encoder
