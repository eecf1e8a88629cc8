/*
 * Builds a bitmap from a posting list, ANDs it into runs of 64-id windows, and writes it to or
 * reads it back from a saved index. Bit positions count from first_, the id of the list's first
 * entry, so they need not line up with a caller's windows. save() and load() must keep the same
 * field order, and load() puts the inline words in place through fill_words().
 */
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
  // Ids 77 to 205 span 128, and (128 >> 6) + 1 gives 3 words, so set() below never has to grow the
  // vector.
  b.bits_.resize(static_cast<std::size_t>((list.last_doc_id() - b.first_) >> 6) + 1);
  for (const posting::PostingEntry& e : list.entries()) b.set(e.doc_id());
  return b;
}

void DocBitmap::and_into(std::uint64_t from, std::span<std::uint64_t> out) const {
  const std::size_t n = out.size();
  std::size_t i = 0;
  // The windows starting before the bitmap, then those within it, which
  // read the same two words apart, then those past its end.
  for (; i < n && from + 64 * std::uint64_t{i} < first_; ++i) out[i] &= bits_from(from + 64 * i);
  if (i == n) return;
  // Cannot wrap, as the window now starts at or after first_. With first_ 77 and from 0, i is 2,
  // bit is 51, k is 0 and shift is 51.
  const std::uint64_t bit = from + 64 * std::uint64_t{i} - first_;
  std::size_t k = static_cast<std::size_t>(bit >> 6);
  const unsigned shift = static_cast<unsigned>(bit & 63);
  const std::uint64_t* w = bits_.data();
  const std::size_t size = bits_.size();
  // Kept apart because shifting a 64-bit word left by 64 - 0 would be undefined.
  if (shift == 0) {
    for (; i < n && k < size; ++i, ++k) out[i] &= w[k];
  } else {
    for (; i < n && k + 1 < size; ++i, ++k) out[i] &= w[k] >> shift | w[k + 1] << (64 - shift);
    // The last word has no successor, so the window's upper bits become zero.
    if (i < n && k < size) out[i++] &= w[k] >> shift;
  }
  for (; i < n; ++i) out[i] = 0;
}

static_assert(std::endian::native == std::endian::little,
              "bitmaps are saved as their words in memory, least significant byte first");

void DocBitmap::save(std::string& out, std::size_t elsewhere) const {
  quarnel::coding::put_varint64(out, first_);
  quarnel::coding::put_varint64(out, fine_ ? 1 : 0);
  quarnel::coding::put_varint64(out, bits_.size());
  quarnel::coding::put_varint64(out, elsewhere);
  out.append(raw_words(elsewhere, bits_.size() - elsewhere));
  skip_entries::SkipEntries::save_entries(skips_, out);
}

std::optional<DocBitmap> DocBitmap::load(quarnel::coding::Reader& in, std::size_t* elsewhere) {
  DocBitmap b;
  b.first_ = in.varint();
  b.fine_ = in.varint_at_most(1) == 1;
  const std::uint64_t words = in.varint_at_most(UINT32_MAX);
  const std::uint64_t away = in.varint_at_most(elsewhere != nullptr ? words : 0);
  // Checked before the words are allocated; ok() comes first, so the subtraction uses only
  // accepted counts.
  if (!in.ok() || 8 * (words - away) > in.left()) return std::nullopt;
  // With the room set() would have left: the list grows again.
  b.bits_.reserve(static_cast<std::size_t>(words + words / 8));
  b.bits_.resize(static_cast<std::size_t>(words));
  if (!b.fill_words(static_cast<std::size_t>(away), in.bytes(8 * (words - away))))
    return std::nullopt;
  if (!skip_entries::SkipEntries::load_entries(in, b.skips_) || !in.ok()) return std::nullopt;
  if (elsewhere != nullptr) *elsewhere = static_cast<std::size_t>(away);
  return b;
}

bool DocBitmap::fill_words(std::size_t at, std::string_view raw) {
  // Testing `at` first keeps the subtraction below from wrapping.
  if (raw.size() % sizeof(std::uint64_t) != 0 || at > bits_.size() ||
      raw.size() / sizeof(std::uint64_t) > bits_.size() - at) {
    return false;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!raw.empty()) std::memcpy(bits_.data() + at, raw.data(), raw.size());
  return true;
}

}  // namespace quarnel_index::doc_bitmap
