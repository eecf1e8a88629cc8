// segment_dump: prints the words and tags of texts, for the conformance test.
//
//   segment_dump FILE         each line of FILE (split after "\n", the line
//                             ends kept) is one text
//   segment_dump --hex FILE   each line of FILE is the hex of one text
//
// Output: one line per text, its words as "HEX:TAG" separated by spaces
// (HEX = the word's bytes in lower-case hex); an empty text gives an empty line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "segment/segmenter.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unhex(std::string_view h, std::string& out) {
  out.clear();
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = hex_value(h[i]), b = hex_value(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool hex = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--hex")
      hex = true;
    else
      path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: segment_dump [--hex] FILE\n");
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "segment_dump: cannot read %s\n", path);
    return 2;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<std::string> texts;
  for (size_t pos = 0; pos < data.size();) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl + 1;
    std::string line = data.substr(pos, end - pos);
    if (hex) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::string text;
      if (!unhex(line, text)) {
        std::fprintf(stderr, "segment_dump: bad hex line\n");
        return 2;
      }
      line = text;
    }
    texts.push_back(std::move(line));
    pos = end;
  }

  const auto& seg = quarnel_segment::Segmenter::standard();
  std::vector<quarnel_segment::TaggedWord> words;
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (const std::string& text : texts) {
    words.clear();
    seg.tag(text, words);
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) out.push_back(' ');
      for (unsigned char c : words[i].word) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
      }
      out.push_back(':');
      out.append(words[i].tag);
    }
    out.push_back('\n');
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
