/*
 * Maps a tag to its feature by first switching on the tag's length. One- and two-letter tags are
 * read straight from arrays built at compile time, three-byte tags are searched for in a short
 * list, and one four-byte tag is compared directly. Whatever matches nothing ends at kOther. A tag
 * is matched whole, never by prefix: "nr" gives 0 but "nrt" gives 15.
 */
#include "hsh/pos_map.h"

namespace quarnel_hsh::pos_map {
namespace {

constexpr std::uint8_t kOther = 15;

// Indexed by letter - 'a'.
constexpr std::uint8_t kSingleLetter[26] = {
    2, 15, 6, 3, 15, 11, 15, 15, 15, 15, 15, 15, 8,  // a..m
    0, 15, 5, 9, 4,  11, 10, 7,  1,  12, 13, 7,  7,  // n..z
};

struct Entry {
  std::string_view tag;
  std::uint8_t feat;
};

// Each tag here must be exactly two lowercase letters, because TwoLetterTable computes an array
// index from them.
constexpr Entry kTwoByte[] = {
    {"nr", 0},  {"ns", 0},  {"nt", 0},  {"nz", 0},  {"nl", 0},  {"ng", 0},  {"vd", 1},  {"vn", 1},
    {"vf", 1},  {"vx", 1},  {"vi", 1},  {"vl", 1},  {"vg", 1},  {"ad", 2},  {"an", 2},  {"ag", 2},
    {"al", 2},  {"df", 3},  {"dg", 3},  {"rr", 4},  {"rz", 4},  {"ry", 4},  {"rg", 4},  {"cc", 6},
    {"ud", 7},  {"ug", 7},  {"uj", 7},  {"ul", 7},  {"uv", 7},  {"uz", 7},  {"mq", 8},  {"qv", 9},
    {"qt", 9},  {"tg", 10}, {"fg", 11}, {"wj", 12}, {"ww", 12}, {"wt", 12}, {"wd", 12}, {"wf", 12},
    {"wn", 12}, {"wm", 12}, {"ws", 12}, {"wp", 12}, {"wb", 12}, {"wh", 12}, {"xx", 13}, {"xu", 13},
    {"xi", 13}, {"nx", 13},
};

// "wjb" belongs to 13 although "wj" belongs to 12, so the class of a longer tag can't be derived
// from its first letters.
constexpr Entry kThreeByte[] = {
    {"nr1", 0}, {"nr2", 0},  {"nrj", 0},  {"nrf", 0},  {"nsf", 0},  {"rzt", 4},
    {"rzs", 4}, {"rzv", 4},  {"ryt", 4},  {"rys", 4},  {"ryv", 4},  {"ryy", 4},
    {"pba", 5}, {"wkz", 12}, {"wky", 12}, {"wyz", 12}, {"wyy", 12}, {"wjb", 13},
};

// kTwoByte as a table indexed by (first - 'a') * 26 + (second - 'a'): most
// tags are one or two letters, and every word's tag is looked up.
struct TwoLetterTable {
  std::uint8_t feat[26 * 26];
  constexpr TwoLetterTable() : feat{} {
    // Without this fill, unlisted pairs would keep the value 0, which is a real feature.
    for (auto& f : feat) f = kOther;
    // "nr" lands at 13 * 26 + 17 = 355. If a pair were listed twice, the later entry would win.
    for (const Entry& e : kTwoByte) feat[(e.tag[0] - 'a') * 26 + (e.tag[1] - 'a')] = e.feat;
  }
};
constexpr TwoLetterTable kTwoLetter;

inline bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Linear scan; the first equal entry wins.
template <std::size_t N>
std::uint8_t find(const Entry (&table)[N], std::string_view tag) {
  for (const Entry& e : table) {
    if (e.tag == tag) return e.feat;
  }
  return kOther;
}

}  // namespace

std::uint8_t pos_to_feat(std::string_view tag) {
  switch (tag.size()) {
    case 1: {
      const unsigned char c = static_cast<unsigned char>(tag[0]);
      // The range test comes first because it keeps the index within 0 to 25.
      return is_lower(c) ? kSingleLetter[c - 'a'] : kOther;
    }
    case 2: {
      const unsigned char a = static_cast<unsigned char>(tag[0]);
      const unsigned char b = static_cast<unsigned char>(tag[1]);
      // Both letters must pass: with only one checked, the sum could point at another pair's cell
      // or outside the table.
      return is_lower(a) && is_lower(b) ? kTwoLetter.feat[(a - 'a') * 26 + (b - 'a')] : kOther;
    }
    case 3:
      return find(kThreeByte, tag);
    case 4:
      return tag == "pbei" ? 5 : kOther;
    default:
      return kOther;
  }
}

}  // namespace quarnel_hsh::pos_map
