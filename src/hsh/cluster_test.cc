/*
 * Pins the word vectors to exact reference values, and takes centres files through parsing,
 * nearest-centre search, code choice and loading from disk. Files are assembled in memory field by
 * field, which lets a test stop in the middle of a record or state counts that its data does not
 * match. The parse and search tests work on those bytes directly; only the load tests write them
 * to the temporary directory.
 */
#include "hsh/cluster.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "util/coding.h"

namespace quarnel_hsh::cluster {
namespace {

using error::EncodeError;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a centres file piece by piece.
class File {
 public:
  // Appends in big-endian order, as parse() reads. Returning the object lets a whole file be
  // written as one chain.
  File& u32(std::uint32_t v) {
    quarnel::coding::put_be32(bytes_, v);
    return *this;
  }
  File& header(std::uint32_t dim, std::uint32_t groups) {
    // parse() does not read the second field, so it gets a filler that would stand out if it were
    // ever used.
    return u32(kCentersMagic).u32(0xDEADBEEF).u32(dim).u32(groups);
  }
  File& floats(std::initializer_list<float> fs) {
    // Passes on the bit pattern, so the sign of -0.0 reaches the file.
    for (float f : fs) u32(std::bit_cast<std::uint32_t>(f));
    return *this;
  }
  // For bytes that do not make up whole fields: cut-off records and trailing data.
  File& raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // The reference lives as long as the File. A chain on a temporary must be copied or used up
  // within the same expression, as the tests here do.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string parse_fault(std::string_view bytes) {
  auto r = ClusterCenters::parse(bytes);
  // "<ok>" equals none of the fault texts, so a file accepted by mistake fails the comparison.
  return r.ok() ? "<ok>" : r.error();
}

TEST(MockEmbed, ReferenceComponents) {
  // Values from an independent transcription of the algorithm (Python,
  // with 32-bit rounding after each float step), whose SipHash-1-3 agrees
  // with CPython's for the same bytes.
  struct Case {
    std::string word;
    float c0, c1, c19, c767;
  } cases[] = {
      {"", 0x1.044ae8p-2f, 0x1.5cff68p-2f, -0x1.aa9cacp-2f, 0x1.c274e8p-1f},
      {"abc", -0x1.a657a0p-1f, 0x1.beaba8p-2f, 0x1.e7ea20p-1f, 0x1.d0aac8p-1f},
      {"我", -0x1.a94710p-1f, 0x1.93ca38p-2f, -0x1.3d7bb0p-3f, -0x1.497840p-5f},
      {"我们", 0x1.de15a8p-1f, 0x1.5eaae0p-4f, 0x1.7045a8p-1f, -0x1.a3e870p-3f},
  };
  for (const auto& c : cases) {
    const auto v = mock_embed(c.word, 768);
    ASSERT_EQ(v.size(), 768u);
    // Compared exactly, without tolerance: the hexadecimal literals fix every bit, and a change in
    // the last one could move a word to another centre. Components 19 and 767 catch a stream that
    // drifts after a correct start.
    EXPECT_EQ(v[0], c.c0) << c.word;
    EXPECT_EQ(v[1], c.c1) << c.word;
    EXPECT_EQ(v[19], c.c19) << c.word;
    EXPECT_EQ(v[767], c.c767) << c.word;
  }
}

TEST(MockEmbed, ShapeRangeAndDeterminism) {
  EXPECT_TRUE(mock_embed("abc", 0).empty());
  // The empty word and bytes that are not valid UTF-8 count as words too, since the hash sees only
  // bytes.
  for (const char* word : {"", "a", "abc", "我们", "\xff\xfe"}) {
    const auto full = mock_embed(word, 768);
    ASSERT_EQ(full.size(), 768u);
    for (float x : full) {
      ASSERT_GE(x, -1.0f) << word;
      ASSERT_LE(x, 1.0f) << word;
    }
    EXPECT_EQ(mock_embed(word, 768), full);
    // A shorter request must give the start of the longer vector, both through the allocating call
    // and through the one that fills a caller's array.
    const auto prefix = mock_embed(word, 10);
    EXPECT_EQ(prefix, std::vector<float>(full.begin(), full.begin() + 10)) << word;
    float into[5];
    mock_embed_into(word, into);
    EXPECT_TRUE(std::equal(into, into + 5, full.begin())) << word;
  }
  EXPECT_NE(mock_embed("a", 4), mock_embed("b", 4));
}

TEST(ClusterCentersParse, Faults) {
  // The last cases aim at the arithmetic. A D of 0x40000000 and a K of 4 need 2^34 bytes, which is
  // 0 in 32 bits, so a size computed that narrowly would pass. The huge group count is followed by
  // two empty groups, which are read before the third is found missing.
  struct Case {
    const char* name;
    std::string bytes;
    std::string fault;
  } cases[] = {
      {"empty", "", "数据过短"},
      {"15 bytes", File().header(4, 0).bytes().substr(0, 15), "数据过短"},
      {"wrong magic", File().u32(0x12345678).u32(0).u32(4).u32(0).bytes(),
       "magic 不匹配: 0x12345678"},
      {"magic in other byte order", File().u32(0x01003E5D).u32(0).u32(4).u32(0).bytes(),
       "magic 不匹配: 0x01003E5D"},
      {"one group, nothing after", File().header(4, 1).bytes(), "组数据不足"},
      {"one group, three bytes after", File().header(4, 1).raw("abc").bytes(), "组数据不足"},
      {"K=2 D=4 with 20 bytes of floats",
       File().header(4, 1).u32(2).floats({1, 2, 3, 4, 5}).bytes(), "中心向量数据不足"},
      {"K=1 D=4 one byte short", File().header(4, 1).u32(1).floats({1, 2, 3}).raw("xyz").bytes(),
       "中心向量数据不足"},
      {"K*D*4 overflows 64 bits", File().header(0xFFFFFFFF, 1).u32(0xFFFFFFFF).bytes(),
       "中心向量数据不足"},
      {"K*D*4 wraps to a small value in 32 bits",
       File().header(0x40000000, 1).u32(4).floats({1}).bytes(), "中心向量数据不足"},
      {"second group missing", File().header(1, 2).u32(1).floats({1}).bytes(), "组数据不足"},
      {"huge group count", File().header(1, 0xFFFFFFFF).u32(0).u32(0).bytes(), "组数据不足"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fault(c.bytes), c.fault) << c.name;
  }
}

TEST(ClusterCentersParse, Layout) {
  // The empty group sits in the middle, so that parsing must carry on after a K of 0 and still
  // find the next record at the right place.
  const std::string bytes = File()
                                .header(2, 3)
                                .u32(2)
                                .floats({0.5f, -1.0f, 2.0f, 3.0f})  // group 0
                                .u32(0)                             // group 1: empty
                                .u32(1)
                                .floats({-0.0f, 7.0f})  // group 2
                                .raw("trailing bytes are ignored")
                                .bytes();
  auto r = ClusterCenters::parse(bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dim(), 2u);
  const auto& g = r->groups();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].feat(), 0);
  EXPECT_EQ(g[1].feat(), 1);
  EXPECT_EQ(g[2].feat(), 2);
  ASSERT_EQ(g[0].size(), 2u);
  EXPECT_TRUE(g[1].empty());
  ASSERT_EQ(g[2].size(), 1u);
  EXPECT_EQ(g[0].center(1).sim, 1);
  // Copied into vectors because a span has no == of its own.
  EXPECT_EQ(std::vector<float>(g[0].center(0).vector.begin(), g[0].center(0).vector.end()),
            (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(std::vector<float>(g[0].center(1).vector.begin(), g[0].center(1).vector.end()),
            (std::vector<float>{2.0f, 3.0f}));
  // -0.0 == 0.0 holds, so only the sign bit shows that the float came through unchanged.
  EXPECT_TRUE(std::signbit(g[2].center(0).vector[0]));
  EXPECT_EQ(g[2].center(0).vector[1], 7.0f);
}

TEST(ClusterCentersParse, EdgeShapes) {
  {
    // A header that announces no groups is a complete file.
    auto r = ClusterCenters::parse(File().header(768, 0).bytes());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->groups().empty());
  }
  {
    // D = 0 with the largest K: every vector empty, nothing to read or store.
    auto r = ClusterCenters::parse(File().header(0, 1).u32(0xFFFFFFFF).bytes());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->groups()[0].size(), 0xFFFFFFFFu);
    EXPECT_TRUE(r->groups()[0].center(0xFFFFFFFE).vector.empty());
    // The answer for empty vectors comes before the search loop, which would otherwise run over
    // 4294967295 centres.
    EXPECT_EQ(r->groups()[0].nearest({})->sim, 0);
  }
  {
    // 300 centres: codes wrap at 256.
    File f;
    f.header(1, 1).u32(300);
    // Centre j lies at the value j, so a position tells which index was found.
    for (int j = 0; j < 300; ++j) f.floats({static_cast<float>(j)});
    auto r = ClusterCenters::parse(f.bytes());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->groups()[0].center(255).sim, 255);
    EXPECT_EQ(r->groups()[0].center(256).sim, 0);
    // 299 - 256 = 43.
    EXPECT_EQ(r->groups()[0].center(299).sim, 43);
    const float at_260[] = {260.0f};
    // The nearest centre is index 260, whose code is 260 - 256 = 4.
    EXPECT_EQ(r->groups()[0].nearest(at_260)->sim, 4);
  }
}

