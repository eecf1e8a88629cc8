/*
 * Renders an error as a prefix chosen by its kind plus the payload; the SQLite code is left out.
 */
#include "store/store_error.h"

namespace quarnel_store {

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "IO 错误: " + text_;
    case Kind::Sqlite:
      return "SQLite 错误: " + text_;
    case Kind::WalCorrupt:
      return "WAL 损坏: " + text_;
    case Kind::Config:
      return "配置错误: " + text_;
  }
  return text_;
}

}  // namespace quarnel_store
