// MemoryError: the error of every Memory operation.  Python sees its
// display text inside a RuntimeError.
#pragma once

#include <string>

#include "hsh/error.h"

namespace quarnel_core {

class MemoryError {
 public:
  enum class Kind { Encode, Store, Index, Config, Io, Interrupted, NoMemory };

  static MemoryError encode(quarnel_hsh::error::EncodeError e) {
    if (e.kind() == quarnel_hsh::error::EncodeError::Kind::Interrupted) return interrupted();
    return MemoryError(Kind::Encode, "编码错误: " + e.display());
  }
  // `text` is the display text of the store's error.
  static MemoryError store(std::string text) {
    return MemoryError(Kind::Store, "存储错误: " + std::move(text));
  }
  static MemoryError index(const std::string& text) { return MemoryError(Kind::Index, "索引错误: " + text); }
  static MemoryError config(const std::string& text) { return MemoryError(Kind::Config, "配置错误: " + text); }
  static MemoryError io(const std::string& text) { return MemoryError(Kind::Io, "IO 错误: " + text); }
  // The call stopped because interrupt_requested() said so (util/interrupt.h);
  // the host raises its own exception instead of showing this text.
  static MemoryError interrupted() { return MemoryError(Kind::Interrupted, "操作已中断"); }
  // An allocation failed; the host raises its out-of-memory exception.
  static MemoryError no_memory() { return MemoryError(Kind::NoMemory, "内存不足"); }

  Kind kind() const { return kind_; }
  const std::string& display() const { return display_; }

 private:
  MemoryError(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}
  Kind kind_;
  std::string display_;
};

}  // namespace quarnel_core
