/*
 * Encodes the texts into plain rows first, then times storing them. encode_rows copies each text's
 * bytes, words and checksum into parallel vectors, and write_rows_alone walks these with one
 * index, so entry k of each must belong to the same document. A failure ends the run with an empty
 * result or -1.
 */
#include "rows_alone.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/batch_encoder.h"
#include "hsh/encoder.h"
#include "store/background_checkpoint.h"
#include "store/sqlite_backend.h"
#include "util/clock.h"

namespace quarnel_bench {

namespace {

using quarnel_store::sqlite::BackgroundCheckpoint;
using quarnel_store::sqlite::SQLiteBackend;

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace

std::optional<EncodedRows> encode_rows(std::span<const std::string_view> texts) {
  auto encoder = quarnel_hsh::encoder::Encoder::with_config({});
  if (!encoder) return std::nullopt;
  EncodedRows rows;
  quarnel_core::BatchEncoder batch(*encoder, texts, 0, 0, true);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const quarnel_core::EncodedText* p = batch.get(k);
    if (p == nullptr) return std::nullopt;
    rows.bytes.emplace_back(p->bytes);
    rows.words.emplace_back(p->words);
    rows.checksums.push_back(p->checksum);
    // Only after the copies above, since p points into the batch.
    batch.release_before(k);
  }
  return rows;
}

double write_rows_alone(const std::string& path, const EncodedRows& rows, bool words) {
  remove_database(path);
  double ms = -1;
  {
    auto opened = SQLiteBackend::open(path);
    if (!opened) return -1;
    SQLiteBackend& store = **opened;
    (void)store.set_cache_kib(SQLiteBackend::kWideCacheKib);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    {
      // Destroyed before the clock is read below, so the time its destructor takes is counted.
      const BackgroundCheckpoint checkpoints(store);
      const std::size_t n = rows.bytes.size();
      for (std::size_t k = 0; k < n && ok;) {
        ok = store.begin().ok();
        // end is fixed as the transaction begins while k moves on: 100000 rows commit as 65536,
        // then 34464.
        for (const std::size_t end = std::min(n, k + kDocumentsPerCommit); k < end && ok; ++k) {
          const std::uint64_t id = k + 1;
          ok = store.append_insert_record(id, quarnel::now_ms(), rows.bytes[k], rows.checksums[k])
                   .ok() &&
               store.put_document(id, rows.bytes[k], quarnel::now_ms()).ok() &&
               (!words || store.put_words(id, rows.words[k]).ok());
        }
        ok = ok && store.commit().ok();
      }
    }
    if (ok)
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  // The scope above has closed, so the store is destroyed before its files are removed.
  remove_database(path);
  return ms;
}

}  // namespace quarnel_bench
