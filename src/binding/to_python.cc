#include "binding/to_python.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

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

PyObject* to_python(RecurringText v) {
  constexpr std::size_t kSlots = 4096;
  constexpr std::size_t kLongest = 24;  // bytes; longer texts are rarely repeated
  struct Slot {
    std::uint8_t size = 0;
    char bytes[kLongest];
    PyObject* str = nullptr;
  };
  if (v.text.size() > kLongest || v.text.empty()) return to_python(v.text);
  // Only ever touched with the interpreter lock held.
  static Slot* slots = new Slot[kSlots];
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : v.text) h = (h ^ c) * 1099511628211ull;
  Slot& slot = slots[(h ^ (h >> 29)) & (kSlots - 1)];
  if (slot.str && slot.size == v.text.size() &&
      std::memcmp(slot.bytes, v.text.data(), v.text.size()) == 0) {
    Py_INCREF(slot.str);
    return slot.str;
  }
  PyObject* s = to_python(v.text);
  if (!s) return nullptr;
  Py_XDECREF(slot.str);
  Py_INCREF(s);
  slot.str = s;
  slot.size = static_cast<std::uint8_t>(v.text.size());
  std::memcpy(slot.bytes, v.text.data(), v.text.size());
  return s;
}

namespace {

using quarnel_hsh::encoder::TaggedCode;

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

// The (word, tag, code) triples of recent encode_detail results.  A
// direct-mapped cache: each key has one slot, and a new triple evicts the one
// there.  Only ever touched with the interpreter lock held; the slots are
// allocated on first use, and the triples in them live until evicted.
class RecentTriples {
 public:
  static constexpr std::size_t kSlotBits = 14;
  static constexpr std::size_t kLongest = 24;  // bytes; longer words are rarely repeated

  // What a slot must hold for a triple to be served from it.  The word is
  // kept as up to three loads of its bytes, which with its length determine
  // it.  The tag has static storage, so its address names it (see
  // SharedText).  The code depends on the encoder's configuration, so it is
  // part of the key.
  struct Key {
    std::uint64_t word[3];
    const char* tag;
    std::uint32_t meta;   // code | word length << 20 | tag length << 25; 0: not cacheable
    std::uint32_t index;  // the key's slot
  };

  static RecentTriples& instance() {
    static RecentTriples* cache = new RecentTriples;
    return *cache;
  }

  static Key key_of(const TaggedCode& w) {
    Key k{};
    const std::size_t n = w.word.size();
    const std::uint32_t code = w.code.raw();
    if (n == 0 || n > kLongest || w.tag.size() > 7 || code >= (1u << 20)) return k;
    const char* p = w.word.data();
    if (n < 4) {
      k.word[0] = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
                  static_cast<unsigned char>(p[n - 1]) << 16;
    } else if (n <= 8) {
      k.word[0] = load4(p) | load4(p + n - 4) << 32;
    } else if (n <= 16) {
      k.word[0] = load8(p);
      k.word[1] = load8(p + n - 8);
    } else {
      k.word[0] = load8(p);
      k.word[1] = load8(p + 8);
      k.word[2] = load8(p + n - 8);
    }
    k.tag = w.tag.data();
    k.meta = code | static_cast<std::uint32_t>(n) << 20 | static_cast<std::uint32_t>(w.tag.size()) << 25;
    std::uint64_t h = k.word[0] * 0x9E3779B97F4A7C15ull ^ k.word[1] * 0xC2B2AE3D27D4EB4Full ^
                      k.word[2] * 0x165667B19E3779F9ull ^ k.meta * 0x27D4EB2F165667C5ull;
    h ^= h >> 32;
    k.index = static_cast<std::uint32_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    return k;
  }

  // Starts loading the slot of `k`.  Always inlined: GCC takes a function
  // whose only effect is a prefetch for one without effects and drops calls
  // to it.
  [[gnu::always_inline]] void prefetch_slot(const Key& k) const {
    if (k.meta != 0) __builtin_prefetch(&slots_[k.index]);
  }
  // Starts loading the triple in the slot of `k`, whose reference count a
  // hit will change.
  [[gnu::always_inline]] void prefetch_triple(const Key& k) const {
    if (k.meta != 0) {
      if (PyObject* t = slots_[k.index].triple) __builtin_prefetch(t, 1);
    }
  }

  // A new reference to the triple of `w`, whose key is `k`, from the cache or
  // built and cached; null with an exception set if building failed.
  PyObject* get(const Key& k, const TaggedCode& w) {
    if (k.meta == 0) return build(w);
    Slot& slot = slots_[k.index];
    if (slot.triple && slot.meta == k.meta && slot.tag == k.tag && slot.word[0] == k.word[0] &&
        slot.word[1] == k.word[1] && slot.word[2] == k.word[2]) {
      Py_INCREF(slot.triple);
      return slot.triple;
    }
    PyObject* triple = build(w);
    if (!triple) return nullptr;
    Py_XDECREF(slot.triple);
    Py_INCREF(triple);
    slot.triple = triple;
    std::memcpy(slot.word, k.word, sizeof k.word);
    slot.tag = k.tag;
    slot.meta = k.meta;
    return triple;
  }

 private:
  struct Slot {
    std::uint64_t word[3] = {};
    const char* tag = nullptr;
    PyObject* triple = nullptr;
    std::uint32_t meta = 0;
  };

  static PyObject* build(const TaggedCode& w) {
    return to_python(std::tuple<RecurringText, SharedText, quarnel_hsh::hsh_code::HSHCode>(
        RecurringText{w.word}, SharedText{w.tag}, w.code));
  }

  Slot* slots_ = new Slot[std::size_t{1} << kSlotBits];
};

}  // namespace

PyObject* to_python(std::vector<TaggedCode> words) {
  const std::size_t n = words.size();
  PyRef list(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  RecentTriples& cache = RecentTriples::instance();
  // Most words are served from the cache, and its slots and triples are
  // rarely still in the processor's cache: their loads are started a few
  // words ahead, the slot's first, then the triple's, so that they overlap.
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kRing = 16;  // a power of two above kAhead
  RecentTriples::Key keys[kRing];
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
    keys[i] = RecentTriples::key_of(words[i]);
    cache.prefetch_slot(keys[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      RecentTriples::Key& ahead = keys[(i + kAhead) % kRing];
      ahead = RecentTriples::key_of(words[i + kAhead]);
      cache.prefetch_slot(ahead);
    }
    if (i + kAhead / 2 < n) cache.prefetch_triple(keys[(i + kAhead / 2) % kRing]);
    PyObject* item = cache.get(keys[i % kRing], words[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace quarnel_py