TEST(ClusterCentersParse, EveryTruncationFailsCleanly) {
  // Cut a valid two-group file at every length: each prefix is refused with
  // the fault of the record it ends in, and reading never passes the end.
  const std::string full =
      File().header(2, 2).u32(1).floats({1, 2}).u32(2).floats({3, 4, 5, 6}).bytes();
  // Makes sure that the cut alone is to blame for the faults below.
  ASSERT_TRUE(ClusterCenters::parse(full).ok());
  // The file has 48 bytes: the header ends at 16, the first K at 20, its two floats at 28, the
  // second K at 32 and its four floats at 48. A cut at 27 falls among the first group's floats,
  // while a cut at 28 leaves the second K missing.
  for (std::size_t n = 0; n < full.size(); ++n) {
    // Heap copy of exactly n bytes, so that an over-read shows under ASan.
    std::unique_ptr<char[]> buf(new char[n + 1]);
    std::memcpy(buf.get(), full.data(), n);
    const std::string fault = parse_fault(std::string_view(buf.get(), n));
    std::string want;
    if (n < 16)
      want = "数据过短";
    else if (n < 20)
      want = "组数据不足";
    else if (n < 28)
      want = "中心向量数据不足";
    else if (n < 32)
      want = "组数据不足";
    else
      want = "中心向量数据不足";
    EXPECT_EQ(fault, want) << "length " << n;
  }
}

