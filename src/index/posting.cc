/*
 * Appends document ids and positions to a byte body of varints and decodes them again through
 * iterators that point straight into that body. A body of up to 15 bytes stays inside the 16-byte
 * object; adding past that moves it into a heap block, which also carries the tracked fields.
 * Inline lists recompute those fields with scan() when asked, so both forms share add_bytes(),
 * apply_add() and the readers. Restoring runs in two steps: restoring() picks the form from the
 * final size, then append_restored() fills in the bytes in order. Iterators hold raw pointers, so
 * a change to the list ends their use.
 */
#include "index/posting.h"

#include <cstring>
#include <new>

#include "util/coding.h"
#include "util/huge_heap.h"

namespace quarnel_index::posting {

using quarnel::coding::encode_varint64;
using quarnel::coding::get_varint64;
using quarnel::coding::varint_length;

namespace {

// Most bytes one add() can append: a 10-byte doc delta, a 1-byte count and a
// 10-byte position, or a 10-byte position delta and one more count byte.
constexpr std::size_t kMaxAddBytes = 2 * quarnel::coding::kMaxVarint64Bytes + 1;

}  // namespace

// ---- readers ---------------------------------------------------------------

PositionIterator::PositionIterator(const std::uint8_t* p, const std::uint8_t* end,
                                   std::uint64_t count)
    : p_(p), end_(end), left_(count) {
  // With no positions left_ is already 0, which is what the end iterator compares equal to.
  if (left_ == 0) return;
  std::uint64_t d;
  // A varint cut off by the end also sets left_ to 0, so a damaged entry ends the walk instead of
  // yielding a stale value.
  if (!get_varint64(&p_, end_, &d)) {
    left_ = 0;
    return;
  }
  // The sum is kept in 64 bits because a falling position is stored as a wrapped delta: 7 followed
  // by 3 stores 2^64 - 4, and 7 plus that wraps back to 3.
  acc_ = d;
  value_ = static_cast<std::uint32_t>(acc_);
}

PositionIterator& PositionIterator::operator++() {
  if (left_ == 0) return *this;
  // left_ counts the current position too, so reaching 0 here means the last one was just passed,
  // and nothing more may be decoded.
  if (--left_ == 0) return *this;
  std::uint64_t d;
  if (!get_varint64(&p_, end_, &d)) {
    left_ = 0;
    return *this;
  }
  acc_ += d;
  value_ = static_cast<std::uint32_t>(acc_);
  return *this;
}

EntryIterator::EntryIterator(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t prev_doc)
    : next_(p), end_(end), prev_doc_(prev_doc), done_(false) {
  // done_ starts false and load() only ever sets it to true, so an empty range equals the end
  // iterator right after construction.
  load();
}

// ---- storage ---------------------------------------------------------------

struct PostingList::Block {
  // The body's bytes follow this header in the same allocation; size is how many are in use and
  // cap how many fit, neither counting the header.
  Tail tail;
  std::uint64_t size;
  std::uint64_t cap;

  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }

  // A block with room for at least `cap` body bytes, rounding the room up
  // to what the heap hands out anyway.  `old`, when given, grows where it
  // lies if it can; else its fields and body move into a new block.
  static Block* allocate(Block* old, std::size_t cap) {
    const std::size_t total = sizeof(Block) + cap;
    if (old != nullptr) {
      // A nonzero result is the block's new total room at the same address, so only cap changes.
      if (const std::size_t room = quarnel::huge_heap::grow(old, total); room != 0) {
        old->cap = room - sizeof(Block);
        return old;
      }
    }
    const std::size_t size = quarnel::huge_heap::block_size(total);
    Block* b = static_cast<Block*>(quarnel::huge_heap::allocate_or_throw(total));
    if (old != nullptr) {
      // Copies the header and the used part of the body; the stale cap that comes along is
      // overwritten below. The old block is released here, so the caller must store the returned
      // pointer in its rep_.
      std::memcpy(b, old, sizeof(Block) + old->size);
      release(old);
    }
    b->cap = size - sizeof(Block);
    return b;
  }
  static void release(Block* b) { quarnel::huge_heap::release(b); }
};

