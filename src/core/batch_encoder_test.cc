#include "core/batch_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hsh/cluster.h"
#include "hsh/hsh_code.h"
#include "hsh/word_code.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/helper_thread.h"
#include "util/temp_dir.h"

namespace quarnel_core {
namespace {

using quarnel_hsh::encoder::Encoder;
using quarnel_hsh::encoder::EncoderConfig;
using quarnel_hsh::error::EncodeError;

constexpr std::size_t kNone = BatchEncoder::kNone;

// Centres for dim 4 where feature 1 (verbs) has no centre, so a text with
// a verb fails to encode and texts without one succeed.
Encoder encoder_with_a_gap(const quarnel::TempDir& dir) {
  std::string b;
  auto u32 = [&](std::uint32_t v) { quarnel::coding::put_be32(b, v); };
  u32(0x5D3E0001);
  u32(0);
  u32(4);
  u32(16);
  for (int g = 0; g < 16; ++g) {
    u32(g == 1 ? 0 : 1);
    if (g != 1) {
      for (float x : quarnel_hsh::cluster::mock_embed("abc", 4))
        u32(std::bit_cast<std::uint32_t>(x));
    }
  }
  const std::string path = dir.file("centres.bin");
  std::ofstream(path, std::ios::binary) << b;
  EncoderConfig config;
  config.dim = 4;
  config.centers_path = path;
  auto enc = Encoder::with_config(config);
  EXPECT_TRUE(enc.ok());
  return std::move(enc).value();
}

TEST(BatchEncoderTest, GivesWhatEncodingOneByOneGives) {
  const quarnel::TempDir dir;
  const std::vector<std::string> words = {"abc", "新闻 天气", "2024 年", "hello world", "", "北京"};
  struct Case {
    std::size_t n;     // texts in the batch (from 4096 on, a second thread encodes)
    std::size_t fail;  // index of a text that fails to encode, or kNone
    std::size_t buffered;
    std::uint64_t documents;  // in the index before the batch
    bool no_threads = false;  // no thread can be started: all on the caller's
  };
  for (const Case& c : {Case{10, kNone, 0, 0}, Case{10, 4, 998, 5000}, Case{9000, kNone, 999, 999},
                        Case{9000, 7000, 5, 14000}, Case{9000, 0, 0, 0},
                        Case{9000, kNone, 40, 100000}, Case{9000, kNone, 7000, 200000},
                        Case{9000, 7000, 5, 14000, true}, Case{9000, kNone, 7000, 200000, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "n=" << c.n << " fail=" << c.fail << " no_threads=" << c.no_threads);
    std::optional<quarnel::testing::NoHelperThreads> no_threads;
    if (c.no_threads) no_threads.emplace();
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < c.n; ++i) {
      owned.push_back(i == c.fail ? "他是记者" : words[i % words.size()] + std::to_string(i % 7));
    }
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    const Encoder reference = encoder_with_a_gap(dir);
    const Encoder encoder = encoder_with_a_gap(dir);

    BatchEncoder batch(encoder, texts, c.buffered, c.documents);
    // Due once the store holds 1000 records, or one for every 16 documents
    // in the index, whichever is more.
    std::vector<bool> due;
    std::size_t buffered = c.buffered, last_flush = kNone;
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::uint64_t documents = c.documents + i + 1;
      due.push_back(++buffered >= std::max<std::uint64_t>(1000, (documents + 15) / 16));
      if (due.back()) {
        buffered = 0;
        last_flush = i;
      }
    }
    EXPECT_EQ(batch.last_flush(), last_flush);

    const std::size_t good = c.fail == kNone ? c.n : c.fail;
    for (std::size_t i = 0; i < good; ++i) {
      const EncodedText* t = batch.get(i);
      ASSERT_NE(t, nullptr) << i;
      auto codes = reference.encode(texts[i]);
      ASSERT_TRUE(codes.ok());
      ASSERT_EQ(std::vector<std::uint32_t>(t->codes.begin(), t->codes.end()), *codes) << i;
      ASSERT_EQ(t->bytes, quarnel_hsh::hsh_code::encode_seq(*codes)) << i;
      ASSERT_EQ(t->checksum, quarnel::crc32(t->bytes)) << i;
      std::string stored_words;
      quarnel_hsh::word_code::append_stored_words(reference.encode_hsh32(texts[i]).value(),
                                                  stored_words);
      ASSERT_EQ(t->words, stored_words) << i;
      ASSERT_EQ(t->flush, due[i]) << i;
      if (i % 1000 == 999) batch.release_before(i - 500);
    }
    EXPECT_EQ(batch.get(good), nullptr);
    EXPECT_EQ(batch.get(c.n), nullptr);
    if (c.fail == kNone) {
      EXPECT_FALSE(batch.error().has_value());
    } else {
      ASSERT_TRUE(batch.error().has_value());
      EXPECT_EQ(batch.error()->kind(), EncodeError::Kind::SimOutOfRange);
      EXPECT_EQ(batch.get(good + 1), nullptr);  // nothing after the failure is encoded
    }
  }
}

TEST(BatchEncoderTest, EncodersWithoutCentresShareTheBatchAndHandItOutInOrder) {
  // Blocks end at a count of texts or of bytes, so texts of very different
  // sizes (some larger than a block) make blocks of very different lengths,
  // which the threads finish out of order.
  const Encoder reference = Encoder::with_config({}).value();
  const Encoder encoder = Encoder::with_config({}).value();
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < 30000; ++i) {
    std::string t = "第" + std::to_string(i) + "篇：今天天气很好，我们去公园散步";
    if (i % 7001 == 3) {
      while (t.size() < 600000) t += "北京大学的研究生研究生命的起源。";
    }
    owned.push_back(std::move(t));
  }
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  BatchEncoder batch(encoder, texts, 17, 3000);
  std::size_t buffered = 17, last_flush = kNone;
  std::vector<bool> due;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    due.push_back(++buffered >= std::max<std::uint64_t>(1000, (3000 + i + 1 + 15) / 16));
    if (due.back()) {
      buffered = 0;
      last_flush = i;
    }
  }
  EXPECT_EQ(batch.last_flush(), last_flush);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const EncodedText* t = batch.get(i);
    ASSERT_NE(t, nullptr) << i;
    const std::vector<std::uint32_t> codes = reference.encode(texts[i]).value();
    ASSERT_EQ(std::vector<std::uint32_t>(t->codes.begin(), t->codes.end()), codes) << i;
    ASSERT_EQ(t->bytes, quarnel_hsh::hsh_code::encode_seq(codes)) << i;
    ASSERT_EQ(t->checksum, quarnel::crc32(t->bytes)) << i;
    std::string words;
    quarnel_hsh::word_code::append_stored_words(reference.encode_hsh32(texts[i]).value(), words);
    ASSERT_EQ(t->words, words) << i;
    ASSERT_EQ(t->flush, due[i]) << i;
    if (i % 3000 == 2999) batch.release_before(i - 1000);
  }
  EXPECT_EQ(batch.get(texts.size()), nullptr);
  EXPECT_FALSE(batch.error().has_value());
  EXPECT_FALSE(batch.out_of_memory());
}