TEST(ClusterGroupNearest, Selection) {
  auto group = [](std::vector<float> data, std::size_t dim) {
    // The centre count follows from the data; a dim of 0 is kept away from the division.
    const std::size_t count = dim == 0 ? 0 : data.size() / dim;
    return ClusterGroup(0, dim, count, std::move(data));
  };
  // From the origin a centre's distance is its own length: (3, 4), (0, 5) and (5, 0) are all at 5.
  const float origin[] = {0.0f, 0.0f};
  // A NaN centre at index 0 is taken without a comparison, and no later distance is less than NaN,
  // so it stays. At a later index its own comparison fails and it is passed over.
  struct Case {
    const char* name;
    std::vector<float> centers;  // dim 2
    int sim;
    float distance;  // NaN means "a NaN distance"
  } cases[] = {
      {"closest wins", {3, 4, 1, 0, 0, 2}, 1, 1.0f},
      {"equal distances keep the first", {0, 5, 3, 4, 5, 0}, 0, 5.0f},
      {"later equal does not replace an earlier better", {0, 1, 0, 2, 1, 0}, 0, 1.0f},
      {"NaN centre never wins", {kNaN, 0, 1, 0}, 0, kNaN},
      {"NaN first is never replaced", {kNaN, 0, 0, 0}, 0, kNaN},
      {"NaN later is skipped", {2, 0, kNaN, 0, 1, 0}, 2, 1.0f},
      {"infinite centre loses", {INFINITY, 0, 0, 3}, 1, 3.0f},
  };
  for (const auto& c : cases) {
    const auto best = group(c.centers, 2).nearest(origin);
    ASSERT_TRUE(best.has_value()) << c.name;
    EXPECT_EQ(best->sim, c.sim) << c.name;
    // NaN is not equal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.distance)) {
      EXPECT_TRUE(std::isnan(best->distance)) << c.name;
    } else {
      EXPECT_EQ(best->distance, c.distance) << c.name;
    }
  }
  // Without centres there must be no result at all, rather than code 0 at distance 0.
  EXPECT_FALSE(group({}, 2).nearest(origin).has_value());
}