namespace {

// Extra body bytes add(doc_id, position) will write, given the tracked fields.
std::size_t add_bytes(const std::uint8_t* body, std::size_t size, std::uint64_t last_doc,
                      std::uint64_t count_off, std::uint32_t last_pos, std::uint64_t doc_id,
                      std::uint32_t position) {
  // The size test matters because an empty list has last_doc 0, which is also a valid doc_id.
  // Growing a count from 127 to 128 takes one byte more, hence the difference of the two lengths.
  if (size > 0 && last_doc == doc_id) {
    const std::uint8_t* p = body + count_off;
    std::uint64_t count = 0;
    get_varint64(&p, body + size, &count);
    return varint_length(count + 1) - varint_length(count) +
           varint_length(std::uint64_t{position} - std::uint64_t{last_pos});
  }
  std::uint64_t delta = size == 0 ? doc_id : doc_id - last_doc;
  return varint_length(delta) + 1 + varint_length(position);
}

}  // namespace

// Walks the whole body, so it is called only for inline ones, at most 15 bytes. For the bytes 5,
// 2, 3, 4 it finds last_doc 5, count_off 1, doc_freq 1 and last_pos 3 + 4 = 7. An empty body gives
// all zeros.
PostingList::Tail PostingList::scan(const std::uint8_t* p, std::size_t n) {
  Tail t;
  const std::uint8_t* const start = p;
  const std::uint8_t* const end = p + n;
  std::uint64_t doc = 0;
  while (p < end) {
    std::uint64_t delta, count;
    if (!get_varint64(&p, end, &delta)) break;
    doc += delta;
    t.count_off = static_cast<std::uint64_t>(p - start);
    if (!get_varint64(&p, end, &count)) break;
    std::uint64_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t d;
      if (!get_varint64(&p, end, &d)) break;
      pos += d;
    }
    t.last_doc = doc;
    t.last_pos = static_cast<std::uint32_t>(pos);
    ++t.doc_freq;
  }
  return t;
}

namespace {

// Applies add(doc_id, position) to a body with room for add_bytes() more
// bytes; returns the new size.
std::size_t apply_add(std::uint8_t* body, std::size_t size, std::uint64_t& last_doc,
                      std::uint64_t& count_off, std::uint32_t& doc_freq, std::uint32_t& last_pos,
                      std::uint64_t doc_id, std::uint32_t position) {
  // On an empty list, add(5, 3) writes 5, 1, 3; add(5, 7) then turns that into 5, 2, 3, 4; add(9,
  // 1) appends 4, 1, 1. The body must already have the room that add_bytes() reports.
  if (size > 0 && last_doc == doc_id) {
    const std::uint8_t* p = body + count_off;
    std::uint64_t count = 0;
    get_varint64(&p, body + size, &count);
    const std::size_t old_len = varint_length(count);
    const std::size_t new_len = varint_length(count + 1);
    // When the count needs a longer varint, the entry's positions shift up first; otherwise
    // writing the count would overwrite the first of them.
    if (new_len != old_len) {
      std::uint8_t* from = body + count_off + old_len;
      std::memmove(from + (new_len - old_len), from, size - (count_off + old_len));
      size += new_len - old_len;
    }
    encode_varint64(body + count_off, count + 1);
    size += encode_varint64(body + size, std::uint64_t{position} - std::uint64_t{last_pos});
    last_pos = position;
    return size;
  }
  std::uint64_t delta = size == 0 ? doc_id : doc_id - last_doc;
  size += encode_varint64(body + size, delta);
  // Noted before the count is written, so that a later add() for the same document can find and
  // raise it.
  count_off = size;
  body[size++] = 1;
  size += encode_varint64(body + size, position);
  last_doc = doc_id;
  last_pos = position;
  ++doc_freq;
  return size;
}

}  // namespace

void PostingList::clear_inline() noexcept { std::memset(rep_, 0, sizeof rep_); }

// Meaningful only in heap form; in an inline list these bytes are part of the body.
PostingList::Block* PostingList::block() const {
  Block* b;
  std::memcpy(&b, rep_, sizeof b);
  return b;
}

std::size_t PostingList::body_size() const {
  return is_heap() ? block()->size : rep_[kInlineBytes];
}

const std::uint8_t* PostingList::body_data() const {
  return is_heap() ? block()->data() : reinterpret_cast<const std::uint8_t*>(rep_);
}

PostingList::~PostingList() {
  if (is_heap()) Block::release(block());
}

