// The cluster-centres parser over arbitrary bytes, as a centres file may be
// truncated, foreign or hostile.
//
// Properties: the parser refuses exactly the inputs that an independent walk
// of the layout finds short, with the first fault's text; on success every
// centre holds the floats at its place in the bytes, and nearest-centre
// look-ups stay inside the groups.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hsh/cluster.h"
#include "util/coding.h"

namespace {

using quarnel::coding::get_be32;
using quarnel_hsh::cluster::ClusterCenters;

// The fault the layout has, or "" when it parses.
std::string expected_fault(std::string_view b) {
  if (b.size() < 16) return "数据过短";
  if (get_be32(b, 0) != quarnel_hsh::cluster::kCentersMagic) return "magic";
  const std::uint64_t dim = get_be32(b, 8);
  const std::uint64_t groups = get_be32(b, 12);
  std::uint64_t p = 16;
  for (std::uint64_t g = 0; g < groups; ++g) {
    if (b.size() - p < 4) return "组数据不足";
    const std::uint64_t k = get_be32(b, p);
    p += 4;
    // dim * k fits in 64 bits: both are below 2^32.
    if (dim * k > (b.size() - p) / 4) return "中心向量数据不足";
    p += 4 * dim * k;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = ClusterCenters::parse(bytes);
  const std::string fault = expected_fault(bytes);

  if (!parsed.ok()) {
    FUZZ_CHECK(!fault.empty());
    if (fault == "magic") {
      FUZZ_CHECK(parsed.error().rfind("magic 不匹配: 0x", 0) == 0);
    } else {
      FUZZ_CHECK(parsed.error() == fault);
    }
    return 0;
  }
  FUZZ_CHECK(fault.empty());

  const ClusterCenters& centers = parsed.value();
  FUZZ_CHECK(centers.dim() == get_be32(bytes, 8));
  FUZZ_CHECK(centers.groups().size() == get_be32(bytes, 12));

  std::size_t p = 16;
  for (std::size_t g = 0; g < centers.groups().size(); ++g) {
    const auto& group = centers.groups()[g];
    FUZZ_CHECK(group.feat() == static_cast<std::uint8_t>(g));
    FUZZ_CHECK(group.dim() == centers.dim());
    FUZZ_CHECK(group.size() == get_be32(bytes, p));
    p += 4;
    // With dim 0 a group may announce billions of empty centres; only the
    // first few are looked at.
    const std::size_t shown = group.dim() == 0 && group.size() > 300 ? 300 : group.size();
    bool finite = true;
    for (std::size_t j = 0; j < shown; ++j) {
      const auto c = group.center(j);
      FUZZ_CHECK(c.sim == static_cast<std::uint8_t>(j));
      FUZZ_CHECK(c.vector.size() == group.dim());
      for (float f : c.vector) {
        FUZZ_CHECK(std::bit_cast<std::uint32_t>(f) == get_be32(data + p));
        finite = finite && std::isfinite(f);
        p += 4;
      }
    }
    if (group.empty()) {
      FUZZ_CHECK(!group.nearest(std::vector<float>(group.dim() > 4096 ? 0 : group.dim())));
      continue;
    }
    // A centre is at distance zero from itself, so the nearest one is too
    // (infinite or NaN components make the distance undefined).
    if (group.dim() == 0) continue;
    for (std::size_t j = 0; j < group.size(); j += 1 + group.size() / 8) {
      const auto best = group.nearest(group.center(j).vector);
      FUZZ_CHECK(best.has_value());
      if (finite) FUZZ_CHECK(best->distance == 0.0f);
    }
  }

  // The encoder's path: a word's vector against every feature.  A group
  // with centres bounds dim by the input size, so the vector stays small.
  if (centers.dim() != 0 && centers.dim() <= size) {
    const auto vec = quarnel_hsh::cluster::mock_embed("词", centers.dim());
    for (unsigned feat = 0; feat < 16; ++feat) {
      const auto sim = centers.sim_code(static_cast<std::uint8_t>(feat), vec);
      const bool served = feat < centers.groups().size() && !centers.groups()[feat].empty();
      FUZZ_CHECK(sim.ok() == served);
    }
  }
  return 0;
}