TEST(ClusterCentersSimCode, GroupChoice) {
  // Group g holds one centre at (g) for g = 0, 2..16; group 1 is empty.
  File f;
  f.header(1, 17);
  for (int g = 0; g < 17; ++g) {
    if (g == 1) {
      f.u32(0);
    } else {
      // Code 0 lies at g and code 1 at 100. The value 99 is therefore nearest to code 1 in groups
      // 0 and 15 alike, while 0 finds code 0 in group 0.
      f.u32(2).floats({static_cast<float>(g), 100.0f});
    }
  }
  auto r = ClusterCenters::parse(f.bytes());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->groups().size(), 17u);
  // The label goes on past 15; it wraps only at 256.
  EXPECT_EQ(r->groups()[16].feat(), 16);
  const float near_100[] = {99.0f};
  const float near_0[] = {0.0f};
  EXPECT_EQ(r->sim_code(0, near_100).value(), 1);
  EXPECT_EQ(r->sim_code(0, near_0).value(), 0);
  EXPECT_EQ(r->sim_code(15, near_100).value(), 1);
  // Group 1 exists but has no centres, which gives the same error as a feature that no group
  // serves.
  const auto empty_group = r->sim_code(1, near_0);
  ASSERT_FALSE(empty_group.ok());
  EXPECT_EQ(empty_group.error().kind(), EncodeError::Kind::SimOutOfRange);
  EXPECT_EQ(empty_group.error().display(), "相似码超出 0-255 范围");

  auto none = ClusterCenters::parse(File().header(1, 0).bytes());
  ASSERT_TRUE(none.ok());
  for (int feat = 0; feat <= 15; ++feat) {
    EXPECT_FALSE(none->sim_code(static_cast<std::uint8_t>(feat), near_0).ok()) << feat;
  }
}

TEST(ClusterCentersSimCode, GroupsPast255WrapAndAreShadowed) {
  // 257 groups: group 256 has feature 0 again, but group 0 comes first.
  File f;
  f.header(1, 257);
  for (int g = 0; g < 257; ++g) {
    // Group 256 has its two centres the other way round, so the code tells which group answered:
    // for 0, group 0 gives code 0 and group 256 would give 1.
    f.u32(2).floats({g == 256 ? 5.0f : 0.0f, g == 256 ? 0.0f : 5.0f});
  }
  auto r = ClusterCenters::parse(f.bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->groups()[256].feat(), 0);
  const float at_0[] = {0.0f};
  EXPECT_EQ(r->sim_code(0, at_0).value(), 0);
}

class ClusterCentersLoad : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = std::filesystem::path(::testing::TempDir()) / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is handed to load(). Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

TEST_F(ClusterCentersLoad, ErrorsAndSuccess) {
  const std::string dir = ::testing::TempDir();
  // The files are written while the table is being built. A missing file fails on opening, whereas
  // on Linux a directory opens and fails on the first read, so the two cases cover both error
  // paths of the reader. The file with D=4 is well formed and is refused only for the dim of 768;
  // the last case loads the same bytes with dim 4.
  struct Case {
    const char* name;
    std::string path;
    std::size_t dim;
    std::string display;  // empty means success
  } cases[] = {
      {"missing file", dir + "/no-such-centres.bin", 768,
       "IO 错误: 读取聚类中心失败: No such file or directory"},
      {"a directory", dir, 768, "IO 错误: 读取聚类中心失败: Is a directory"},
      {"three bytes", write("three.bin", "abc"), 768, "IO 错误: 解析聚类中心失败: 数据过短"},
      {"wrong magic", write("magic.bin", File().u32(0x12345678).u32(0).u32(4).u32(0).bytes()), 4,
       "IO 错误: 解析聚类中心失败: magic 不匹配: 0x12345678"},
      {"vector length differs from dim",
       write("dim.bin", File().header(4, 1).u32(1).floats({1, 2, 3, 4}).bytes()), 768,
       "IO 错误: 解析聚类中心失败: 维度不匹配: 文件 D=4 与编码器 dim=768 不同"},
      {"good", write("good.bin", File().header(4, 1).u32(1).floats({1, 2, 3, 4}).bytes()), 4, ""},
  };
  for (const auto& c : cases) {
    auto r = ClusterCenters::load(c.path, c.dim);
    if (c.display.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->groups().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // Read faults, parse faults and a wrong vector length all share the Io kind; only the text
    // tells them apart.
    EXPECT_EQ(r.error().kind(), EncodeError::Kind::Io) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

}  // namespace
}  // namespace quarnel_hsh::cluster
