#include "index/doc_bitmap.h"

#include <bit>
#include <cstring>

namespace quarnel_index::doc_bitmap {

DocBitmap DocBitmap::of(const posting::PostingList& list, bool fine) {
  DocBitmap b;
  b.fine_ = fine;
  if (fine) {
    for (const auto& point : list.entry_points(kFineInterval)) b.note(point);
  }
  b.first_ = list.entries().begin()->doc_id();
  b.bits_.resize(static_cast<std::size_t>((list.last_doc_id() - b.first_) >> 6) + 1);
  for (const posting::PostingEntry& e : list.entries()) b.set(e.doc_id());
  return b;
}

void DocBitmap::save(std::string& out) const {
  quarnel::coding::put_varint64(out, first_);
  quarnel::coding::put_varint64(out, fine_ ? 1 : 0);
  quarnel::coding::put_varint64(out, bits_.size());
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(bits_.data()), bits_.size() * sizeof(std::uint64_t));
  } else {
    for (std::uint64_t w : bits_) quarnel::coding::put_le64(out, w);
  }
  skip_entries::SkipEntries::save_entries(skips_, out);
}

std::optional<DocBitmap> DocBitmap::load(quarnel::coding::Reader& in) {
  DocBitmap b;
  b.first_ = in.varint();
  b.fine_ = in.varint_at_most(1) == 1;
  const std::uint64_t words = in.varint_at_most(in.left() / 8);
  const std::string_view raw = in.bytes(8 * words);
  b.bits_.resize(static_cast<std::size_t>(words));
  if constexpr (std::endian::native == std::endian::little) {
    if (!raw.empty()) std::memcpy(b.bits_.data(), raw.data(), raw.size());
  } else {
    quarnel::coding::Reader words_in(raw);
    for (std::uint64_t& w : b.bits_) w = words_in.le64();
  }
  if (!skip_entries::SkipEntries::load_entries(in, b.skips_) || !in.ok()) return std::nullopt;
  return b;
}

}  // namespace quarnel_index::doc_bitmap
