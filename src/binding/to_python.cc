#include "binding/to_python.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "binding/py_hsh_code.h"
#include "hsh/encoder.h"

namespace quarnel_py {

PyObject* to_python(SharedText v) {
  // Shared texts have static storage, so their address names them; a text
  // met at two addresses just gets two strs.  Only ever touched with the
  // interpreter lock held; the strs live as long as the process.
  struct Key {
    const char* data;
    std::size_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const char*>{}(k.data) ^ k.size;
    }
  };
  static auto* cache = new std::unordered_map<Key, PyObject*, KeyHash>();
  const Key key{v.text.data(), v.text.size()};
  auto it = cache->find(key);
  if (it == cache->end()) {
    PyObject* s = to_python(v.text);
    if (!s) return nullptr;
    it = cache->emplace(key, s).first;
  }
  Py_INCREF(it->second);
  return it->second;
}

namespace {

using quarnel_hsh::encoder::TaggedCode;
using quarnel_hsh::hsh_code::HSHCode;

// Fixed-size loads of unaligned bytes.
inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The HSHCode objects of recently returned codes.  Codes are immutable
// values, so one object serves every occurrence; a direct-mapped table keyed
// by the raw value, allocated on first use, holding one reference to each
// object until another code takes its slot.  Only ever touched with the
// interpreter lock held.
class RecentCodes {
 public:
  static RecentCodes& instance() {
    static RecentCodes* cache = new RecentCodes;
    return *cache;
  }

  // A new reference to an HSHCode of `raw`; null with an exception set.
  PyObject* get(std::uint32_t raw) {
    if (!slots_) return to_python(HSHCode::from_raw(raw));
    Slot& slot = slots_[(raw * 0x9E3779B9u) >> (32 - kBits)];
    if (slot.code != nullptr && slot.raw == raw) {
      Py_INCREF(slot.code);
      return slot.code;
    }
    PyObject* code = to_python(HSHCode::from_raw(raw));
    if (!code) return nullptr;
    Py_XDECREF(slot.code);
    Py_INCREF(code);
    slot = Slot{raw, code};
    return code;
  }

 private:
  static constexpr unsigned kBits = 16;
  struct Slot {
    std::uint32_t raw;
    PyObject* code;
  };
  Slot* slots_ = static_cast<Slot*>(std::calloc(std::size_t{1} << kBits, sizeof(Slot)));
};

// The (word, tag, code) triples of recent encode_detail results.  A
// two-way set-associative cache: a key may sit in either slot of its set, the
// more recently used first; a new triple evicts the less recently used.  A
// set is one cache line.  Only ever touched with the interpreter lock held;
// the table is allocated on first use, and the triples in it live until
// evicted.
class RecentTriples {
 public:
  static constexpr std::size_t kSetBits = 14;  // 2 ** 15 slots
  static constexpr std::size_t kLongest = 16;  // bytes; longer words rarely recur
  static constexpr std::size_t kLongestTag = 4;

  // What a slot must hold for a triple to be served from it: the word as up
  // to two loads of its bytes, which with its length determine it; the tag's
  // bytes, its length, the word's length and the code, which depends on the
  // encoder's configuration.
  struct Key {
    std::uint64_t word[2];
    // tag | code << 32 | word length << 52 | tag length << 57; 0: not cacheable
    std::uint64_t meta;
    std::uint32_t index;  // the key's set
  };

  static RecentTriples& instance() {
    static RecentTriples* cache = new RecentTriples;
    return *cache;
  }

