// WalRecord: one write-ahead record as read back from the `wal` table.
//
// The store keeps bytes; what the code sequence says is the core's to read
// (hsh_code::decode_seq_into).
#pragma once

#include <cstdint>
#include <string>

namespace quarnel_store {

// The record type written for an inserted document; the only type with a writer.
inline constexpr std::uint8_t kRecordInsert = 1;

struct WalRecord {
  std::uint8_t record_type = kRecordInsert;  // normalised, see normalize_record_type
  std::int64_t timestamp_ms = 0;
  std::uint64_t doc_id = 0;   // the stored signed value taken as unsigned
  std::string hsh_seq_bytes;  // the stored code sequence, as stored (the core decodes it)
  std::int64_t seq = 0;       // the row's seq, when the read asked for it
};

// Types 1, 2 and 3 stay; every other stored type reads as 1.  Types 2 and 3
// have no writer; files may hold them, so they are read and kept
// (docs/reference.md, "Kept for compatibility").
constexpr std::uint8_t normalize_record_type(std::uint8_t stored) {
  return stored == 2 || stored == 3 ? stored : kRecordInsert;
}

}  // namespace quarnel_store
