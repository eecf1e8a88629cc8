#include "core/flushed_index.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <utility>

#include "util/coding.h"
#include "util/crc32.h"
#include "util/interrupt.h"

namespace quarnel_core::flushed_index {

using quarnel::err;
using quarnel::Result;
using quarnel::Status;
using quarnel::Unit;
using quarnel_index::archive_index::ArchiveIndex;
using quarnel_index::doc_lengths::DocLengths;
using quarnel_index::posting::PostingList;
using quarnel_index::word_index::WordIndex;
using quarnel_store::StoreError;
using quarnel_store::sqlite::SQLiteBackend;

namespace {

// Rows saved or loaded between two questions whether to stop.
constexpr std::uint64_t kInterruptRows = 1024;

constexpr char kDrawerTable = 'D';
constexpr char kWordTable = 'W';
constexpr char kStateTable = 'S';

// Reads "name=<unsigned>" followed by `end` (a space, or nothing at the end)
// from the front of `text`.
template <typename T>
bool take_field(std::string_view& text, std::string_view name, T& value) {
  if (text.substr(0, name.size()) != name || text.substr(name.size(), 1) != "=") return false;
  text.remove_prefix(name.size() + 1);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr == first) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - first));
  if (text.empty()) return true;
  if (text.front() != ' ') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// ---- the meta row ----------------------------------------------------------

std::string Record::format() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "v1 seq=%lld doc=%llu next=%llu rows=%llu sum=%llu",
                static_cast<long long>(cover.seq), static_cast<unsigned long long>(cover.doc_id),
                static_cast<unsigned long long>(next_doc_id), static_cast<unsigned long long>(rows),
                static_cast<unsigned long long>(sum));
  return buf;
}

std::optional<Record> Record::parse(std::string_view text) {
  if (text.substr(0, 3) != "v1 ") return std::nullopt;
  text.remove_prefix(3);
  Record r;
  if (!take_field(text, "seq", r.cover.seq) || !take_field(text, "doc", r.cover.doc_id) ||
      !take_field(text, "next", r.next_doc_id) || !take_field(text, "rows", r.rows) ||
      !take_field(text, "sum", r.sum) || !text.empty() || r.cover.seq <= 0) {
    return std::nullopt;
  }
  return r;
}

// ---- checks ----------------------------------------------------------------

void RowChecks::add(char table, std::uint64_t key, std::string_view head, std::string_view body) {
  std::string prefix(1, table);
  quarnel::coding::put_le64(prefix, key);
  std::uint32_t crc = quarnel::crc32(0, prefix);
  crc = quarnel::crc32(crc, head);
  crc = quarnel::crc32(crc, body);
  sum_ += crc;
  ++rows_;
}

void RowChecks::add_drawer_row(std::uint8_t drawer, std::uint16_t key, std::string_view stored) {
  add(kDrawerTable, std::uint64_t{drawer} << 16 | key, {}, stored);
}

void RowChecks::add_list(char table, std::uint64_t key, const PostingList& list) {
  std::string head;
  quarnel::coding::put_varint64(head, list.doc_freq());
  add(table, key, head, list.body());
}

void RowChecks::add_word_list(std::uint32_t key, std::string_view stored) {
  add(kWordTable, key, {}, stored);
}

void RowChecks::add_part(std::string_view name, std::string_view bytes) {
  std::string head(name);
  head.push_back('\0');
  add(kStateTable, 0, head, bytes);
}

std::string Parts::drawer(std::uint8_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "drawer_%02X", unsigned{n});
  return buf;
}

// ---- saving ----------------------------------------------------------------

