#include "core/flushed_index.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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
  if (text.front() != ' ' || text.size() == 1) return false;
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

void RowChecks::add_list(char table, std::uint64_t key, const PostingList& list) {
  std::uint8_t head[quarnel::coding::kMaxVarint64Bytes];
  const std::size_t n = quarnel::coding::encode_varint64(head, list.doc_freq());
  add(table, key, std::string_view(reinterpret_cast<const char*>(head), n), list.body());
}

void RowChecks::add_drawer_row(std::uint8_t drawer, std::uint16_t key, const PostingList& list) {
  add_list(kDrawerTable, std::uint64_t{drawer} << 16 | key, list);
}

void RowChecks::add_word_list(std::uint32_t key, const PostingList& list) {
  add_list(kWordTable, key, list);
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

namespace {

// Checks the loaded lists on a second thread while the rows after them are
// read: the lists do not change once restored.  Without a thread, checks
// them as they come.
class CheckWorker {
 public:
  CheckWorker() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Checked on this thread instead.
    }
  }
  ~CheckWorker() { (void)finish(); }
  CheckWorker(const CheckWorker&) = delete;
  CheckWorker& operator=(const CheckWorker&) = delete;

  void add_drawer_row(std::uint8_t drawer, std::uint16_t key, const PostingList* list) {
    pending_.push_back({drawer, key, list});
    if (pending_.size() >= kBatch) post();
  }
  void add_word_list(std::uint32_t key, const PostingList* list) {
    pending_.push_back({kWords, key, list});
    if (pending_.size() >= kBatch) post();
  }

  // Waits for every row posted; the checks of them all.
  const RowChecks& finish() {
    post();
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        done_ = true;
      }
      cv_.notify_one();
      thread_.join();
    }
    return checks_;
  }

 private:
  static constexpr std::size_t kBatch = 256;
  static constexpr std::uint32_t kWords = 0xFF;  // else the drawer
  struct Row {
    std::uint32_t drawer;
    std::uint32_t key;
    const PostingList* list;
  };

  void check(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      if (r.drawer == kWords) {
        checks_.add_word_list(r.key, *r.list);
      } else {
        checks_.add_drawer_row(static_cast<std::uint8_t>(r.drawer), static_cast<std::uint16_t>(r.key),
                               *r.list);
      }
    }
  }
  void post() {
    if (pending_.empty()) return;
    if (!thread_.joinable()) {
      check(pending_);
      pending_.clear();
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(std::move(pending_));
    }
    cv_.notify_one();
    pending_ = {};
    pending_.reserve(kBatch);
  }
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<Row> rows = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      check(rows);
      l.lock();
    }
  }

  std::vector<Row> pending_;
  RowChecks checks_;  // the worker's own once started
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Row>> queue_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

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

  CheckWorker lists;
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
        const auto k = static_cast<std::uint16_t>(key);
        agrees = drawer->restore_list(k, bytes);
        if (agrees) lists.add_drawer_row(n, k, drawer->get(k));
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
      const auto k = static_cast<std::uint32_t>(key);
      agrees = words.restore_list(k, bytes);
      if (agrees) lists.add_word_list(k, words.get(k));
    }
    return keep_going();
  });
  if (!lists_read) return err(std::move(lists_read).error());
  if (!agrees || interrupted || !words.end_restore()) return false;
  checks.add_all(lists.finish());
  return checks.rows() == record.rows && checks.sum() == record.sum;
}

}  // namespace quarnel_core::flushed_index
