#include "core/insert_transaction.h"

#include <algorithm>
#include <utility>

#include "util/clock.h"

namespace quarnel_core {

using quarnel::err;
using quarnel::Result;
using quarnel_store::StoreError;

Result<InsertTransaction::Begun, StoreError> InsertTransaction::begin() {
  auto began = store_.begin();
  if (!began) return err(std::move(began).error());
  // Under the write lock: no other writer can add rows until the commit.
  auto tail = store_.wal_tail(seen_seq_);
  if (!tail) return err(std::move(tail).error());
  last_seq_ = tail->last_seq;
  Begun b;
  b.others_wrote = tail->last_seq != seen_seq_;
  b.their_largest_id = tail->max_doc_id;
  return b;
}

Result<std::int64_t, InsertTransaction::Failure> InsertTransaction::write_rows(
    const EncodedText& p) {
  auto seq = store_.append_insert_record(p.id, quarnel::now_ms(), p.bytes, p.checksum);
  if (!seq) return err(Failure{Step::WalRow, std::move(seq).error()});
  last_seq_ = *seq;
  auto doc = store_.put_document(p.id, p.bytes, quarnel::now_ms());
  if (!doc) return err(Failure{Step::DocRow, std::move(doc).error()});
  if (keep_words_) {
    auto words = store_.put_words(p.id, p.words);
    if (!words) return err(Failure{Step::DocRow, std::move(words).error()});
  }
  return *seq;
}

std::optional<InsertTransaction::Failure> InsertTransaction::write(std::size_t k) {
  EncodedText& p = *batch_.get(k);
  auto seq = write_rows(p);
  if (!seq) return std::move(seq).error();
  p.seq = *seq;
  return std::nullopt;
}

InsertTransaction::Durable InsertTransaction::make_durable(std::size_t from, std::size_t end,
                                                           bool with_wal_of_end) {
  // SQLite may have undone only a failed statement: the rows before it stand.
  Durable durable{0, true, std::nullopt};
  if (store_.in_transaction()) {
    auto committed = store_.commit();
    if (committed) {
      seen_seq_ = last_seq_;
      return {end - from, false, std::nullopt};
    }
    durable.commit_error = std::move(committed).error();
    (void)store_.rollback();
  }
  std::size_t done = from;
  std::size_t chunk = end - from;
  bool with_extra = with_wal_of_end;
  while (done < end || with_extra) {
    const std::size_t n = std::min(chunk, end - done);
    const bool last = done + n == end;
    const Again r = write_again(done, done + n, last && with_extra);
    if (r == Again::Committed) {
      done += n;
      if (last) break;
      continue;
    }
    if (r == Again::Refused) break;
    if (last && with_extra) {
      // The extra row may be what fails; the documents do not need it.
      with_extra = false;
      continue;
    }
    if (n <= 1) break;
    chunk = n / 2;
  }
  durable.texts = done - from;
  return durable;
}

InsertTransaction::Again InsertTransaction::write_again(std::size_t from, std::size_t end,
                                                        bool with_wal_of_end) {
  // A write lock that cannot be had now will not be had for less either.
  if (!store_.begin()) return Again::Refused;
  auto fail = [&](Again r) {
    (void)store_.rollback();
    return r;
  };
  // Once our rows were rolled back another writer may have taken the same
  // ids; writing them again would repeat an id, so they stay unwritten.
  const std::uint64_t first = batch_.get(from < end || !with_wal_of_end ? from : end)->id;
  auto tail = store_.wal_tail(seen_seq_);
  if (!tail) return fail(Again::Failed);
  if (tail->max_doc_id && *tail->max_doc_id >= first) return fail(Again::Refused);
  last_seq_ = tail->last_seq;
  for (std::size_t k = from; k < end; ++k) {
    if (!write_rows(*batch_.get(k))) return fail(Again::Failed);
  }
  if (with_wal_of_end) {
    const EncodedText& p = *batch_.get(end);
    auto seq = store_.append_insert_record(p.id, quarnel::now_ms(), p.bytes, p.checksum);
    if (!seq) return fail(Again::Failed);
    last_seq_ = *seq;
  }
  if (!store_.commit()) return fail(Again::Failed);
  seen_seq_ = last_seq_;
  return Again::Committed;
}

}  // namespace quarnel_core