TEST(BatchEncoderTest, StopsWhenDroppedEarly) {
  const Encoder encoder = Encoder::with_config({}).value();
  std::vector<std::string_view> texts(50000, "今天天气很好，我们去公园散步");
  BatchEncoder batch(encoder, texts, 0, 0);
  ASSERT_NE(batch.get(10), nullptr);
  // The destructor stops the thread without encoding the rest.
}

TEST(BatchEncoderTest, JobsRunInOrderBeforeReleasedTextsAreReused) {
  const Encoder encoder = Encoder::with_config({}).value();
  struct Case {
    std::size_t n;
    bool no_threads;
  };
  for (const auto [n, refused] : {Case{10, false}, Case{BatchEncoder::kBackgroundTexts + 10, false},
                                  Case{BatchEncoder::kBackgroundTexts + 10, true}}) {
    std::optional<quarnel::testing::NoHelperThreads> no_threads;
    if (refused) no_threads.emplace();
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < n; ++i)
      owned.push_back("第" + std::to_string(i) + "篇：今天天气很好");
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    struct Seen {
      std::vector<std::string_view> views;  // the words of texts handed to the job
      std::vector<std::string> copies;      // what the job read there
      std::thread::id thread;
    } seen;
    auto job = [](void* arg) {
      auto& s = *static_cast<Seen*>(arg);
      for (std::string_view v : s.views) s.copies.emplace_back(v);
      s.thread = std::this_thread::get_id();
    };
    std::vector<std::string> want;
    {
      BatchEncoder batch(encoder, texts, 0, 0);
      // Each job reads texts that are released right after the post, while
      // the encoder goes on taking blocks.
      const std::size_t step = n < 700 ? 3 : 700;  // 700 is past the end of i's block
      for (std::size_t i = 0; i + step < n; i += step) {
        seen.views.assign({batch.get(i)->words});
        want.emplace_back(batch.get(i)->words);
        batch.post(job, &seen);
        batch.release_before(i + step);
        batch.wait_job();
      }
      EXPECT_EQ(seen.copies, want) << n;
      EXPECT_EQ(seen.thread != std::this_thread::get_id(),
                n >= BatchEncoder::kBackgroundTexts && !refused)
          << n;
      // A job posted last runs before the batch encoder is gone.
      seen.views.assign({batch.get(n - 1)->words});
      want.emplace_back(batch.get(n - 1)->words);
      batch.post(job, &seen);
    }
    EXPECT_EQ(seen.copies, want) << n;
  }
}

}  // namespace
}  // namespace quarnel_core
