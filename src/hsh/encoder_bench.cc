// Throughput of Encoder::encode on a repeated Chinese text, cold (fresh
// cache) and warm (every word cached), and of the 32-bit word encoder.
//   encoder_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hsh/encoder.h"
#include "hsh/hsh32.h"

namespace {

// Times the encoder's stages one after another on a single thread: each stage resets t0, runs its
// loop and scales the elapsed seconds to the unit it prints. The first construction must stay
// first, as it bears the cost of the process-wide segmenter. That encoder, built without centres,
// then serves the text stages.
const char kText[] =
    "深度学习模型在自然语言处理中的应用越来越广泛，研究人员提出了许多新的方法。"
    "我们今天去北京大学看看，顺便讨论一下 HSH 编码的设计与实现。"
    "The quick brown fox jumps over the lazy dog 2024 年 12 月。";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto t0 = std::chrono::steady_clock::now();
  auto enc = quarnel_hsh::encoder::Encoder::with_config({});
  if (!enc.ok()) return 1;
  std::printf("first encoder (segmenter build included): %.3f ms\n", seconds_since(t0) * 1e3);

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto e = quarnel_hsh::encoder::Encoder::with_config({});
    if (!e.ok()) return 1;
  }
  // A thousand encoders in s seconds is s * 1e6 / 1000 microseconds each, hence the factor 1e3:
  // 0.002 s prints as 2.000.
  std::printf("later encoders: %.3f us each\n", seconds_since(t0) * 1e3);

  std::size_t words = 0;
  t0 = std::chrono::steady_clock::now();
  // The result is read unchecked: without centres no word fails, and a text of one part never asks
  // for an interrupt.
  for (int i = 0; i < rounds; ++i) words += enc->encode(kText)->size();
  double s = seconds_since(t0);
  std::printf("encode, cached words: %.2f us per text, %.0f words/s\n", s / rounds * 1e6,
              static_cast<double>(words) / s);

  words = 0;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) words += enc->encode_detail(kText)->size();
  s = seconds_since(t0);
  std::printf("encode_detail: %.2f us per text, %.0f words/s\n", s / rounds * 1e6,
              static_cast<double>(words) / s);

  std::vector<quarnel_hsh::encoder::TaggedWord> tagged;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    // segment() appends, so the last round's words must go; clear() keeps the capacity for the
    // next round.
    tagged.clear();
    enc->segment(kText, tagged);
  }
  s = seconds_since(t0);
  std::printf("segmentation alone: %.2f us per text\n", s / rounds * 1e6);

  std::uint32_t sink = 0;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds * 10; ++i) {
    sink ^= quarnel_hsh::encoder::Encoder::encode_word_hsh32("自然语言", "n");
  }
  s = seconds_since(t0);
  // Printing a bit of sink uses the codes, so the loop cannot be dropped as dead.
  std::printf("encode_word_hsh32: %.3f us per word (%u)\n", s / (rounds * 10) * 1e6, sink & 1);
  return 0;
}
