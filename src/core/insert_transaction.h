// InsertTransaction: the store's side of inserting a batch.  The rows of
// consecutive texts are written in one SQLite transaction; when it cannot
// commit, what survived is made durable by writing it again, in as few
// transactions as succeed; and the caller hears how many texts are durable.
//
// It keeps the seq of the last write-ahead row its memory has accounted
// for (`seen_seq`, the memory's), so that it can tell other writers' rows
// from its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/batch_encoder.h"
#include "store/sqlite_backend.h"
#include "store/store_error.h"
#include "util/result.h"

namespace quarnel_core {

class InsertTransaction {
 public:
  InsertTransaction(quarnel_store::sqlite::SQLiteBackend& store, BatchEncoder& batch,
                    bool keep_words, std::int64_t& seen_seq)
      : store_(store), batch_(batch), keep_words_(keep_words), seen_seq_(seen_seq) {}
  InsertTransaction(const InsertTransaction&) = delete;
  InsertTransaction& operator=(const InsertTransaction&) = delete;

  // Begins (taking the write lock) and looks at the rows written since
  // seen_seq: whether another writer added any, and the largest id among
  // them, past which the ids of this transaction must start.
  struct Begun {
    bool others_wrote = false;
    std::optional<std::uint64_t> their_largest_id;
  };
  quarnel::Result<Begun, quarnel_store::StoreError> begin();

  // Writes the rows of text k under the id it carries: the write-ahead row,
  // the `docs` row and (when words are kept) the `words` row.  A failed
  // `words` row counts as a failed `docs` row: the write-ahead row stands.
  enum class Step { WalRow, DocRow };
  struct Failure {
    Step step;
    quarnel_store::StoreError error;
  };
  std::optional<Failure> write(std::size_t k);

  // Makes texts [from, end) durable, and with them the write-ahead row of
  // text `end` when with_wal_of_end: commits the transaction when SQLite
  // kept it open, else (or when the commit fails) writes the rows again, in
  // as few transactions as succeed (halving after a failure, so that a
  // lasting failure that depends on size, a full disk, still leaves the
  // longest prefix that fits).  Stops at once when the write lock cannot be
  // had, or ids from `from` on have meanwhile been taken by another writer.
  struct Durable {
    std::size_t texts;  // durable from `from` on
    bool rewritten;     // written again: their seqs are not the ones first written
    // Why the transaction did not commit as it was, when it was open.
    std::optional<quarnel_store::StoreError> commit_error;
  };
  Durable make_durable(std::size_t from, std::size_t end, bool with_wal_of_end);

  // Abandons the transaction (nothing of it stays).
  void rollback() { (void)store_.rollback(); }

  // The seq of the last write-ahead row written in the transaction.
  std::int64_t last_seq() const { return last_seq_; }

 private:
  enum class Again { Committed, Failed, Refused };
  // The rows of text p, as write() describes them; the seq of its
  // write-ahead row, or the step that failed.
  quarnel::Result<std::int64_t, Failure> write_rows(const EncodedText& p);
  Again write_again(std::size_t from, std::size_t end, bool with_wal_of_end);

  quarnel_store::sqlite::SQLiteBackend& store_;
  BatchEncoder& batch_;
  const bool keep_words_;
  std::int64_t& seen_seq_;
  std::int64_t last_seq_ = 0;
};

}  // namespace quarnel_core