PostingList::PostingList(const PostingList& o) {
  if (!o.is_heap()) {
    std::memcpy(rep_, o.rep_, sizeof rep_);
    return;
  }
  const Block* ob = o.block();
  // Asks for just the used size, so the copy does not inherit the spare room of the original.
  // allocate() has already set cap.
  Block* b = Block::allocate(nullptr, ob->size);
  b->tail = ob->tail;
  b->size = ob->size;
  std::memcpy(b->data(), ob->data(), ob->size);
  std::memcpy(rep_, &b, sizeof b);
  rep_[kInlineBytes] = kHeapTag;
}

PostingList& PostingList::operator=(const PostingList& o) {
  if (this != &o) {
    // The copy is built first, so if its allocation throws, this list still has its old contents.
    PostingList copy(o);
    *this = std::move(copy);
  }
  return *this;
}

PostingList::PostingList(PostingList&& o) noexcept {
  std::memcpy(rep_, o.rep_, sizeof rep_);
  // Ownership of a heap block passes with the copied bytes; the source must become an empty inline
  // list, or both destructors would release the same block.
  o.clear_inline();
}

PostingList& PostingList::operator=(PostingList&& o) noexcept {
  // Without this test a self-move would release the block and then clear the only pointer to it.
  if (this != &o) {
    if (is_heap()) Block::release(block());
    std::memcpy(rep_, o.rep_, sizeof rep_);
    o.clear_inline();
  }
  return *this;
}

void PostingList::add(std::uint64_t doc_id, std::uint32_t position) {
  if (is_heap()) {
    Block* b = block();
    const std::size_t need = add_bytes(b->data(), b->size, b->tail.last_doc, b->tail.count_off,
                                       b->tail.last_pos, doc_id, position);
    if (b->size + need > b->cap) {
      // Grown by an eighth, as restoring() leaves room.
      b = Block::allocate(b, b->size + need + b->size / 8);
      // allocate() may have moved the block, so the pointer is stored again even though the tag
      // byte stays as it was.
      std::memcpy(rep_, &b, sizeof b);
    }
    b->size = apply_add(b->data(), b->size, b->tail.last_doc, b->tail.count_off, b->tail.doc_freq,
                        b->tail.last_pos, doc_id, position);
    return;
  }

  // Inline: rebuild the tracked fields from the few body bytes, apply the
  // addition in scratch space, then keep the result inline or move it out.
  std::uint8_t buf[kInlineBytes + kMaxAddBytes];
  const std::size_t size = rep_[kInlineBytes];
  std::memcpy(buf, rep_, size);
  Tail t = scan(buf, size);
  const std::size_t new_size =
      apply_add(buf, size, t.last_doc, t.count_off, t.doc_freq, t.last_pos, doc_id, position);
  // Five entries of three bytes fill the 15 inline bytes exactly; a sixth makes 18, and the block
  // is then requested with room for 18 + 9 = 27.
  if (new_size <= kInlineBytes) {
    std::memcpy(rep_, buf, new_size);
    rep_[kInlineBytes] = static_cast<unsigned char>(new_size);
    return;
  }
  Block* b = Block::allocate(nullptr, new_size + new_size / 2);
  b->tail = t;
  b->size = new_size;
  std::memcpy(b->data(), buf, new_size);
  std::memcpy(rep_, &b, sizeof b);
  // 0xFF cannot be mistaken for an inline length, which is at most 15.
  rep_[kInlineBytes] = kHeapTag;
}

std::uint32_t PostingList::doc_freq() const {
  if (is_heap()) return block()->tail.doc_freq;
  return scan(body_data(), body_size()).doc_freq;
}

PostingList::Tail PostingList::tail() const {
  if (is_heap()) return block()->tail;
  return scan(body_data(), body_size());
}

PostingList PostingList::restored(std::string_view body, const Tail& tail) {
  PostingList list = restoring(body.size(), tail);
  list.append_restored(body);
  return list;
}

