// Saving the exact-word index beside its rows, and restoring it from both.
//
// The image, every number a varint:
//   header:   len, occurrences, 1 if ids ascend, 1 if anything was filed,
//             the largest id filed
//   keys:     count, then per key ascending: key minus the key before (the
//             first counts from 0), doc_freq, last_doc, count_off, last_pos,
//             the key's bitmap (1 + its place, 0 for none)
//   skips:    count, then per list ascending by key: key, its entries
//   bitmaps:  count, then each in place order (DocBitmap::save)
// The lists' bodies are the rows of save_lists().
#include <algorithm>
#include <utility>

#include "index/word_index.h"
#include "util/coding.h"

namespace quarnel_index::word_index {

using quarnel::coding::put_varint64;
using quarnel::coding::Reader;

namespace {

constexpr std::uint32_t kKeyBits = 0x0FFFFFFF;

}  // namespace

void WordIndex::for_each_list(
    const std::function<void(std::uint32_t, const PostingList&)>& f) const {
  std::vector<std::pair<std::uint32_t, const Slot*>> order;
  order.reserve(len_);
  for (const Slot& s : slots_) {
    if (s.key != kEmpty) order.emplace_back(s.key, &s);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, slot] : order) f(key, slot->list);
}

void WordIndex::save_image(std::string& out, bool whole) const {
  // Room for it all at once: the bitmaps are most of it.
  std::size_t room = 16 + len_ * 16;
  for (const auto& [key, skips] : skips_) room += 8 + skips.entries().size() * 4;
  for (const doc_bitmap::DocBitmap& b : bitmaps_) room += 24 + b.words() * 8 + b.skips().size() * 4;
  out.reserve(out.size() + room);
  put_varint64(out, len_);
  put_varint64(out, occurrences_);
  put_varint64(out, ids_ascending_ ? 1 : 0);
  put_varint64(out, filed_any_ ? 1 : 0);
  put_varint64(out, max_doc_id_);

  put_varint64(out, len_);
  std::uint32_t before = 0;
  for_each_list([&](std::uint32_t key, const PostingList& list) {
    const PostingList::Tail t = list.tail();
    put_varint64(out, key - before);
    put_varint64(out, t.doc_freq);
    put_varint64(out, t.last_doc);
    put_varint64(out, t.count_off);
    put_varint64(out, t.last_pos);
    put_varint64(out, slots_[find_slot(key)].bitmap);
    before = key;
  });

  std::vector<std::uint32_t> keys;
  keys.reserve(skips_.size());
  for (const auto& [key, skips] : skips_) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  put_varint64(out, keys.size());
  for (std::uint32_t key : keys) {
    put_varint64(out, key);
    skips_.at(key).save(out);
  }

  put_varint64(out, bitmaps_.size());
  for (std::size_t i = 0; i < bitmaps_.size(); ++i) {
    bitmaps_[i].save(out, whole ? 0 : bitmap_marks_[i].words);
  }
}

bool WordIndex::begin_restore(std::string_view image) {
  if (len_ != 0 || filed_any_) return false;
  Reader in(image);
  const std::uint64_t len = in.varint();
  occurrences_ = in.varint();
  ids_ascending_ = in.varint_at_most(1) == 1;
  filed_any_ = in.varint_at_most(1) == 1;
  max_doc_id_ = in.varint();

  // Each key takes at least six bytes.
  const std::uint64_t n = in.varint_at_most(in.left() / 6);
  if (n != len) return false;
  restoring_.clear();
  restoring_.reserve(static_cast<std::size_t>(n));
  std::uint64_t key = 0;
  for (std::uint64_t i = 0; i < n && in.ok(); ++i) {
    key += in.varint();
    if (key > kKeyBits || (i > 0 && key == restoring_.back().key)) in.fail();
    Pending p;
    p.key = static_cast<std::uint32_t>(key);
    p.tail.doc_freq = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    p.tail.last_doc = in.varint();
    p.tail.count_off = in.varint();
    p.tail.last_pos = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    p.bitmap = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    restoring_.push_back(p);
  }

  const std::uint64_t lists = in.varint_at_most(in.left() / 2);
  for (std::uint64_t i = 0; i < lists && in.ok(); ++i) {
    const std::uint64_t k = in.varint_at_most(kKeyBits);
    if (!skips_[static_cast<std::uint32_t>(k)].load(in)) return false;
  }
  const std::uint64_t bitmaps = in.varint_at_most(in.left() / 4);
  for (std::uint64_t i = 0; i < bitmaps && in.ok(); ++i) {
    std::size_t elsewhere = 0;
    auto b = doc_bitmap::DocBitmap::load(in, &elsewhere);
    if (!b) return false;
    bitmaps_.push_back(std::move(*b));
    // The rows to come: their words, not yet their number.
    bitmap_marks_.push_back({static_cast<std::uint32_t>(elsewhere), 0});
  }
  restoring_bitmap_ = 0;
  restoring_words_ = 0;
  for (const Pending& p : restoring_) {
    if (p.bitmap > bitmaps_.size()) return false;
  }
  // The table as filing would have grown it for this many keys.
  std::size_t size = 1024;
  while (4 * n > 3 * size) size *= 2;
  if (n > 0) slots_.assign(size, Slot());
  restored_ = 0;
  return in.at_end();
}

