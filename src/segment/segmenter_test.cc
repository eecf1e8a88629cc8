#include "segment/segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel_segment {
namespace {

std::vector<TaggedWord> tag(std::string_view text) {
  std::vector<TaggedWord> out;
  Segmenter::standard().tag(text, out);
  return out;
}

TEST(Segmenter, EmptyTextGivesNoWords) { EXPECT_TRUE(tag("").empty()); }

}  // namespace
}  // namespace quarnel_segment
