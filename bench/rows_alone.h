// The rows insert_batch writes, written alone: what SQLite takes to store a
// batch's documents when nothing else is done, the least insert_batch can
// take on one connection.
//
// The texts are encoded beforehand, untimed, by the batch encoder
// insert_batch uses; then a new file takes, for every document in order,
// its `wal` row and its `docs` row, and with the words its `words` row,
// through the same statements, with the same wide page cache and the same
// checkpoints on a thread of their own as a large batch, committing every
// kDocumentsPerCommit documents.  No index is kept, so nothing is flushed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_bench {

struct EncodedRows {
  std::vector<std::string> bytes;  // each document's stored codes
  std::vector<std::string> words;  // each document's stored words
  std::vector<std::uint32_t> checksums;
};

// Documents committed together (insert_batch commits every quarter
// second, some 100,000 documents of a line each).
inline constexpr std::size_t kDocumentsPerCommit = 65536;

// The rows of `texts`, their words among them; none when a text does not
// encode.
std::optional<EncodedRows> encode_rows(std::span<const std::string_view> texts);

// Milliseconds of writing `rows` into a new database at `path` (removed
// before and after), with their words rows when `words`; negative when a
// statement fails.
double write_rows_alone(const std::string& path, const EncodedRows& rows, bool words);

}  // namespace quarnel_bench
