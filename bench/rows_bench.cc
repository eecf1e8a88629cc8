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
#include <string>
#include <string_view>
#include <vector>

#include "rows_alone.h"
#include "text_lines.h"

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
  const auto file = quarnel_bench::read_lines(args[0]);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", args[0].c_str());
    return 1;
  }
  const auto rows = quarnel_bench::encode_rows(file->lines);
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
      file->all.size(), file->lines.size(), list(with).c_str(), list(without).c_str());
  return 0;
}
