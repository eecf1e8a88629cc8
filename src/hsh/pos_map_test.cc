/*
 * Checks pos_to_feat against a second copy of the tag table, so a change to the mapping has to be
 * made in both places. The comparison runs both ways: listed tags must give their row's feature,
 * and generated tags of one to three characters must give 15 unless listed. Longer tags are not
 * generated, so hand-picked cases cover near misses of four bytes and tags of five.
 */
#include "hsh/pos_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quarnel_hsh::pos_map {
namespace {

// The whole table, written out by feature.  Every tag not listed gives 15.
const std::map<std::string, int>& listed_tags() {
  // Built once, on the first call, and kept on the heap without being freed, so the returned
  // reference stays valid and no destructor runs at exit.
  static const auto* table = [] {
    auto* t = new std::map<std::string, int>;
    const std::pair<int, std::vector<std::string>> rows[] = {
        {0, {"n", "nr", "ns", "nt", "nz", "nl", "ng", "nr1", "nr2", "nrj", "nrf", "nsf"}},
        {1, {"v", "vd", "vn", "vf", "vx", "vi", "vl", "vg"}},
        {2, {"a", "ad", "an", "ag", "al"}},
        {3, {"d", "df", "dg"}},
        {4, {"r", "rr", "rz", "ry", "rg", "rzt", "rzs", "rzv", "ryt", "rys", "ryv", "ryy"}},
        {5, {"p", "pba", "pbei"}},
        {6, {"c", "cc"}},
        {7, {"u", "y", "z", "ud", "ug", "uj", "ul", "uv", "uz"}},
        {8, {"m", "mq"}},
        {9, {"q", "qv", "qt"}},
        {10, {"t", "tg"}},
        {11, {"f", "s", "fg"}},
        {12,
         {"w", "wj", "ww", "wt", "wd", "wf", "wn", "wm", "ws", "wp", "wb", "wh", "wkz", "wky",
          "wyz", "wyy"}},
        {13, {"x", "xx", "xu", "xi", "nx", "wjb"}},
    };
    for (const auto& [feat, tags] : rows) {
      // Plain assignment: a tag entered in two rows would keep the later row's feature.
      for (const auto& tag : tags) (*t)[tag] = feat;
    }
    return t;
  }();
  return *table;
}

TEST(PosToFeat, NamedTags) {
  struct Case {
    std::string tag;
    int feat;
  } cases[] = {
      // clang-format off
      {"n", 0},    {"nr", 0},   {"nrt", 15},  {"nrfg", 15}, {"v", 1},    {"vn", 1},    {"vq", 15},
      {"a", 2},    {"d", 3},    {"r", 4},     {"p", 5},     {"pba", 5},  {"pbei", 5},  {"c", 6},
      {"u", 7},    {"uj", 7},   {"y", 7},     {"z", 7},     {"zg", 15},  {"m", 8},     {"mq", 8},
      {"q", 9},    {"t", 10},   {"f", 11},    {"s", 11},    {"w", 12},   {"wkz", 12},  {"x", 13},
      {"wjb", 13}, {"eng", 15}, {"i", 15},    {"l", 15},    {"b", 15},   {"e", 15},    {"g", 15},
      {"h", 15},   {"j", 15},   {"k", 15},    {"o", 15},
      // Case matters, length is checked before content.
      {"N", 15},   {"V", 15},   {"Nr", 15},   {"", 15},     {"nrfgx", 15}, {"pbeix", 15},
      {"pbe", 15}, {"PBEI", 15},
      {"我", 15},  // one Chinese character: three bytes
      {std::string("n\0", 2), 15}, {std::string("\0", 1), 15}, {"\xff", 15}, {"{", 15}, {"`", 15},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pos_to_feat(c.tag), c.feat) << "tag \"" << c.tag << "\"";
  }
}

TEST(PosToFeat, EveryListedTagAndNothingElse) {
  // This loop is what covers pbei, the one listed tag too long for the generator below.
  for (const auto& [tag, feat] : listed_tags()) {
    EXPECT_EQ(pos_to_feat(tag), feat) << "tag " << tag;
  }
  // Every short tag over letters and digits that the table does not list
  // falls to 15; no tag reaches 14.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCZ0129";
  std::string tag;
  // Captures `tag` by reference, so each call tests whatever the loops have built so far.
  auto check = [&] {
    const auto it = listed_tags().find(tag);
    const int want = it == listed_tags().end() ? 15 : it->second;
    EXPECT_EQ(pos_to_feat(tag), want) << "tag " << tag;
  };
  for (char a : alphabet) {
    tag.assign(1, a);
    check();
    for (char b : alphabet) {
      // Cuts back to the first character, since the inner loop leaves three behind. With 34
      // characters the loops check 34 + 1156 + 39304 = 40494 tags.
      tag.resize(1);
      tag += b;
      check();
      for (char c : alphabet) {
        tag.resize(2);
        tag += c;
        check();
      }
    }
  }
}

TEST(PosToFeat, FourByteTagsOtherThanPbeiFallThrough) {
  // nrfg, wkzz and nr12 extend the listed nrf, wkz and nr1, so matching on three bytes alone would
  // give 0, 12 and 0; the others differ from pbei in one byte.
  for (const char* tag : {"nrfg", "pbej", "qbei", "wkzz", "nr12", "pbe\xe4"}) {
    EXPECT_EQ(pos_to_feat(tag), 15) << tag;
  }
}

}  // namespace
}  // namespace quarnel_hsh::pos_map
