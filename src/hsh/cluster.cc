/*
 * Computes repeatable word vectors, and reads cluster centres from a file to give a vector its
 * similarity code. load() reads the bytes, has parse() check and decode them into groups, and then
 * insists on the expected vector length. With the centres loaded, sim_code() picks a group by
 * feature and nearest() scans that group's centres. Bad files come back as error values, and
 * centres are handed out only once the checks have passed.
 */
#include "hsh/cluster.h"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "hsh/siphash.h"
#include "util/coding.h"

namespace quarnel_hsh::cluster {

void mock_embed_into(std::string_view word, std::span<float> out) {
  siphash::SipHasher13 hasher;
  hasher.write(word);
  hasher.write_byte(0xFF);
  std::uint64_t v = hasher.finish();
  for (float& component : out) {
    // Each step works on the value the step before left, and `v` carries over to the next
    // component, so the order of the shifts is part of the result.
    v ^= v >> 12;
    v ^= v << 25;
    v ^= v >> 27;
    // Keeps 23 bits, which a float holds exactly: 0 maps to -1 and 8388607 to 1.
    const auto m = static_cast<std::uint32_t>((v >> 32) & 0x7FFFFF);
    component = static_cast<float>(m) / 8388607.0f * 2.0f - 1.0f;
  }
}

std::vector<float> mock_embed(std::string_view word, std::size_t dim) {
  std::vector<float> v(dim);
  mock_embed_into(word, v);
  return v;
}

std::optional<Nearest> ClusterGroup::nearest(std::span<const float> vector) const {
  if (count_ == 0) return std::nullopt;
  assert(vector.size() == dim_);
  // Every distance is zero when vectors are empty: the first centre wins.
  if (dim_ == 0) return Nearest{0, 0.0f};
  const std::size_t n = std::min(dim_, vector.size());
  Nearest best{0, 0.0f};
  for (std::size_t j = 0; j < count_; ++j) {
    const float* c = data_.data() + j * dim_;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = c[i] - vector[i];
      sum += d * d;
    }
    // Centres are compared by rounded root, not by sum; two different sums can round to the same
    // root and count as a tie, which the earlier centre wins.
    const float distance = std::sqrt(sum);
    // `<` is false for a NaN on either side, so a NaN neither wins nor is
    // displaced.
    if (j == 0 || distance < best.distance) best = {static_cast<std::uint8_t>(j), distance};
  }
  return best;
}

quarnel::Result<ClusterCenters, std::string> ClusterCenters::parse(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n < 16) return quarnel::err(std::string("数据过短"));
  const std::uint32_t magic = quarnel::coding::get_be32(bytes, 0);
  if (magic != kCentersMagic) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "magic 不匹配: 0x%08X", unsigned{magic});
    return quarnel::err(std::string(buf));
  }
  const std::uint32_t dim = quarnel::coding::get_be32(bytes, 8);
  const std::uint32_t group_count = quarnel::coding::get_be32(bytes, 12);

  // No room is reserved from group_count, which may be far larger than the file: the loop stops
  // with a fault at the first group that is not there.
  std::vector<ClusterGroup> groups;
  std::size_t p = 16;
  for (std::uint32_t g = 0; g < group_count; ++g) {
    // `n - p` cannot wrap: p starts at 16 with n at least 16, and moves only past bytes already
    // checked to exist.
    if (n - p < 4) return quarnel::err(std::string("组数据不足"));
    const std::uint32_t k = quarnel::coding::get_be32(bytes, p);
    p += 4;
    // 4 * dim * k <= n - p, evaluated without forming the product.
    const std::size_t floats_left = (n - p) / 4;
    // With 20 bytes left and dim 4, 5 / 4 gives room for one centre, so k = 2 is refused. A dim of
    // 0 needs no floats and must not reach the division.
    if (dim != 0 && k > floats_left / dim) return quarnel::err(std::string("中心向量数据不足"));
    const std::size_t floats = std::size_t{dim} * k;
    std::vector<float> data(floats);
    const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data()) + p;
    for (std::size_t i = 0; i < floats; ++i) {
      data[i] = std::bit_cast<float>(quarnel::coding::get_be32(src + 4 * i));
    }
    p += 4 * floats;
    groups.emplace_back(static_cast<std::uint8_t>(g), dim, k, std::move(data));
  }
  return ClusterCenters(dim, std::move(groups));
}

namespace {

// Reads the whole file; on failure returns the system's text for errno.
quarnel::Result<std::string, std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return quarnel::err(std::generic_category().message(errno));
  std::string data;
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
  // fread() returns 0 both at the end and on an error, so ferror() tells them apart. errno is
  // saved before fclose(), which may change it.
  const int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno != 0) return quarnel::err(std::generic_category().message(read_errno));
  return data;
}

}  // namespace

quarnel::Result<ClusterCenters, error::EncodeError> ClusterCenters::load(const std::string& path,
                                                                         std::size_t dim) {
  auto data = read_file(path);
  if (!data.ok()) return quarnel::err(error::EncodeError::io("读取聚类中心失败: " + data.error()));
  auto centers = parse(data.value());
  if (!centers.ok()) {
    return quarnel::err(error::EncodeError::io("解析聚类中心失败: " + centers.error()));
  }
  // parse() accepts whatever vector length the file states, so it is held against the encoder's
  // here.
  if (centers->dim() != dim) {
    return quarnel::err(error::EncodeError::io(
        "解析聚类中心失败: 维度不匹配: 文件 D=" + std::to_string(centers->dim()) +
        " 与编码器 dim=" + std::to_string(dim) + " 不同"));
  }
  return std::move(centers).value();
}

// With 3 groups, features 0 to 2 can have a code and 3 is an error. `feat` has 8 bits, so groups
// at index 256 and above are never chosen.
quarnel::Result<std::uint8_t, error::EncodeError> ClusterCenters::sim_code(
    std::uint8_t feat, std::span<const float> vector) const {
  // Group g serves feature g % 256, so the first group serving `feat` is
  // the one at index `feat`.
  if (feat >= groups_.size()) return quarnel::err(error::EncodeError::sim_out_of_range());
  const auto best = groups_[feat].nearest(vector);
  if (!best) return quarnel::err(error::EncodeError::sim_out_of_range());
  return best->sim;
}

}  // namespace quarnel_hsh::cluster
