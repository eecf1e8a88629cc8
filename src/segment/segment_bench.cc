// segment_bench: tagging throughput of the segmenter, for bench/bench_segment.py.
//
//   segment_bench [--repeat N] FILE...
//
// Prints, as one JSON object: the time of the first Segmenter::standard()
// (building the process-wide tables), the resident set size before it, after
// it and at the end, and for each FILE its bytes and the seconds of each of N
// passes that tag every line (split after "\n").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "segment/segmenter.h"

namespace {
// Resident set size in KiB, from /proc/self/status (0 if unavailable).
long rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--repeat" && i + 1 < argc)
      repeat = std::atoi(argv[++i]);
    else
      paths.emplace_back(a);
  }
  const long rss_start = rss_kb();
  const double t0 = now();
  const auto& seg = quarnel_segment::Segmenter::standard();
  const double construct = now() - t0;
  const long rss_constructed = rss_kb();

  std::printf(
      "{\"construct_s\": %.9f, \"rss_kb_start\": %ld, \"rss_kb_constructed\": %ld, \"files\": [",
      construct, rss_start, rss_constructed);
  std::vector<quarnel_segment::TaggedWord> words;
  size_t sink = 0;
  for (size_t f = 0; f < paths.size(); ++f) {
    std::ifstream in(paths[f], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < data.size();) {
      size_t nl = data.find('\n', pos);
      size_t end = nl == std::string::npos ? data.size() : nl + 1;
      lines.emplace_back(data.data() + pos, end - pos);
      pos = end;
    }
    std::printf("%s{\"path\": \"%s\", \"bytes\": %zu, \"seconds\": [", f ? ", " : "",
                paths[f].c_str(), data.size());
    for (int r = -1; r < repeat; ++r) {  // pass -1 warms up, untimed
      const double t = now();
      for (std::string_view line : lines) {
        words.clear();
        seg.tag(line, words);
        sink += words.size();
      }
      if (r >= 0) std::printf("%s%.9f", r ? ", " : "", now() - t);
    }
    std::printf("]}");
  }
  std::printf("], \"rss_kb_end\": %ld, \"words\": %zu}\n", rss_kb(), sink);
  return 0;
}
