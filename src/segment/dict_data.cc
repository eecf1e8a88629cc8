/*
 * Turns the blob linked into the binary into typed table pointers. The constructor copies out the
 * header, checks it against the compiled-in alphabet and field widths, and only then derives the
 * pointers; a failed check ends the process through corrupt(). Section contents are not examined.
 */
#include "segment/dict_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Defined in segment_data.S (the .incbin of the generated blob); hidden, so
// the references below are PC-relative and nothing is exported.
extern "C" {
__attribute__((visibility("hidden"))) extern const unsigned char quarnel_segment_blob[];
__attribute__((visibility("hidden"))) extern const unsigned char quarnel_segment_blob_end[];
}

namespace quarnel_segment {
namespace {

// Mirrors the header that gen_segment_data.py packs with HEADER_FORMAT
// "<8sIIIIIIIIIIIIdddQQQQQQQQ"; every field is naturally aligned.
struct BlobHeader {
  char magic[8];
  uint32_t version;
  uint32_t blob_size;
  uint32_t tag_count;
  uint32_t tag_x, tag_m, tag_eng;
  uint32_t node_count;
  uint32_t symbol_count;
  uint32_t han_count;
  uint32_t emit_rows;
  uint32_t entry_count;
  uint32_t score_count;
  double unknown_score;  // 0.0 - log(total)
  double min_float;
  double total;
  uint64_t off_tags, off_root, off_tables, off_scores;
  uint64_t off_start, off_trans, off_row_of, off_rows;
};
// 8 + 48 + 24 + 64 = 144 bytes: padding, or a field added here alone, stops the build.
static_assert(sizeof(BlobHeader) == 8 + 12 * 4 + 3 * 8 + 8 * 8);

[[noreturn]] void corrupt(const char* what) {
  std::fprintf(stderr, "quarnel_segment: the embedded dictionary blob is invalid (%s)\n", what);
  std::abort();
}

}  // namespace

DictData::DictData() {
  const unsigned char* base = quarnel_segment_blob;
  const size_t size = static_cast<size_t>(quarnel_segment_blob_end - quarnel_segment_blob);
  if (size < sizeof(BlobHeader)) corrupt("too short");
  BlobHeader h;
  std::memcpy(&h, base, sizeof h);
  if (std::memcmp(h.magic, "QSEGDAT5", 8) != 0 || h.version != 5) corrupt("magic or version");
  if (h.blob_size != size) corrupt("size");
  if (h.symbol_count != static_cast<uint32_t>(kSymbolCount) ||
      h.han_count != static_cast<uint32_t>(kHanCount))
    corrupt("alphabet");
  // kNoTag is 0xFF, so ids run to 254 at most: none equals the marker, and the narrowing to
  // uint8_t below loses nothing.
  if (h.tag_count > kNoTag || h.tag_x >= h.tag_count || h.tag_m >= h.tag_count ||
      h.tag_eng >= h.tag_count)
    corrupt("tags");
  // Table offsets are 21-bit, score indices 14-bit.
  if (h.entry_count == 0 || h.entry_count > (1u << 21) || h.node_count == 0 || h.score_count == 0 ||
      h.score_count > (1u << 14) || h.emit_rows == 0 || h.emit_rows > 0x10000)
    corrupt("counts");
  // Every section lies inside the blob, 8-aligned.
  auto section = [&](uint64_t off, uint64_t bytes) {
    // Subtracting after off > size is ruled out cannot wrap, as off + bytes could. With size 1000
    // and off 992, 8 bytes fit and 16 are refused.
    if (off % 8 != 0 || off > size || bytes > size - off) corrupt("section bounds");
    return base + off;
  };
  tags_ = reinterpret_cast<const char*>(section(h.off_tags, 8ull * h.tag_count));
  root_ = reinterpret_cast<const uint64_t*>(section(h.off_root, 8ull * kSymbolCount));
  tables_ = reinterpret_cast<const uint64_t*>(section(h.off_tables, 8ull * h.entry_count));
  scores_ = reinterpret_cast<const double*>(section(h.off_scores, 8ull * h.score_count));
  start_ = reinterpret_cast<const double*>(section(h.off_start, 8 * 4));
  trans_ = reinterpret_cast<const double*>(section(h.off_trans, 8 * 16));
  emit_row_of_ = reinterpret_cast<const uint16_t*>(section(h.off_row_of, 2ull * kHanCount));
  // A row is four doubles, one per state, hence 32 bytes. Rows are picked by a uint16_t from
  // emit_row_of_, hence the limit of 0x10000 rows above.
  emit_rows_ = reinterpret_cast<const double*>(section(h.off_rows, 32ull * h.emit_rows));

  blob_size_ = size;
  node_count_ = h.node_count;
  entry_count_ = h.entry_count;
  tag_x_ = static_cast<uint8_t>(h.tag_x);
  tag_m_ = static_cast<uint8_t>(h.tag_m);
  tag_eng_ = static_cast<uint8_t>(h.tag_eng);
  unknown_score_ = h.unknown_score;
}

const DictData& DictData::embedded() {
  // A function-local static is built on the first call, once even if several threads arrive
  // together.
  static const DictData data;
  return data;
}

}  // namespace quarnel_segment