Status<StoreError> save(SQLiteBackend& store, const ArchiveIndex& index, const WordIndex& words,
                        const DocLengths& lengths, CoverPoint cover, std::uint64_t next_doc_id,
                        RowChecks checks, bool interruptible, bool& interrupted) {
  std::vector<std::pair<std::string, std::string>> parts;
  {
    std::string image;
    index.save_header(image);
    parts.emplace_back(Parts::kArchive, std::move(image));
  }
  for (std::uint8_t n = 0; n < ArchiveIndex::kDrawers; ++n) {
    std::string image;
    index.drawer(n)->save_image(image);
    parts.emplace_back(Parts::drawer(n), std::move(image));
  }
  {
    std::string image;
    words.save_image(image);
    parts.emplace_back(Parts::kWords, std::move(image));
  }
  {
    std::string image;
    if (!lengths.save(image)) return err(StoreError::config("document lengths cannot be saved"));
    parts.emplace_back(Parts::kLengths, std::move(image));
  }

  std::optional<StoreError> failure;
  std::uint64_t rows = 0;
  std::string stored;
  words.for_each_list([&](std::uint32_t key, const PostingList& list) {
    if (failure || interrupted) return;
    if (interruptible && ++rows % kInterruptRows == 0 && quarnel::interrupt_requested()) {
      interrupted = true;
      return;
    }
    stored.clear();
    quarnel::coding::put_varint64(stored, list.doc_freq());
    stored.append(list.body());
    auto put = store.put_word_list(key, stored);
    if (!put) {
      failure = std::move(put).error();
      return;
    }
    checks.add_word_list(key, stored);
  });
  if (interrupted) return Unit{};
  if (failure) return err(std::move(*failure));
  for (const auto& [name, bytes] : parts) {
    auto put = store.put_index_state(name, bytes);
    if (!put) return err(std::move(put).error());
    checks.add_part(name, bytes);
  }
  Record r;
  r.cover = cover;
  r.next_doc_id = next_doc_id;
  r.rows = checks.rows();
  r.sum = checks.sum();
  return store.put_meta(kMetaKey, r.format());
}

// ---- loading ---------------------------------------------------------------

Result<bool, StoreError> load(SQLiteBackend& store, const Record& record, ArchiveIndex& index,
                              WordIndex& words, DocLengths& lengths, bool& interrupted) {
  RowChecks checks;
  std::map<std::string, std::string, std::less<>> parts;
  auto scanned = store.scan_index_state([&](std::string_view name, std::string_view bytes) {
    checks.add_part(name, bytes);
    parts.emplace(std::string(name), std::string(bytes));
    return true;
  });
  if (!scanned) return err(std::move(scanned).error());
  auto part = [&](std::string_view name) -> const std::string* {
    auto it = parts.find(name);
    return it == parts.end() ? nullptr : &it->second;
  };
  const std::string* archive = part(Parts::kArchive);
  const std::string* word_image = part(Parts::kWords);
  const std::string* length_image = part(Parts::kLengths);
  if (archive == nullptr || word_image == nullptr || length_image == nullptr ||
      !index.restore_header(*archive) || !lengths.restore(*length_image)) {
    return false;
  }

  bool agrees = true;
  std::uint64_t rows = 0;
  auto keep_going = [&] {
    if (++rows % kInterruptRows == 0 && quarnel::interrupt_requested()) interrupted = true;
    return agrees && !interrupted;
  };
  for (std::uint8_t n = 0; n < ArchiveIndex::kDrawers && agrees && !interrupted; ++n) {
    auto* drawer = index.drawer_to_restore(n);
    const std::string* image = part(Parts::drawer(n));
    if (image == nullptr || !drawer->begin_restore(*image)) return false;
    auto rows_read = store.scan_drawer(n, [&](std::int64_t key, std::string_view bytes) {
      if (key < 0 || key > 0xFFFF) {
        agrees = false;
      } else {
        checks.add_drawer_row(n, static_cast<std::uint16_t>(key), bytes);
        agrees = drawer->restore_list(static_cast<std::uint16_t>(key), bytes);
      }
      return keep_going();
    });
    if (!rows_read) return err(std::move(rows_read).error());
    if (agrees && !interrupted) agrees = drawer->end_restore();
  }
  if (!agrees || interrupted) return false;

  if (!words.begin_restore(*word_image)) return false;
  auto lists_read = store.scan_word_lists([&](std::int64_t key, std::string_view bytes) {
    if (key < 0 || key > 0x0FFFFFFF) {
      agrees = false;
    } else {
      checks.add_word_list(static_cast<std::uint32_t>(key), bytes);
      agrees = words.restore_list(static_cast<std::uint32_t>(key), bytes);
    }
    return keep_going();
  });
  if (!lists_read) return err(std::move(lists_read).error());
  if (!agrees || interrupted || !words.end_restore()) return false;
  return checks.rows() == record.rows && checks.sum() == record.sum;
}

}  // namespace quarnel_core::flushed_index
