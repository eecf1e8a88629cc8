// rows_bench: the rows insert_batch writes for a file of texts, written
// alone (rows_alone.h), for bench/bench_ingest.py.
//
//   rows_bench [--repeat N] TEXTS DIR
//
// TEXTS holds one document per line; the database is made in DIR and
// removed afterwards.  Prints, as one JSON object, the bytes of TEXTS and
// the seconds of N runs (default 3) with the words rows and of N without,
// after one untimed run of each, in turns.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rows_alone.h"

int main(int argc, char** argv) {
  int repeat = 3;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: %s [--repeat N] TEXTS DIR\n", argv[0]);
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", args[0].c_str());
    return 1;
  }
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> texts;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    texts.push_back(std::string_view(all).substr(at, end - at));
    at = end + 1;
  }
  const auto rows = quarnel_bench::encode_rows(texts, true);
  if (!rows) {
    std::fprintf(stderr, "a text of %s does not encode\n", args[0].c_str());
    return 1;
  }
  const std::string path = (std::filesystem::path(args[1]) / "rows_bench.db").string();
  std::vector<double> with, without;
  for (int r = -1; r < repeat; ++r) {  // run -1 warms up, untimed
    for (const bool words : {r % 2 == 0, r % 2 != 0}) {
      const double ms = quarnel_bench::write_rows_alone(path, *rows, words);
      if (ms < 0) {
        std::fprintf(stderr, "writing the rows into %s failed\n", path.c_str());
        return 1;
      }
      if (r >= 0) (words ? with : without).push_back(ms / 1e3);
    }
  }
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
    return s;
  };
  std::printf(
      "{\"bytes\": %zu, \"documents\": %zu, \"with_words\": [%s], \"without_words\": [%s]}\n",
      all.size(), texts.size(), list(with).c_str(), list(without).c_str());
  return 0;
}
