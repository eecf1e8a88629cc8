#include "core/flushed_index.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "util/coding.h"
#include "util/crc32.h"
#include "util/helper_thread.h"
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
constexpr char kClaim = 'M';
constexpr char kBitmapTable = 'B';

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
  if (text.front() != ' ' || text.size() == 1) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// ---- the meta row ----------------------------------------------------------

std::string Record::format() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "v2 seq=%lld doc=%llu next=%llu rows=%llu sum=%llu",
                static_cast<long long>(cover.seq), static_cast<unsigned long long>(cover.doc_id),
                static_cast<unsigned long long>(next_doc_id), static_cast<unsigned long long>(rows),
                static_cast<unsigned long long>(sum));
  return buf;
}

std::optional<Record> Record::parse(std::string_view text) {
  if (text.substr(0, 3) != "v2 ") return std::nullopt;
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
  char prefix[9];
  prefix[0] = table;
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<char>(key >> (8 * i));
  std::uint32_t crc = quarnel::crc32(0, std::string_view(prefix, sizeof prefix));
  crc = quarnel::crc32(crc, head);
  crc = quarnel::crc32(crc, body);
  sum_ += crc;
  ++rows_;
}

void RowChecks::add_drawer_row(std::uint8_t drawer, std::uint16_t key, std::string_view stored) {
  add(kDrawerTable, std::uint64_t{drawer} << 16 | key, {}, stored);
}

void RowChecks::add_word_row(std::uint64_t key, std::string_view bytes) {
  add(kWordTable, key, {}, bytes);
}

void RowChecks::add_bitmap_row(std::uint64_t key, std::string_view bytes) {
  add(kBitmapTable, key, {}, bytes);
}

void RowChecks::add_part(std::string_view name, std::string_view bytes) {
  std::string head(name);
  head.push_back('\0');
  add(kStateTable, 0, head, bytes);
}

void RowChecks::add_claim(CoverPoint cover, std::uint64_t next_doc_id, std::uint32_t row_crc) {
  std::string fields;
  quarnel::coding::put_le64(fields, static_cast<std::uint64_t>(cover.seq));
  quarnel::coding::put_le64(fields, cover.doc_id);
  quarnel::coding::put_le64(fields, next_doc_id);
  quarnel::coding::put_le64(fields, row_crc);
  add(kClaim, 0, {}, fields);
}

std::string Parts::drawer(std::uint8_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "drawer_%02X", unsigned{n});
  return buf;
}

// ---- saving ----------------------------------------------------------------

Status<StoreError> save(SQLiteBackend& store, const ArchiveIndex& index, WordIndex& words,
                        const DocLengths& lengths, CoverPoint cover, std::uint64_t next_doc_id,
                        RowChecks checks, SavedWords& saved, bool interruptible,
                        bool& interrupted) {
  // What cannot be saved is left unclaimed, not an error of the flush: the
  // cover point's row gone (by hand), lengths kept by id, a list too long.
  auto at = store.wal_row_at(cover.seq);
  if (!at) return err(std::move(at).error());
  if (!*at || (*at)->doc_id != cover.doc_id) return Unit{};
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
    if (!lengths.save(image)) return Unit{};
    parts.emplace_back(Parts::kLengths, std::move(image));
  }

  // Every list again, whole, when the rows are not known, when the pieces
  // since the last whole save have become many (WordIndex::lists_due_whole),
  // or when a bitmap has as many rows as it may have or was dropped.
  const bool whole = !saved.known || words.lists_due_whole() ||
                     words.most_bitmap_parts() + 1 >= WordIndex::kMaxParts ||
                     words.bitmaps_dropped_since_save();
  if (whole) {
    saved = SavedWords{};
    auto cleared = store.clear_word_lists();
    if (cleared) cleared = store.clear_bitmap_rows();
    if (!cleared) return err(std::move(cleared).error());
  }
  std::optional<StoreError> failure;
  std::uint64_t rows = 0;
  const bool all_saved = words.save_lists(whole, [&](const WordIndex::Row& row) {
    if (interruptible && ++rows % kInterruptRows == 0 && quarnel::interrupt_requested()) {
      interrupted = true;
      return false;
    }
    auto put = store.put_word_list(row.key, row.bytes);
    if (!put) {
      failure = std::move(put).error();
      return false;
    }
    saved.checks.add_word_row(row.key, row.bytes);
    return true;
  });
  if (interrupted) return Unit{};
  if (failure) return err(std::move(*failure));
  if (!all_saved) {
    saved = SavedWords{};
    return Unit{};
  }
  const bool bitmaps_saved = words.save_bitmaps(whole, [&](const WordIndex::Row& row) {
    auto put = store.put_bitmap_row(row.key, row.bytes);
    if (!put) {
      failure = std::move(put).error();
      return false;
    }
    saved.checks.add_bitmap_row(row.key, row.bytes);
    return true;
  });
  if (failure) return err(std::move(*failure));
  if (!bitmaps_saved) {
    saved = SavedWords{};
    return Unit{};
  }
  saved.known = true;
  checks.add_all(saved.checks);
  {
    // After the rows: the image names how many words of each bitmap they hold.
    std::string image;
    words.save_image(image);
    parts.emplace_back(Parts::kWords, std::move(image));
  }
  for (const auto& [name, bytes] : parts) {
    auto put = store.put_index_state(name, bytes);
    if (!put) return err(std::move(put).error());
    checks.add_part(name, bytes);
  }
  // The cover point's row as it stands, which the open compares.
  checks.add_claim(cover, next_doc_id, (*at)->bytes_crc);
  Record r;
  r.cover = cover;
  r.next_doc_id = next_doc_id;
  r.rows = checks.rows();
  r.sum = checks.sum();
  saved.meta = r.format();
  return store.put_meta(kMetaKey, saved.meta);
}

