// Word vectors and cluster centres: the similarity code of a word is the
// label of the centre nearest to its vector, among the centres of its
// feature.
//
// Centres file, all integers unsigned 32-bit big-endian, floats IEEE-754
// 32-bit big-endian:
//
//   0   magic 0x5D3E0001
//   4   (not read)
//   8   D: floats per centre vector
//   12  G: number of groups
//   16  G group records back to back, each: K (centres in the group), then
//       K vectors of D floats
//
// Group g serves feature g % 256, centre j of a group has similarity code
// j % 256.  Bytes after the last group are ignored; there is no checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hsh/error.h"
#include "util/result.h"

namespace quarnel_hsh::cluster {

inline constexpr std::uint32_t kCentersMagic = 0x5D3E0001;

// The word's deterministic vector of `dim` floats in [-1, 1], computed from
// SipHash-1-3 (zero keys) of the word's bytes followed by 0xFF and an
// xorshift stream.  Identical in every process and on every build.  These
// are the system's word vectors: stored 32-bit codes and word keys are
// built from them, so they stay exactly this function.
std::vector<float> mock_embed(std::string_view word, std::size_t dim);

// Writes the first out.size() components of mock_embed(word, ·) to `out`;
// component i does not depend on the requested length.  Allocates nothing.
void mock_embed_into(std::string_view word, std::span<float> out);

// One centre, viewed inside its group's storage.
struct CenterEntry {
  std::span<const float> vector;
  std::uint8_t sim;
};

struct Nearest {
  std::uint8_t sim;
  float distance;
};

// The centres of one feature, stored as one flat block of count() * dim()
// floats.
class ClusterGroup {
 public:
  ClusterGroup(std::uint8_t feat, std::size_t dim, std::size_t count, std::vector<float> data)
      : feat_(feat), dim_(dim), count_(count), data_(std::move(data)) {}

  std::uint8_t feat() const { return feat_; }
  std::size_t dim() const { return dim_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // REQUIRES: j < size().
  CenterEntry center(std::size_t j) const {
    return {std::span<const float>(data_).subspan(j * dim_, dim_), static_cast<std::uint8_t>(j)};
  }

  // The centre at the least Euclidean distance from `vector` (32-bit floats,
  // squares summed in ascending index).  Ties and NaN distances keep the
  // earlier centre.  No result for a group without centres.
  // REQUIRES: vector.size() == dim().  (Checked in debug builds; otherwise
  // only the common prefix is compared, never beyond either end.)
  std::optional<Nearest> nearest(std::span<const float> vector) const;

 private:
  std::uint8_t feat_;
  std::size_t dim_;
  std::size_t count_;
  std::vector<float> data_;  // count_ * dim_ floats; empty when dim_ == 0
};

class ClusterCenters {
 public:
  // Parses the file layout.  On a fault returns its text: "数据过短",
  // "magic 不匹配: 0x{:08X}", "组数据不足" or "中心向量数据不足", the first
  // one met.  Never reads outside `bytes`; the memory it takes is bounded by
  // the size of `bytes`.
  static quarnel::Result<ClusterCenters, std::string> parse(std::string_view bytes);

  // Reads the whole file and parses it.  Errors are EncodeError::Io with
  // "读取聚类中心失败: {os text}" or "解析聚类中心失败: {fault}".  A file
  // whose vector length D differs from `dim` is refused with
  // "解析聚类中心失败: 维度不匹配: 文件 D={} 与编码器 dim={} 不同", so that
  // every vector compared later has the encoder's length.
  static quarnel::Result<ClusterCenters, error::EncodeError> load(const std::string& path,
                                                                  std::size_t dim);

  std::uint32_t dim() const { return dim_; }
  const std::vector<ClusterGroup>& groups() const { return groups_; }

  // The code of the nearest centre in the first group serving `feat`, or
  // SimOutOfRange when no group serves it or that group has no centres.
  // REQUIRES: vector.size() == dim().
  quarnel::Result<std::uint8_t, error::EncodeError> sim_code(std::uint8_t feat,
                                                             std::span<const float> vector) const;

 private:
  ClusterCenters(std::uint32_t dim, std::vector<ClusterGroup> groups)
      : dim_(dim), groups_(std::move(groups)) {}

  std::uint32_t dim_;
  std::vector<ClusterGroup> groups_;
};

}  // namespace quarnel_hsh::cluster
