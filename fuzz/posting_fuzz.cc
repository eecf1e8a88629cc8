// Posting lists built by fuzzed sequences of add(), then read back through
// their byte form and their iterators.
//
// The input is a program: each step is one opcode byte and its operands,
// choosing the document (the last one again, a near one, or any 64-bit id,
// so deltas wrap) and the position (near the last one or any 32-bit value,
// so position deltas wrap too), or copying and moving the list.  A plain
// vector model records what was added.  After each of the first steps, then
// after every 32nd and after the last, the list must decode, by an
// independent reading of to_bytes(), to exactly the model, and its
// iterators, byte_size(), body() and doc_freq() must agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "index/posting.h"
#include "util/coding.h"

namespace {

using quarnel_index::posting::PostingList;

struct ModelEntry {
  std::uint64_t doc;
  std::vector<std::uint32_t> positions;
};
using Model = std::vector<ModelEntry>;

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  template <typename T>
  T take() {
    T v{};
    const std::size_t k = n_ < sizeof v ? n_ : sizeof v;
    std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Decodes the byte form with the varint reader alone, knowing nothing of
// the list's own representation.
bool decode(const std::string& bytes, Model& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  std::uint64_t freq;
  if (!quarnel::coding::get_varint64(&p, end, &freq)) return false;
  std::uint64_t doc = 0;
  for (std::uint64_t i = 0; i < freq; ++i) {
    std::uint64_t delta, count;
    if (!quarnel::coding::get_varint64(&p, end, &delta)) return false;
    if (!quarnel::coding::get_varint64(&p, end, &count)) return false;
    doc = i == 0 ? delta : doc + delta;
    ModelEntry e{doc, {}};
    std::uint64_t pos = 0;
    for (std::uint64_t j = 0; j < count; ++j) {
      std::uint64_t d;
      if (!quarnel::coding::get_varint64(&p, end, &d)) return false;
      pos = j == 0 ? d : pos + d;
      e.positions.push_back(static_cast<std::uint32_t>(pos));
    }
    out.push_back(std::move(e));
  }
  return p == end;
}

bool same(const Model& a, const Model& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].doc != b[i].doc || a[i].positions != b[i].positions) return false;
  }
  return true;
}

void check(const PostingList& list, const Model& model) {
  const std::string bytes = list.to_bytes();
  Model decoded;
  FUZZ_CHECK(decode(bytes, decoded));
  FUZZ_CHECK(same(decoded, model));
  FUZZ_CHECK(list.to_bytes() == bytes);
  FUZZ_CHECK(list.byte_size() == bytes.size());
  FUZZ_CHECK(list.doc_freq() == model.size());
  FUZZ_CHECK(list.empty() == model.empty());
  if (!model.empty()) FUZZ_CHECK(list.last_doc_id() == model.back().doc);
  const std::size_t head = quarnel::coding::varint_length(model.size());
  FUZZ_CHECK(list.body() == std::string_view(bytes).substr(head));
  if (list.heap_bytes() == 0) FUZZ_CHECK(list.body().size() <= PostingList::kInlineBytes);

  Model walked;
  for (const auto& e : list.entries()) {
    ModelEntry m{e.doc_id(), {}};
    for (std::uint32_t pos : e.positions()) m.positions.push_back(pos);
    FUZZ_CHECK(m.positions.size() == e.position_count());
    walked.push_back(std::move(m));
  }
  FUZZ_CHECK(same(walked, model));
}

void add(PostingList& list, Model& model, std::uint64_t doc, std::uint32_t pos) {
  list.add(doc, pos);
  if (!model.empty() && model.back().doc == doc) {
    model.back().positions.push_back(pos);
  } else {
    model.push_back({doc, {pos}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  PostingList list;
  Model model;
  check(list, model);
  std::uint64_t last_doc = 0;
  std::uint32_t last_pos = 0;
  // Checking is linear in the list, so it thins out as the list grows.
  unsigned step = 0;
  auto checkpoint = [&] {
    if (++step <= 64 || step % 32 == 0) check(list, model);
  };
  while (!in.empty()) {
    const auto op = in.take<std::uint8_t>();
    switch (op & 7) {
      case 0:  // same document, a later position
        last_pos += 1 + (op >> 3);
        break;
      case 1:  // the next documents, positions restart
        last_doc += 1 + (op >> 3);
        last_pos = op >> 3;
        break;
      case 2:  // any document (deltas may wrap)
        last_doc = in.take<std::uint64_t>();
        last_pos = in.take<std::uint8_t>();
        break;
      case 3:  // any position (position deltas may wrap)
        last_pos = in.take<std::uint32_t>();
        break;
      case 4: {  // copy construction and copy assignment
        PostingList copy(list);
        PostingList other;
        other.add(1, 1);
        other = copy;
        FUZZ_CHECK(copy.to_bytes() == list.to_bytes());
        FUZZ_CHECK(other.to_bytes() == list.to_bytes());
        checkpoint();
        continue;
      }
      case 5: {  // move out and back
        PostingList moved(std::move(list));
        list = std::move(moved);
        checkpoint();
        continue;
      }
      default:  // a run of positions in the same document
        for (unsigned i = 0; i <= (op >> 3); ++i) {
          add(list, model, last_doc, last_pos);
          last_pos += 1 + i;
        }
        checkpoint();
        continue;
    }
    add(list, model, last_doc, last_pos);
    checkpoint();
  }
  check(list, model);
  return 0;
}
