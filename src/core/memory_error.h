// MemoryError: the error of every Memory operation.  Python sees its
// display text inside a RuntimeError.
#pragma once

#include <optional>
#include <string>

#include "hsh/error.h"
#include "store/store_error.h"

namespace quarnel_core {

class MemoryError {
 public:
  enum class Kind { Encode, Store, Index, Config, Io, Interrupted, NoMemory };

  static MemoryError encode(quarnel_hsh::error::EncodeError e) {
    if (e.kind() == quarnel_hsh::error::EncodeError::Kind::Interrupted) return interrupted();
    return MemoryError(Kind::Encode, "编码错误: " + e.display());
  }
  // The store's error is kept whole: its kind and SQLite's extended result
  // code stay readable (store_error()), and the text is made when shown.
  static MemoryError store(quarnel_store::StoreError e) {
    MemoryError m(Kind::Store, {});
    m.store_ = std::move(e);
    return m;
  }
  static MemoryError index(const std::string& text) {
    return MemoryError(Kind::Index, "索引错误: " + text);
  }
  static MemoryError config(const std::string& text) {
    return MemoryError(Kind::Config, "配置错误: " + text);
  }
  static MemoryError io(const std::string& text) {
    return MemoryError(Kind::Io, "IO 错误: " + text);
  }
  // The call stopped because interrupt_requested() said so (util/interrupt.h);
  // the host raises its own exception instead of showing this text.
  static MemoryError interrupted() { return MemoryError(Kind::Interrupted, "操作已中断"); }
  // An allocation failed; the host raises its out-of-memory exception.
  static MemoryError no_memory() { return MemoryError(Kind::NoMemory, "内存不足"); }

  Kind kind() const { return kind_; }
  // The store's error behind Kind::Store; none for every other kind.
  const std::optional<quarnel_store::StoreError>& store_error() const { return store_; }
  std::string display() const { return store_ ? "存储错误: " + store_->display() : display_; }

 private:
  MemoryError(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}
  Kind kind_;
  std::string display_;                             // every kind but Store
  std::optional<quarnel_store::StoreError> store_;  // Store
};

}  // namespace quarnel_core
