// The flushed index: what a flush saves beside the drawer rows so that the
// next open can load the index instead of replaying every write-ahead row.
//
// A memory knows, while it can prove it, the write-ahead row up to which
// its index is exactly what a replay of the file builds (its cover point).
// A flush then writes, in the transaction of the drawer rows, the word
// index's lists (`index_words`), the rest of the in-memory index
// (`index_state`) and one `meta` row, kMetaKey, naming the cover point and
// checking every row saved.  A flush that cannot prove it deletes that row.
//
// Opening trusts the saved index only when the meta row parses, the cover
// point's write-ahead row is still there with its id, and every saved row
// is there, unchanged, and no other; then only the write-ahead rows after
// the cover point are replayed.  Anything else replays the whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/archive_index.h"
#include "index/doc_lengths.h"
#include "index/word_index.h"
#include "store/sqlite_backend.h"
#include "util/result.h"

namespace quarnel_core::flushed_index {

inline constexpr char kMetaKey[] = "flushed_index";

// The write-ahead row `seq` (whose doc_id is `doc_id`) and every row
// before it are exactly what the index holds.
struct CoverPoint {
  std::int64_t seq = 0;
  std::uint64_t doc_id = 0;
};

// The meta row's value, as text: "v2 seq=... doc=... next=... rows=... sum=...".
struct Record {
  CoverPoint cover;
  std::uint64_t next_doc_id = 1;  // the counter after replaying through the cover point
  std::uint64_t rows = 0;         // rows saved: drawer rows, word lists and parts
  std::uint64_t sum = 0;          // the sum of their checks (RowChecks)

  std::string format() const;
  static std::optional<Record> parse(std::string_view text);
};

// The check of the saved rows: each row's CRC-32, over its table, its key
// and its bytes, summed modulo 2^64, and the number of rows.
class RowChecks {
 public:
  void add_drawer_row(std::uint8_t drawer, std::uint16_t key, std::string_view stored);
  void add_word_row(std::uint64_t key, std::string_view bytes);
  void add_bitmap_row(std::uint64_t key, std::string_view bytes);
  void add_part(std::string_view name, std::string_view bytes);
  // The meta row's own claim (its cover point and counter) and the CRC-32 of
  // the code bytes of the cover point's row, counted as a row, so that an
  // edit of those fields or of that row does not check out either.
  void add_claim(CoverPoint cover, std::uint64_t next_doc_id, std::uint32_t row_crc);
  // Counts the rows of `other` as well.
  void add_all(const RowChecks& other) {
    rows_ += other.rows_;
    sum_ += other.sum_;
  }

  std::uint64_t rows() const { return rows_; }
  std::uint64_t sum() const { return sum_; }

 private:
  void add(char table, std::uint64_t key, std::string_view head, std::string_view body);

  std::uint64_t rows_ = 0;
  std::uint64_t sum_ = 0;
};

// The parts of `index_state`.
struct Parts {
  static std::string drawer(std::uint8_t n);  // "drawer_00" .. "drawer_0F"
  static constexpr char kArchive[] = "archive";
  static constexpr char kWords[] = "words";
  static constexpr char kLengths[] = "lengths";
};

// What the file's `index_words` and `index_bitmaps` rows are, as far as a
// memory knows: the marks of the lists and bitmaps say what of them is
// saved (WordIndex::save_lists, save_bitmaps), and these the checks of the
// rows.  Unknown after a full replay or a flush
// that failed; the next save then writes every list again, whole.
struct SavedWords {
  bool known = false;
  RowChecks checks;
  // The meta row saved with them: another writer's flush since replaces it.
  std::string meta;
};

// Saves the word lists and the parts, then the meta row, inside the open
// transaction of a flush whose drawer rows `checks` already counts.  Only
// what the word lists gained is written while `saved` is known and the
// rows stay few; `saved` is left as the rows will be once the transaction
// commits (the caller forgets it when it does not).  Asks
// interrupt_requested() every so many rows when `interruptible`.
quarnel::Status<quarnel_store::StoreError> save(
    quarnel_store::sqlite::SQLiteBackend& store,
    const quarnel_index::archive_index::ArchiveIndex& index,
    quarnel_index::word_index::WordIndex& words,
    const quarnel_index::doc_lengths::DocLengths& lengths, CoverPoint cover,
    std::uint64_t next_doc_id, RowChecks checks, SavedWords& saved, bool interruptible,
    bool& interrupted);
// The meta row as the file holds it now (empty when there is none), for
// save() to compare with SavedWords::meta; read before the flush deletes it.
quarnel::Result<std::string, quarnel_store::StoreError> current_meta(
    quarnel_store::sqlite::SQLiteBackend& store);

// Loads the saved index into empty objects.  True when it checks out
// against `record` (and `saved` then describes the word rows); false when
// it does not, the objects then holding anything and to be discarded.
// Store errors are returned as such.
quarnel::Result<bool, quarnel_store::StoreError> load(
    quarnel_store::sqlite::SQLiteBackend& store, const Record& record,
    quarnel_index::archive_index::ArchiveIndex& index, quarnel_index::word_index::WordIndex& words,
    quarnel_index::doc_lengths::DocLengths& lengths, SavedWords& saved, bool& interrupted);

}  // namespace quarnel_core::flushed_index
