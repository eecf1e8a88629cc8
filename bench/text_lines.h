// The documents of a benchmark's text file: one a line, without its "\n".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_bench {

struct TextLines {
  std::string all;                      // the file's bytes
  std::vector<std::string_view> lines;  // into `all`
};

// The lines of the file at `path`, or none when it cannot be read.  The
// views stay valid while the returned value lives (moving it keeps them).
std::optional<TextLines> read_lines(const std::string& path);

}  // namespace quarnel_bench