bool WordIndex::restore_row(std::uint64_t key, std::string_view bytes) {
  const std::uint64_t word = key >> 8;
  const std::uint32_t part = static_cast<std::uint32_t>(key & 0xFF);
  if (restoring_parts_ > 0 && word != restoring_[restored_].key && !end_list()) return false;
  if (restored_ >= restoring_.size() || word != restoring_[restored_].key ||
      part != restoring_parts_ || bytes.empty()) {
    return false;
  }
  restoring_body_.append(bytes);
  ++restoring_parts_;
  return true;
}

bool WordIndex::end_list() {
  const Pending& p = restoring_[restored_];
  const std::string_view body = restoring_body_;
  // A heap list appends at its tracked offset: it must lie in the body.
  if (body.empty() || body.size() > UINT32_MAX ||
      (body.size() > PostingList::kInlineBytes && p.tail.count_off >= body.size())) {
    return false;
  }
  Slot& s = slots_[find_slot(p.key)];
  s.key = p.key;
  s.bitmap = p.bitmap;
  s.list = PostingList::restored(body, p.tail);
  s.saved = static_cast<std::uint32_t>(body.size());
  s.parts = restoring_parts_;
  most_parts_ = std::max(most_parts_, restoring_parts_);
  ++len_;
  ++restored_;
  restoring_body_.clear();
  restoring_parts_ = 0;
  return true;
}

bool WordIndex::restore_bitmap_row(std::uint64_t key, std::string_view bytes) {
  const std::uint64_t place = key >> 8;
  const std::uint32_t part = static_cast<std::uint32_t>(key & 0xFF);
  // The bitmaps before this row's are complete.
  while (restoring_bitmap_ + 1 < place) {
    if (restoring_words_ != bitmap_marks_[restoring_bitmap_].words) return false;
    ++restoring_bitmap_;
    restoring_words_ = 0;
  }
  if (place == 0 || place > bitmaps_.size() || restoring_bitmap_ + 1 != place) return false;
  BitmapMark& mark = bitmap_marks_[restoring_bitmap_];
  if (part != mark.parts || bytes.empty() || bytes.size() % 8 != 0 ||
      restoring_words_ + bytes.size() / 8 > mark.words ||
      !bitmaps_[restoring_bitmap_].fill_words(restoring_words_, bytes)) {
    return false;
  }
  restoring_words_ += static_cast<std::uint32_t>(bytes.size() / 8);
  ++mark.parts;
  return true;
}

bool WordIndex::save_bitmaps(bool whole, const std::function<bool(const Row&)>& f) {
  if (whole) dropped_at_save_ = bitmaps_dropped_;
  for (std::size_t i = 0; i < bitmaps_.size(); ++i) {
    BitmapMark& mark = bitmap_marks_[i];
    if (whole) mark = BitmapMark{};
    const std::size_t words = bitmaps_[i].words();
    // The last word still changes; a dropped bitmap has none.
    const std::size_t frozen = words == 0 ? 0 : words - 1;
    if (frozen <= mark.words) continue;
    if (mark.parts >= kMaxParts || frozen > UINT32_MAX) return false;
    Row row;
    row.key = std::uint64_t{i + 1} << 8 | mark.parts;
    row.bytes = bitmaps_[i].raw_words(mark.words, frozen - mark.words);
    mark.words = static_cast<std::uint32_t>(frozen);
    ++mark.parts;
    if (!f(row)) return false;
  }
  return true;
}

bool WordIndex::end_restore_bitmaps() {
  for (; restoring_bitmap_ < bitmap_marks_.size(); ++restoring_bitmap_, restoring_words_ = 0) {
    if (restoring_words_ != bitmap_marks_[restoring_bitmap_].words) return false;
  }
  return true;
}

std::uint32_t WordIndex::most_bitmap_parts() const {
  std::uint32_t most = 0;
  for (const BitmapMark& m : bitmap_marks_) most = std::max(most, m.parts);
  return most;
}

bool WordIndex::end_restore() {
  const bool whole = (restoring_parts_ == 0 || end_list()) && restored_ == restoring_.size();
  restoring_.clear();
  restoring_.shrink_to_fit();
  restoring_body_.clear();
  restoring_body_.shrink_to_fit();
  restored_ = 0;
  restoring_parts_ = 0;
  return whole;
}

bool WordIndex::save_lists(bool whole, const std::function<bool(const Row&)>& f) {
  std::vector<Slot*> order;
  order.reserve(len_);
  for (Slot& s : slots_) {
    if (s.key != kEmpty && (whole || s.list.body().size() > s.saved)) order.push_back(&s);
  }
  std::sort(order.begin(), order.end(),
            [](const Slot* a, const Slot* b) { return a->key < b->key; });
  if (whole) most_parts_ = 0;
  for (Slot* s : order) {
    const std::string_view body = s->list.body();
    if (body.size() > UINT32_MAX) return false;
    Row row;
    if (whole || (s->parts <= 1 && body.size() <= kWholeRowBytes)) {
      row.key = row_key(s->key, 0);
      row.bytes = body;
      if (!whole && s->parts == 1) row.replaced = body.substr(0, s->saved);
      s->parts = 1;
    } else {
      if (s->parts >= kMaxParts) return false;
      row.key = row_key(s->key, s->parts);
      row.bytes = body.substr(s->saved);
      ++s->parts;
    }
    s->saved = static_cast<std::uint32_t>(body.size());
    most_parts_ = std::max(most_parts_, s->parts);
    if (!f(row)) return false;
  }
  return true;
}

}  // namespace quarnel_index::word_index