Result<std::string, StoreError> current_meta(SQLiteBackend& store) {
  auto meta = store.get_meta(kMetaKey);
  if (!meta) return err(std::move(meta).error());
  return meta->value_or(std::string());
}

// ---- loading ---------------------------------------------------------------

namespace {

// The word lists, read on a connection of their own and a second thread
// while this one reads the drawers.
struct WordLists {
  bool agrees = true;
  bool out_of_memory = false;
  std::optional<StoreError> error;
  RowChecks checks;
};

// `stop` says whether to stop; on a second thread it may not ask for
// signals itself.
void load_word_lists(SQLiteBackend& store, WordIndex& words, const std::function<bool()>& stop,
                     WordLists& out) {
  try {
    auto lists_read = store.scan_word_lists([&](std::int64_t key, std::string_view bytes) {
      if (key < 0) {
        out.agrees = false;
      } else {
        out.agrees = words.restore_row(static_cast<std::uint64_t>(key), bytes);
        out.checks.add_word_row(static_cast<std::uint64_t>(key), bytes);
      }
      return out.agrees && !stop();
    });
    if (!lists_read) out.error = std::move(lists_read).error();
    if (out.agrees && !words.end_restore()) out.agrees = false;
  } catch (const std::bad_alloc&) {
    out.out_of_memory = true;
  }
}

}  // namespace

