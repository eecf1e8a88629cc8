#include "hsh/entry_codes.h"

#include <cstdlib>
#include <new>

#include "segment/segmenter.h"

namespace quarnel_hsh::entry_codes {

void EntryCodes::Free::operator()(std::uint64_t* p) const { std::free(p); }

EntryCodes::EntryCodes(std::uint32_t entries)
    : size_(entries),
      slots_(static_cast<std::uint64_t*>(std::calloc(entries, sizeof(std::uint64_t)))) {
  if (!slots_) size_ = 0;
}

EntryCodes* EntryCodes::standard() {
  // Never destroyed: threads of other objects' destructors may still code
  // words while the process exits.
  static EntryCodes* const table = [] {
    auto* t = new (std::nothrow) EntryCodes(quarnel_segment::Segmenter::standard().entries());
    if (t != nullptr && t->size() == 0) {
      delete t;
      t = nullptr;
    }
    return t;
  }();
  return table;
}

}  // namespace quarnel_hsh::entry_codes
