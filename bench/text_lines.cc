/*
 * Reads a whole file into one string and cuts it into views at each newline.
 */
#include "text_lines.h"

#include <fstream>
#include <iterator>

namespace quarnel_bench {

std::optional<TextLines> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  TextLines t;
  t.all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const std::string_view all = t.all;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    t.lines.push_back(all.substr(at, end - at));
    // Steps past the newline: "a\n\nb\n" gives "a", "" and "b", with no empty line after the last.
    at = end + 1;
  }
  return t;
}

}  // namespace quarnel_bench
