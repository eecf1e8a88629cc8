// StoreError: the error of every store operation.
#pragma once

#include <sqlite3.h>

#include <string>

namespace quarnel_store {

// Payload of StoreError::Kind::Io when the connection lock was left poisoned
// by an operation aborted while holding it.
inline constexpr char kPoisonedLockText[] =
    "mutex poison: poisoned lock: another task failed inside";

class StoreError {
 public:
  enum class Kind { Io, Sqlite, WalCorrupt, Config };

  static StoreError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }
  // A failure of the SQLite layer: `code` is SQLite's extended result code
  // (0 when the failure is a conversion of ours rather than a SQLite call),
  // `description` SQLite's own message where it has one.
  static StoreError sqlite(int code, std::string description) {
    return {Kind::Sqlite, code, std::move(description)};
  }
  static StoreError wal_corrupt(std::string text) { return {Kind::WalCorrupt, 0, std::move(text)}; }
  static StoreError config(std::string text) { return {Kind::Config, 0, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text, or for Sqlite the layer's description.
  const std::string& text() const { return text_; }
  // SQLite's extended result code for Kind::Sqlite; 0 otherwise.
  int sqlite_code() const { return code_; }
  // True when SQLite stopped because the interrupt check asked it to
  // (SQLITE_INTERRUPT); the caller reports the interruption, not this text.
  bool interrupted() const { return kind_ == Kind::Sqlite && (code_ & 0xFF) == SQLITE_INTERRUPT; }

  // "IO 错误: …", "SQLite 错误: …", "WAL 损坏: …" or "配置错误: …".
  std::string display() const;

 private:
  StoreError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  int code_;
  std::string text_;
};

}  // namespace quarnel_store
