// What keeping the words of each document costs insert_batch: one batch of
// every text into a new memory, with the words and without them
// (MemoryConfig::keep_words), in alternating runs of one process, beside
// encoding the same texts alone, and writing the same rows alone with the
// words and without them (rows_alone.h): SQLite's part of the batch, which
// no work beside it can take away.
//
//   insert_bench TEXTS DIR [RUNS]
//
// TEXTS holds one document per line; each run writes a new database in DIR
// and removes it afterwards.  RUNS (default 5) runs of each kind, in the
// order with, without, without, with, ..., so that a drift of the machine
// falls on both, after one run of each that is not counted (it brings the
// dictionary's pages in).  The medians and their ratio are printed, and the
// fastest runs' (the least disturbed by other work on the machine); beside
// them the processor time of the calling thread, which writes and files
// while the encoding goes on beside it, and which a busy machine disturbs
// less; and, where the system counts them (/proc/self/io), the bytes the
// process handed to the file system in the batch: the rows, the journal's
// frames and their copies into the database at checkpoints.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "hsh/encoder.h"
#include "rows_alone.h"
#include "text_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

double thread_cpu_ms() {
  struct rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The bytes this process has handed to write() and its kin, or -1 where
// the system does not say.
double bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return static_cast<double>(value);
  }
  return -1;
}

// Milliseconds of one insert_batch of `texts` into a new memory at `path`,
// of the calling thread's processor time in it (into `cpu`) and the bytes
// written meanwhile (into `written`, negative when not known); negative
// when the memory cannot be opened or the batch fails.
double insert_once(const std::string& path, std::span<const std::string_view> texts, bool words,
                   double& cpu, double& written) {
  remove_database(path);
  quarnel_core::MemoryConfig config;
  config.path = path;
  config.keep_words = words;
  auto m = quarnel_core::Memory::open(config);
  if (!m) return -1;
  std::vector<std::uint64_t> ids;
  const double written0 = bytes_written();
  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  const bool ok = (*m)->insert_batch(texts, ids).ok();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  cpu = thread_cpu_ms() - cpu0;
  const double written1 = bytes_written();
  written = written0 < 0 || written1 < 0 ? -1 : written1 - written0;
  m->reset();
  remove_database(path);
  return ok && ids.size() == texts.size() ? ms : -1;
}

double encode_once(std::span<const std::string_view> texts) {
  // A new encoder, its cache empty as a new memory's is.
  auto enc = quarnel_hsh::encoder::Encoder::with_config({});
  if (!enc) return -1;
  std::vector<std::uint32_t> codes;
  const auto t0 = Clock::now();
  for (std::string_view t : texts) {
    codes.clear();
    if (!enc->encode_into(t, codes).ok()) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s TEXTS DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const auto file = quarnel_bench::read_lines(argv[1]);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<std::string_view>& texts = file->lines;
  const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string path = (std::filesystem::path(argv[2]) / "insert_bench.db").string();

  const auto rows = quarnel_bench::encode_rows(texts);
  if (!rows) {
    std::fprintf(stderr, "a text of %s does not encode\n", argv[1]);
    return 1;
  }
  const std::string rows_path = (std::filesystem::path(argv[2]) / "rows_alone.db").string();

  double cpu = 0, written = 0;
  for (const bool words : {true, false}) {
    if (insert_once(path, texts, words, cpu, written) < 0) {
      std::fprintf(stderr, "insert_batch into %s failed\n", path.c_str());
      return 1;
    }
  }
  std::vector<double> with, without, encode, with_cpu, without_cpu, with_mb, without_mb, rows_with,
      rows_without;
  for (int r = 0; r < runs; ++r) {
    for (const bool words : {r % 2 == 0, r % 2 != 0}) {
      const double ms = insert_once(path, texts, words, cpu, written);
      if (ms < 0) {
        std::fprintf(stderr, "insert_batch into %s failed\n", path.c_str());
        return 1;
      }
      (words ? with : without).push_back(ms);
      (words ? with_cpu : without_cpu).push_back(cpu);
      if (written >= 0) (words ? with_mb : without_mb).push_back(written / 1e6);
      std::printf("# run %d %s the words: %.1f ms, calling thread %.1f ms", r + 1,
                  words ? "with" : "without", ms, cpu);
      if (written >= 0) std::printf(", %.1f MB written", written / 1e6);
      std::printf("\n");
      std::fflush(stdout);
    }
    const double ms = encode_once(texts);
    if (ms < 0) {
      std::fprintf(stderr, "encoding failed\n");
      return 1;
    }
    encode.push_back(ms);
    for (const bool words : {r % 2 == 0, r % 2 != 0}) {
      const double rows_ms = quarnel_bench::write_rows_alone(rows_path, *rows, words);
      if (rows_ms < 0) {
        std::fprintf(stderr, "writing the rows into %s failed\n", rows_path.c_str());
        return 1;
      }
      (words ? rows_with : rows_without).push_back(rows_ms);
    }
  }
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("%-31s %10.1f ms %10.1f ms", name, median(v),
                *std::min_element(v.begin(), v.end()));
  };
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::printf("  %.2fx / %.2fx", median(a) / median(b),
                *std::min_element(a.begin(), a.end()) / *std::min_element(b.begin(), b.end()));
  };
  std::printf("%zu documents, %d runs of each\n", texts.size(), runs);
  std::printf("%-31s %13s %13s  %s\n", "", "median", "fastest", "ratio (median / fastest)");
  row("encoding alone", encode);
  std::printf("\n");
  row("insert_batch without the words", without);
  ratio(without, encode);
  std::printf(" encoding\n");
  row("insert_batch with the words", with);
  ratio(with, encode);
  std::printf(" encoding;");
  ratio(with, without);
  std::printf(" without the words\n");
  row("the rows alone, without", rows_without);
  ratio(without, rows_without);
  std::printf(" insert_batch / the rows\n");
  row("the rows alone, with", rows_with);
  ratio(with, rows_with);
  std::printf(" insert_batch / the rows;");
  ratio(rows_with, rows_without);
  std::printf(" without the words\n");
  row("calling thread, without", without_cpu);
  std::printf("\n");
  row("calling thread, with", with_cpu);
  ratio(with_cpu, without_cpu);
  std::printf(" without the words\n");
  if (!with_mb.empty() && !without_mb.empty()) {
    // The rows are the same in every run of a kind; the checkpoints fall
    // where the commits' timing puts them.
    std::printf("%-31s %10.1f MB\n", "written, without", median(without_mb));
    std::printf("%-31s %10.1f MB", "written, with", median(with_mb));
    std::printf("  %.2fx without the words\n", median(with_mb) / median(without_mb));
  }
  return 0;
}