  static Key key_of(const TaggedCode& w) {
    Key k{};
    const std::size_t n = w.word.size();
    const std::uint64_t code = w.code.raw();
    if (n == 0 || n > kLongest || w.tag.size() > kLongestTag || code >= (1u << 20)) return k;
    const char* p = w.word.data();
    if (n < 4) {
      k.word[0] = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
                  static_cast<unsigned char>(p[n - 1]) << 16;
    } else if (n <= 8) {
      k.word[0] = load4(p) | load4(p + n - 4) << 32;
    } else {
      k.word[0] = load8(p);
      k.word[1] = load8(p + n - 8);
    }
    std::uint64_t tag = 0;
    for (std::size_t i = 0; i < w.tag.size(); ++i)
      tag |= std::uint64_t{static_cast<unsigned char>(w.tag[i])} << (8 * i);
    k.meta = tag | code << 32 | std::uint64_t{n} << 52 | std::uint64_t{w.tag.size()} << 57;
    std::uint64_t h = k.word[0] * 0x9E3779B97F4A7C15ull ^ k.word[1] * 0xC2B2AE3D27D4EB4Full ^
                      k.meta * 0x27D4EB2F165667C5ull;
    h ^= h >> 32;
    k.index = static_cast<std::uint32_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kSetBits));
    return k;
  }

  // Starts loading the set of `k`.  Always inlined: GCC takes a function
  // whose only effect is a prefetch for one without effects and drops calls
  // to it.
  [[gnu::always_inline]] void prefetch_set(const Key& k) const {
    if (k.meta != 0 && sets_) __builtin_prefetch(&sets_[k.index]);
  }
  // Starts loading the triple that `k` will be served, if cached: its
  // reference count is about to change.
  [[gnu::always_inline]] void prefetch_triple(const Key& k) const {
    if (k.meta == 0 || !sets_) return;
    if (const Slot* slot = find(k)) __builtin_prefetch(slot->triple, 1);
  }

  // A new reference to the triple of `w`, whose key is `k`, from the cache or
  // built and cached; null with an exception set if building failed.
  PyObject* get(const Key& k, const TaggedCode& w) {
    if (k.meta == 0 || !sets_) return build(w);
    Set& set = sets_[k.index];
    if (set.way[0].holds(k)) {
      Py_INCREF(set.way[0].triple);
      return set.way[0].triple;
    }
    if (set.way[1].holds(k)) {
      std::swap(set.way[0], set.way[1]);
      Py_INCREF(set.way[0].triple);
      return set.way[0].triple;
    }
    PyObject* triple = build(w);
    if (!triple) return nullptr;
    Py_XDECREF(set.way[1].triple);
    set.way[1] = set.way[0];
    Py_INCREF(triple);
    set.way[0] = Slot{{k.word[0], k.word[1]}, k.meta, triple};
    return triple;
  }

 private:
  // All zero: empty.
  struct Slot {
    std::uint64_t word[2];
    std::uint64_t meta;
    PyObject* triple;

    bool holds(const Key& k) const {
      return meta == k.meta && word[0] == k.word[0] && word[1] == k.word[1] && triple;
    }
  };
  struct alignas(64) Set {
    Slot way[2];
  };
  static_assert(sizeof(Set) == 64);

  const Slot* find(const Key& k) const {
    const Set& set = sets_[k.index];
    return set.way[0].holds(k) ? &set.way[0] : set.way[1].holds(k) ? &set.way[1] : nullptr;
  }

  static PyObject* build(const TaggedCode& w) {
    PyObject* code = RecentCodes::instance().get(w.code.raw());
    if (!code) return nullptr;
    return to_python(
        std::tuple<std::string_view, SharedText, PyRef>(w.word, SharedText{w.tag}, PyRef(code)));
  }

  // Zeroed memory whose pages become resident as sets are first used,
  // aligned by hand (calloc promises less); never freed.
  static Set* allocate() {
    void* raw = std::calloc((std::size_t{1} << kSetBits) + 1, sizeof(Set));
    if (!raw) return nullptr;
    constexpr std::uintptr_t kMask = alignof(Set) - 1;
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(raw) + kMask) & ~kMask;
    return reinterpret_cast<Set*>(at);
  }

  Set* sets_ = allocate();
};

// Fills list[offset, offset + words.size()) with the triples of `words`.
bool fill_triples(PyObject* list, std::size_t offset, std::span<const TaggedCode> words) {
  const std::size_t n = words.size();
  RecentTriples& cache = RecentTriples::instance();
  // Most words are served from the cache, and its sets and triples are
  // rarely still in the processor's cache: their loads are started a few
  // words ahead, the set's first, then the triple's, so that they overlap.
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kRing = 16;  // a power of two above kAhead
  RecentTriples::Key keys[kRing];
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
    keys[i] = RecentTriples::key_of(words[i]);
    cache.prefetch_set(keys[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      RecentTriples::Key& ahead = keys[(i + kAhead) % kRing];
      ahead = RecentTriples::key_of(words[i + kAhead]);
      cache.prefetch_set(ahead);
    }
    if (i + kAhead / 2 < n) cache.prefetch_triple(keys[(i + kAhead / 2) % kRing]);
    PyObject* item = cache.get(keys[i % kRing], words[i]);
    if (!item) return false;
    PyList_SetItem(list, static_cast<Py_ssize_t>(offset + i), item);  // steals item
  }
  return true;
}

}  // namespace

PyObject* to_python(std::vector<TaggedCode> words) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(words.size())));
  if (!list || !fill_triples(list.get(), 0, words)) return nullptr;
  return list.release();
}

PyObject* tagged_list(const quarnel_hsh::encoder::Encoder& encoder, std::string_view text,
                      std::optional<quarnel_hsh::error::EncodeError>& failed) {
  PyRef list;
  bool ok = true;
  auto done = encoder.encode_detail_parts(text, [&](std::span<const TaggedCode> part) {
    PyRef items(PyList_New(static_cast<Py_ssize_t>(part.size())));
    ok = items && fill_triples(items.get(), 0, part);
    if (!ok) return false;
    if (!list) {
      list = std::move(items);
      return true;
    }
    const Py_ssize_t end = PyList_Size(list.get());
    ok = PyList_SetSlice(list.get(), end, end, items.get()) == 0;
    return ok;
  });
  if (!done.ok()) {
    failed = std::move(done).error();
    return nullptr;
  }
  if (!ok) return nullptr;
  if (!list) return PyList_New(0);
  return list.release();
}

PyObject* code_list(std::span<const std::uint32_t> raws) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(raws.size())));
  if (!list) return nullptr;
  RecentCodes& cache = RecentCodes::instance();
  for (std::size_t i = 0; i < raws.size(); ++i) {
    PyObject* item = cache.get(raws[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace quarnel_py