Result<bool, StoreError> load(SQLiteBackend& store, const Record& record, ArchiveIndex& index,
                              WordIndex& words, DocLengths& lengths, SavedWords& saved,
                              bool& interrupted) {
  auto at = store.wal_row_at(record.cover.seq);
  if (!at) return err(std::move(at).error());
  if (!*at || (*at)->doc_id != record.cover.doc_id) return false;
  const std::uint32_t row_crc = (*at)->bytes_crc;

  // The parts, each restored as it is read.
  RowChecks checks;
  bool agrees = true;
  std::array<bool, ArchiveIndex::kDrawers> drawers{};
  bool archive = false, word_image = false, length_image = false;
  // A part may be megabytes, the word index's in particular: a signal is
  // answered within each, and between them.
  const auto asked = [&] {
    if (quarnel::interrupt_requested()) interrupted = true;
    return interrupted;
  };
  auto parts_read = store.scan_index_state([&](std::string_view name, std::string_view bytes) {
    if (asked()) return false;
    checks.add_part(name, bytes);
    if (name == Parts::kArchive) {
      archive = index.restore_header(bytes);
    } else if (name == Parts::kWords) {
      word_image = words.begin_restore(bytes, asked);
    } else if (name == Parts::kLengths) {
      length_image = lengths.restore(bytes, asked);
    } else {
      std::uint8_t n = 0;
      while (n < ArchiveIndex::kDrawers && name != Parts::drawer(n)) ++n;
      agrees = n < ArchiveIndex::kDrawers && index.drawer_to_restore(n)->begin_restore(bytes);
      if (agrees) drawers[n] = true;
    }
    return agrees;
  });
  if (!parts_read) return err(std::move(parts_read).error());
  if (interrupted || !agrees || !archive || !word_image || !length_image) return false;
  for (bool d : drawers) {
    if (!d) return false;
  }

  // The word lists on a second connection and thread, when they can be had.
  std::atomic<bool> stop{false};
  std::atomic<bool> read{false};  // the second thread is done
  WordLists lists;
  std::unique_ptr<SQLiteBackend> second;
  std::thread reader;
  if (auto opened = SQLiteBackend::open(store.path()); opened && (*opened)->begin_read()) {
    second = std::move(opened).value();
    try {
      reader = quarnel::start_helper_thread([&second, &words, &stop, &lists, &read] {
        load_word_lists(
            *second, words, [&stop] { return stop.load(std::memory_order_relaxed); }, lists);
        read.store(true);
      });
    } catch (const std::system_error&) {
      // Read on this thread after the drawers.
    }
  }
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      if (t.joinable()) {
        stop.store(true);
        t.join();
      }
    }
  } join{reader, stop};

  for (std::uint8_t n = 0; n < ArchiveIndex::kDrawers && agrees && !interrupted; ++n) {
    auto* drawer = index.drawer_to_restore(n);
    auto rows_read = store.scan_drawer(n, [&](std::int64_t key, std::string_view bytes) {
      if (key < 0 || key > 0xFFFF) {
        agrees = false;
      } else {
        const auto k = static_cast<std::uint16_t>(key);
        agrees = drawer->restore_list(k, bytes);
        checks.add_drawer_row(n, k, bytes);
      }
      // A drawer row may be megabytes: asked at every one.
      if (quarnel::interrupt_requested()) interrupted = true;
      return agrees && !interrupted;
    });
    if (!rows_read) return err(std::move(rows_read).error());
    if (agrees && !interrupted) agrees = drawer->end_restore();
  }
  if (!agrees || interrupted) return false;

  // The bitmaps' rows, here too: they touch the bitmaps only.
  RowChecks bitmap_checks;
  auto bitmaps_read = store.scan_bitmap_rows([&](std::int64_t key, std::string_view bytes) {
    agrees = key >= 0 && words.restore_bitmap_row(static_cast<std::uint64_t>(key), bytes);
    bitmap_checks.add_bitmap_row(static_cast<std::uint64_t>(key), bytes);
    if (quarnel::interrupt_requested()) interrupted = true;
    return agrees && !interrupted;
  });
  if (!bitmaps_read) return err(std::move(bitmaps_read).error());
  if (interrupted || !agrees || !words.end_restore_bitmaps()) return false;

  if (reader.joinable()) {
    // Waiting for the word lists, this thread still answers a signal.
    while (!read.load()) {
      if (quarnel::interrupt_requested()) {
        interrupted = true;
        return false;  // the second thread is stopped and joined on the way out
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
  } else {
    std::uint64_t lists_read = 0;
    load_word_lists(
        store, words,
        [&] {
          if (++lists_read % kInterruptRows == 0 && quarnel::interrupt_requested())
            interrupted = true;
          return interrupted;
        },
        lists);
    if (interrupted) return false;
  }
  if (lists.out_of_memory) throw std::bad_alloc();
  if (lists.error) return err(std::move(*lists.error));
  if (!lists.agrees) return false;
  checks.add_all(lists.checks);
  checks.add_all(bitmap_checks);
  checks.add_claim(record.cover, record.next_doc_id, row_crc);
  if (checks.rows() != record.rows || checks.sum() != record.sum) return false;
  saved.known = true;
  saved.checks = lists.checks;
  saved.checks.add_all(bitmap_checks);
  saved.meta = record.format();
  return true;
}

}  // namespace quarnel_core::flushed_index
