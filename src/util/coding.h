// Every byte-level encoder and decoder of the project lives here: unsigned
// LEB128 varints, fixed-width integers, and a reader for formats read whole.  No other file
// hand-rolls one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarnel::coding {

// Largest encoded size of a 64-bit varint.
inline constexpr std::size_t kMaxVarint64Bytes = 10;

// Writes `v` as a varint at `dst`, which must have room for
// kMaxVarint64Bytes; returns the number of bytes written.
inline std::size_t encode_varint64(std::uint8_t* dst, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    dst[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  dst[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// Appends `v` as an unsigned LEB128 varint (7-bit groups, least significant
// first, 0x80 on every byte but the last).
inline void put_varint64(std::string& dst, std::uint64_t v) {
  if (v < 0x80) {
    dst.push_back(static_cast<char>(v));
    return;
  }
  std::uint8_t buf[kMaxVarint64Bytes];
  const std::size_t n = encode_varint64(buf, v);
  dst.append(reinterpret_cast<const char*>(buf), n);
}

// Number of bytes put_varint64 would write for `v`.
inline std::size_t varint_length(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// One varint read: the byte after it, or nullptr when there was none (the
// input ended inside it, or it ran past ten bytes), and its value.
struct VarintRead {
  const std::uint8_t* next;
  std::uint64_t value;
};

// The general case of read_varint64.
VarintRead read_varint64_slow(const std::uint8_t* p, const std::uint8_t* end);

// Reads one varint from [p, end).  Inline for the one- and two-byte cases,
// which are most posting deltas and counts; the pointer and value come back
// in registers, so that a loop reading varints one after another keeps them
// there.
inline VarintRead read_varint64(const std::uint8_t* p, const std::uint8_t* end) {
  if (p < end && *p < 0x80) return {p + 1, *p};
  if (end - p >= 2 && p[1] < 0x80) return {p + 2, (p[0] & 0x7Fu) | std::uint64_t{p[1]} << 7};
  return read_varint64_slow(p, end);
}

// Reads one varint from [*p, end).  On success stores it in *v, advances *p
// and returns true.  Returns false, leaving *p unspecified, when the input
// ends inside the varint or the varint runs past ten bytes.
inline bool get_varint64(const std::uint8_t** p, const std::uint8_t* end, std::uint64_t* v) {
  const VarintRead r = read_varint64(*p, end);
  if (r.next == nullptr) return false;
  *p = r.next;
  *v = r.value;
  return true;
}

inline void put_be32(std::string& dst, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  dst.append(b, 4);
}

inline void put_be32(std::uint8_t* dst, std::uint32_t v) {
  dst[0] = static_cast<std::uint8_t>(v >> 24);
  dst[1] = static_cast<std::uint8_t>(v >> 16);
  dst[2] = static_cast<std::uint8_t>(v >> 8);
  dst[3] = static_cast<std::uint8_t>(v);
}

// REQUIRES: four readable bytes at `p`.
inline std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline std::uint32_t get_be32(std::string_view s, std::size_t offset) {
  return get_be32(reinterpret_cast<const std::uint8_t*>(s.data()) + offset);
}

// Eight bytes, least significant first.
inline void put_le64(std::string& dst, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  dst.append(b, 8);
}

// REQUIRES: eight readable bytes at `p`.
inline std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Reads a byte string that is read whole, in order (a saved index): its
// varints and runs of raw bytes.  The first read past the end or of a
// malformed varint fails the reader for good; every read after that gives
// 0 or nothing, so a caller checks ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  std::uint64_t varint() {
    std::uint64_t v = 0;
    if (ok_ && !get_varint64(&p_, end_, &v)) fail();
    return ok_ ? v : 0;
  }
  // The next varint, failing the reader when it exceeds `max`.
  std::uint64_t varint_at_most(std::uint64_t max) {
    const std::uint64_t v = varint();
    if (v > max) fail();
    return ok_ ? v : 0;
  }
  // The next n bytes, or nothing (and the reader failed) when fewer are left.
  std::string_view bytes(std::uint64_t n) {
    if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_)) {
      fail();
      return {};
    }
    const std::string_view b(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return b;
  }
  // Bytes not yet read.
  std::size_t left() const { return ok_ ? static_cast<std::size_t>(end_ - p_) : 0; }

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && p_ == end_; }
  void fail() { ok_ = false; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

}  // namespace quarnel::coding
