// Saving the exact-word index beside its rows, and restoring it from both.
//
// The image, every number a varint:
//   header:   len, occurrences, 1 if ids ascend, 1 if anything was filed,
//             the largest id filed
//   keys:     count, then per key ascending: key minus the key before (the
//             first counts from 0), doc_freq, last_doc, count_off, last_pos,
//             the key's bitmap (1 + its place, 0 for none), the bytes of
//             its body
//   skips:    count, then per list ascending by key: key, its entries
//   bitmaps:  count, then each in place order (DocBitmap::save)
// The lists' bodies are the rows of save_lists(), each a run of pieces:
//   key minus the key of the piece before in the row (the first counts
//   from 0; a key appears once in a row), the piece's length, its bytes.
#include <algorithm>
#include <array>
#include <utility>

#include "index/word_index.h"
#include "util/coding.h"

namespace quarnel_index::word_index {

using quarnel::coding::put_varint64;
using quarnel::coding::Reader;

namespace {

constexpr std::uint32_t kKeyBits = 0x0FFFFFFF;

}  // namespace

std::vector<const WordIndex::Slot*> WordIndex::sorted_slots() const {
  std::vector<const Slot*> order;
  order.reserve(len());
  for (const Shard& shard : shards_) {
    for (const Slot& s : shard.slots) {
      if (s.key != kEmpty) order.push_back(&s);
    }
  }
  std::sort(order.begin(), order.end(),
            [](const Slot* a, const Slot* b) { return a->key < b->key; });
  return order;
}

void WordIndex::for_each_list(
    const std::function<void(std::uint32_t, const PostingList&)>& f) const {
  for (const Slot* s : sorted_slots()) f(s->key, s->list);
}

void WordIndex::save_image(std::string& out, bool whole) const {
  // Room for it all at once: the bitmaps are most of it.
  std::size_t room = 16 + len() * 16;
  std::size_t lists = 0;
  for (const Shard& shard : shards_) {
    lists += shard.skips.size();
    for (const auto& [key, skips] : shard.skips) room += 8 + skips.entries().size() * 4;
  }
  for (const doc_bitmap::DocBitmap& b : bitmaps_) room += 24 + b.words() * 8 + b.skips().size() * 4;
  out.reserve(out.size() + room);
  put_varint64(out, len());
  put_varint64(out, occurrences());
  put_varint64(out, ids_ascending_ ? 1 : 0);
  put_varint64(out, filed_any_ ? 1 : 0);
  put_varint64(out, max_doc_id_);

  put_varint64(out, len());
  std::uint32_t before = 0;
  for (const Slot* s : sorted_slots()) {
    const PostingList::Tail t = s->list.tail();
    put_varint64(out, s->key - before);
    put_varint64(out, t.doc_freq);
    put_varint64(out, t.last_doc);
    put_varint64(out, t.count_off);
    put_varint64(out, t.last_pos);
    put_varint64(out, s->bitmap);
    put_varint64(out, s->list.body().size());
    before = s->key;
  }

  std::vector<std::pair<std::uint32_t, const skip_entries::SkipEntries*>> skips;
  skips.reserve(lists);
  for (const Shard& shard : shards_) {
    for (const auto& [key, entries] : shard.skips) skips.emplace_back(key, &entries);
  }
  std::sort(skips.begin(), skips.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  put_varint64(out, skips.size());
  for (const auto& [key, entries] : skips) {
    put_varint64(out, key);
    entries->save(out);
  }

  put_varint64(out, bitmaps_.size());
  for (std::size_t i = 0; i < bitmaps_.size(); ++i) {
    bitmaps_[i].save(out, whole ? 0 : bitmap_marks_[i].words);
  }
}

bool WordIndex::begin_restore(std::string_view image, const std::function<bool()>& stop) {
  const auto stopped = [&](std::uint64_t i) { return i % kStopEvery == 0 && stop && stop(); };
  if (len() != 0 || filed_any_) return false;
  Reader in(image);
  const std::uint64_t len = in.varint();
  occurrences_ = in.varint();
  ids_ascending_ = in.varint_at_most(1) == 1;
  filed_any_ = in.varint_at_most(1) == 1;
  max_doc_id_ = in.varint();

  // Each key takes at least seven bytes.
  const std::uint64_t n = in.varint_at_most(in.left() / 7);
  if (n != len) return false;
  // The keys first, then each shard's table as filing would have grown it
  // for its keys.
  struct Restored {
    std::uint32_t key;
    std::uint32_t bitmap;
    std::uint32_t body;
    PostingList::Tail tail;
  };
  std::vector<Restored> keys;
  keys.reserve(static_cast<std::size_t>(n));
  std::array<std::size_t, kShards> counts{};
  std::uint64_t key = 0;
  for (std::uint64_t i = 0; i < n && in.ok(); ++i) {
    if (stopped(i + 1)) return false;
    key += in.varint();
    if (key > kKeyBits || (i > 0 && key == keys.back().key)) return false;
    Restored r;
    r.key = static_cast<std::uint32_t>(key);
    r.tail.doc_freq = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    r.tail.last_doc = in.varint();
    r.tail.count_off = in.varint();
    r.tail.last_pos = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    r.bitmap = static_cast<std::uint32_t>(in.varint_at_most(UINT32_MAX));
    const std::uint64_t body = in.varint_at_most(UINT32_MAX);
    // A heap list appends at its tracked offset: it must lie in the body.
    if (!in.ok() || body == 0 || (body > PostingList::kInlineBytes && r.tail.count_off >= body)) {
      return false;
    }
    r.body = static_cast<std::uint32_t>(body);
    keys.push_back(r);
    ++counts[shard_of(r.key)];
  }
  if (!in.ok()) return false;
  for (unsigned sh = 0; sh < kShards; ++sh) {
    std::size_t size = 1024;
    while (4 * counts[sh] > 3 * size) size *= 2;
    if (counts[sh] > 0) shards_[sh].slots.assign(size, Slot());
  }
  restoring_.clear();
  restoring_.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (stopped(i + 1)) return false;
    const Restored& r = keys[i];
    Shard& shard = shards_[shard_of(r.key)];
    const std::size_t at = find_slot(shard, r.key);
    Slot& s = shard.slots[at];
    s.key = r.key;
    s.bitmap = r.bitmap;
    s.list = PostingList::restoring(r.body, r.tail);
    s.saved = r.body;
    ++shard.len;
    restoring_.push_back({s.key, 0, at});
  }

  const std::uint64_t lists = in.varint_at_most(in.left() / 2);
  for (std::uint64_t i = 0; i < lists && in.ok(); ++i) {
    if (stopped(i + 1)) return false;
    const std::uint64_t k = in.varint_at_most(kKeyBits);
    const auto word = static_cast<std::uint32_t>(k);
    if (!shards_[shard_of(word)].skips[word].load(in)) return false;
  }
  const std::uint64_t bitmaps = in.varint_at_most(in.left() / 4);
  for (std::uint64_t i = 0; i < bitmaps && in.ok(); ++i) {
    // Each bitmap spans the documents from its list's first on (a bit
    // each, zeroed before its words are read): asked at every one.
    if (stop && stop()) return false;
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
    if (shards_[shard_of(p.key)].slots[p.slot].bitmap > bitmaps_.size()) return false;
  }
  restoring_row_ = 0;
  return in.at_end();
}

bool WordIndex::restore_row(std::uint64_t key, std::string_view bytes) {
  if (key != restoring_row_ || bytes.empty()) return false;
  ++restoring_row_;
  Reader in(bytes);
  std::uint32_t word = 0;
  bool first = true;
  // The pieces of a row ascend, and a save writes most lists: the next
  // piece's list is most often the one after the last.
  std::size_t at = 0;
  while (in.ok() && !in.at_end()) {
    const std::uint64_t delta = in.varint_at_most(kKeyBits - word);
    const std::uint64_t n = in.varint_at_most(in.left());
    const std::string_view piece = in.bytes(static_cast<std::size_t>(n));
    if (!in.ok() || n == 0 || (delta == 0 && !first)) return false;
    word += static_cast<std::uint32_t>(delta);
    first = false;
    auto it = restoring_.begin() + static_cast<std::ptrdiff_t>(at);
    if (it == restoring_.end() || it->key != word) {
      it = std::lower_bound(it, restoring_.end(), word,
                            [](const Pending& p, std::uint32_t k) { return p.key < k; });
    }
    if (it == restoring_.end() || it->key != word) return false;
    Slot& s = shards_[shard_of(word)].slots[it->slot];
    if (n > s.saved - it->filled) return false;
    at = static_cast<std::size_t>(it - restoring_.begin()) + 1;
    s.list.append_restored(piece);
    it->filled += static_cast<std::uint32_t>(n);
    ++pieces_;
  }
  return in.ok();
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
  if (whole) dropped_at_save_ = bitmaps_dropped();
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
  bool whole = true;
  for (const Pending& p : restoring_) {
    whole = whole && p.filled == shards_[shard_of(p.key)].slots[p.slot].saved;
    whole_bytes_ += p.filled;
  }
  // The rows count as a whole save of every byte, followed by the pieces
  // beyond one a list.
  pieces_ = pieces_ > len() ? pieces_ - len() : 0;
  piece_bytes_ = 0;
  rows_ = restoring_row_;
  restoring_.clear();
  restoring_.shrink_to_fit();
  restoring_row_ = 0;
  return whole;
}

bool WordIndex::save_lists(bool whole, const std::function<bool(const Row&)>& f) {
  std::vector<Slot*> order;
  order.reserve(len());
  for (Shard& shard : shards_) {
    for (Slot& s : shard.slots) {
      if (s.key != kEmpty && (whole || s.list.body().size() > s.saved)) order.push_back(&s);
    }
  }
  std::sort(order.begin(), order.end(),
            [](const Slot* a, const Slot* b) { return a->key < b->key; });
  if (whole) {
    rows_ = 0;
    whole_bytes_ = 0;
    pieces_ = 0;
    piece_bytes_ = 0;
  }
  std::string row;           // the row being written
  std::uint32_t before = 0;  // the key of its last piece
  auto close_row = [&] {
    const bool more = f(Row{rows_, row});
    ++rows_;
    row.clear();
    before = 0;
    return more;
  };
  for (Slot* s : order) {
    const std::string_view body = s->list.body();
    if (body.size() > UINT32_MAX) return false;
    std::string_view piece = body.substr(whole ? 0 : s->saved);
    while (!piece.empty()) {
      if (row.size() >= kRowBytes && !close_row()) return false;
      // A body longer than a row goes on in the rows after it.
      const std::string_view bytes = piece.substr(0, kRowBytes);
      put_varint64(row, s->key - before);
      put_varint64(row, bytes.size());
      row.append(bytes);
      before = s->key;
      piece.remove_prefix(bytes.size());
      (whole ? whole_bytes_ : piece_bytes_) += bytes.size();
      if (!whole) ++pieces_;
      if (!piece.empty() && !close_row()) return false;
    }
    s->saved = static_cast<std::uint32_t>(body.size());
  }
  return row.empty() || close_row();
}

}  // namespace quarnel_index::word_index