PostingList PostingList::restoring(std::size_t size, const Tail& tail) {
  PostingList list;
  // The tail is dropped for an inline list, since scan() derives it again from the body.
  if (size <= kInlineBytes) return list;
  // With the room add() would have left: a reopened memory's lists grow
  // again, and a list restored to its exact size would move at its first
  // entry, every list of the memory at once in the first large batch.
  Block* b = Block::allocate(nullptr, size + size / 8);
  b->tail = tail;
  // Size starts at 0 and grows with each appended piece, while the tail already describes the
  // finished body; that is why the list must not be read or added to until it is complete.
  b->size = 0;
  std::memcpy(list.rep_, &b, sizeof b);
  list.rep_[kInlineBytes] = kHeapTag;
  return list;
}

void PostingList::append_restored(std::string_view bytes) {
  if (bytes.empty()) return;
  if (is_heap()) {
    Block* b = block();
    // Room is not checked here: the bytes must fit the size given to restoring(). In the inline
    // branch a longer piece would run into the length byte.
    std::memcpy(b->data() + b->size, bytes.data(), bytes.size());
    b->size += bytes.size();
  } else {
    const std::size_t n = rep_[kInlineBytes];
    std::memcpy(rep_ + n, bytes.data(), bytes.size());
    rep_[kInlineBytes] = static_cast<unsigned char>(n + bytes.size());
  }
}

std::uint64_t PostingList::last_doc_id() const {
  if (is_heap()) return block()->tail.last_doc;
  return scan(body_data(), body_size()).last_doc;
}

std::string_view PostingList::body() const {
  return {reinterpret_cast<const char*>(body_data()), body_size()};
}

std::size_t PostingList::byte_size() const { return varint_length(doc_freq()) + body_size(); }

std::string PostingList::to_bytes() const {
  std::string out;
  out.reserve(quarnel::coding::kMaxVarint64Bytes + body().size());
  append_bytes(out);
  return out;
}

void PostingList::append_bytes(std::string& out) const {
  quarnel::coding::put_varint64(out, doc_freq());
  out.append(body());
}

PostingList::Entries PostingList::entries() const {
  const std::uint8_t* p = body_data();
  return {EntryIterator(p, p + body_size()), EntryIterator()};
}

PostingList::Entries PostingList::entries_from(std::size_t offset, std::uint64_t prev_doc) const {
  const std::uint8_t* p = body_data();
  // Starting from prev_doc lets the first delta decoded at offset add up to the right doc_id,
  // without reading the entries before it.
  return {EntryIterator(p + offset, p + body_size(), prev_doc), EntryIterator()};
}

std::optional<PostingList::EntryPoint> PostingList::next_entry_point(std::uint64_t doc_id,
                                                                     std::uint32_t every) const {
  // An entry takes at least three bytes, so an inline body holds at most five, fewer than the
  // smallest allowed step.
  if (!is_heap()) return std::nullopt;
  const Block* b = block();
  // The same doc_id would extend the last entry rather than start one. Otherwise doc_freq is the
  // 0-based number of the new entry: with a step of 8, a list of 8 entries gives a point and one
  // of 9 does not.
  if (b->tail.last_doc == doc_id || b->tail.doc_freq % every != 0) return std::nullopt;
  return EntryPoint{b->tail.last_doc, b->size};
}

std::vector<PostingList::EntryPoint> PostingList::entry_points(std::uint32_t every) const {
  std::vector<EntryPoint> out;
  const std::uint8_t* base = body_data();
  std::uint64_t number = 0;
  std::uint64_t prev = 0;
  const std::uint8_t* start = base;
  for (EntryIterator it(base, base + body_size()); !it.done_; ++it, ++number) {
    // At this point prev and start still come from the entry before, that is its doc_id and the
    // byte after it, where the current entry begins. With a step of 8, a list of 20 entries yields
    // points for entries 8 and 16.
    if (number != 0 && number % every == 0)
      out.push_back({prev, static_cast<std::uint64_t>(start - base)});
    prev = it.cur_.doc_id();
    start = it.next_;
  }
  return out;
}

void PostingList::prefetch_block() const {
  if (is_heap()) __builtin_prefetch(block(), 1);
}

void PostingList::prefetch_end() const {
  if (is_heap()) {
    // Finding the end reads size from the block itself, so this waits on memory unless
    // prefetch_block() has already brought that in.
    Block* b = block();
    __builtin_prefetch(b->data() + b->size, 1);
  }
}

// Counts the header and the unused room as well, not just the body's bytes.
std::size_t PostingList::heap_bytes() const { return is_heap() ? sizeof(Block) + block()->cap : 0; }

}  // namespace quarnel_index::posting
