// Saving a drawer beside its rows, and restoring it from both.
//
// A drawer's image, every number a varint:
//   keys:     count, then per key ascending: key minus the key before (the
//             first counts from 0), doc_freq, and the list's tracked fields
//             last_doc, count_off, last_pos
//   skips:    count, then per list ascending by key: key, its entries
//   bitmaps:  count, then each bitmap in place order (DocBitmap::save)
//   places:   count, then per key ascending: key, place, 1 if the key's
//             bitmap is in use (else it was dropped)
// The lists' bodies are not in it: they are the drawer rows.
#include <algorithm>
#include <utility>

#include "index/archive_index.h"
#include "util/coding.h"

namespace quarnel_index::archive_index {

using quarnel::coding::put_varint64;
using quarnel::coding::Reader;

void FeatureDrawer::save_image(std::string& out) const {
  put_varint64(out, len_);
  std::uint32_t before = 0;
  for (const Item item : iter()) {
    const PostingList::Tail t = item.list.tail();
    put_varint64(out, item.key - before);
    put_varint64(out, t.doc_freq);
    put_varint64(out, t.last_doc);
    put_varint64(out, t.count_off);
    put_varint64(out, t.last_pos);
    before = item.key;
  }

  std::vector<std::uint16_t> keys;
  keys.reserve(skips_.size());
  for (const auto& [key, skips] : skips_) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  put_varint64(out, keys.size());
  for (std::uint16_t key : keys) {
    put_varint64(out, key);
    skips_.at(key).save(out);
  }

  put_varint64(out, bitmaps_.size());
  for (const doc_bitmap::DocBitmap& b : bitmaps_) b.save(out);
  std::vector<std::uint32_t> places;
  for (std::uint32_t e : places_) {
    if ((e & 0xFFFF) != 0) places.push_back(e);
  }
  std::sort(places.begin(), places.end());
  put_varint64(out, places.size());
  for (std::uint32_t e : places) {
    const std::uint16_t key = static_cast<std::uint16_t>(e >> 16);
    put_varint64(out, key);
    put_varint64(out, e & 0xFFFF);
    put_varint64(out, dense_[key >> 6] >> (key & 63) & 1);
  }
}

bool FeatureDrawer::begin_restore(std::string_view image) {
  if (len_ != 0) return false;
  Reader in(image);
  // Each key takes at least five bytes.
  const std::uint64_t n = in.varint_at_most(in.left() / 5);
  restoring_.clear();
  restoring_.reserve(static_cast<std::size_t>(n));
  std::uint64_t key = 0;
  for (std::uint64_t i = 0; i < n && in.ok(); ++i) {
    key += in.varint();
    if (key >= kKeys || (i > 0 && key == restoring_.back().key)) in.fail();
    Pending p;
    p.key = static_cast<std::uint16_t>(key);
    p.doc_freq = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    p.tail.doc_freq = p.doc_freq;
    p.tail.last_doc = in.varint();
    p.tail.count_off = in.varint();
    p.tail.last_pos = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    restoring_.push_back(p);
  }

  const std::uint64_t lists = in.varint_at_most(in.left() / 2);
  for (std::uint64_t i = 0; i < lists && in.ok(); ++i) {
    const std::uint64_t k = in.varint_at_most(kKeys - 1);
    if (!skips_[static_cast<std::uint16_t>(k)].load(in)) return false;
  }

  const std::uint64_t bitmaps =
      in.varint_at_most(std::min<std::uint64_t>(in.left() / 4, UINT16_MAX));
  for (std::uint64_t i = 0; i < bitmaps && in.ok(); ++i) {
    auto b = doc_bitmap::DocBitmap::load(in);
    if (!b) return false;
    bitmaps_.push_back(std::move(*b));
  }
  const std::uint64_t places = in.varint_at_most(in.left() / 3);
  for (std::uint64_t i = 0; i < places && in.ok(); ++i) {
    const std::uint64_t k = in.varint_at_most(kKeys - 1);
    const std::uint64_t place = in.varint();
    const std::uint64_t dense = in.varint_at_most(1);
    if (place == 0 || place > bitmaps_.size()) return false;
    set_place(static_cast<std::uint16_t>(k), static_cast<std::uint32_t>(place));
    if (dense != 0) dense_[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
  restored_ = 0;
  return in.at_end();
}

bool FeatureDrawer::restore_list(std::uint16_t key, std::string_view stored) {
  if (restored_ >= restoring_.size()) return false;
  const Pending& p = restoring_[restored_];
  Reader in(stored);
  const std::uint64_t doc_freq = in.varint();
  if (!in.ok() || p.key != key || doc_freq != p.doc_freq) return false;
  const std::string_view body = stored.substr(stored.size() - in.left());
  // A heap list appends at its tracked offset: it must lie in the body.
  if (body.empty() ||
      (body.size() > PostingList::kInlineBytes && p.tail.count_off >= body.size())) {
    return false;
  }
  slot(key) = PostingList::restored(body, p.tail);
  ++len_;
  present_[key >> 6] |= std::uint64_t{1} << (key & 63);
  ++restored_;
  return true;
}

bool FeatureDrawer::end_restore() {
  const bool whole = restored_ == restoring_.size();
  restoring_.clear();
  restoring_.shrink_to_fit();
  restored_ = 0;
  return whole;
}

void ArchiveIndex::save_header(std::string& out) const {
  put_varint64(out, ids_ascending_ ? 1 : 0);
  put_varint64(out, filed_any_ ? 1 : 0);
  put_varint64(out, max_doc_id_);
}

bool ArchiveIndex::restore_header(std::string_view image) {
  Reader in(image);
  ids_ascending_ = in.varint_at_most(1) == 1;
  filed_any_ = in.varint_at_most(1) == 1;
  max_doc_id_ = in.varint();
  return in.at_end();
}

}  // namespace quarnel_index::archive_index
