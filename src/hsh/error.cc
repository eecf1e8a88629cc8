/*
 * Turns an error's kind into its user-facing text, adding the payload for the three kinds that
 * carry a detail.
 */
#include "hsh/error.h"

namespace quarnel_hsh::error {

std::string EncodeError::display() const {
  switch (kind_) {
    case Kind::UnknownPosTag:
      return "未知词性标签: " + payload_;
    case Kind::ClustersNotLoaded:
      return "聚类中心未加载";
    case Kind::SeedTableNotLoaded:
      return "种子表未加载";
    case Kind::WordMapNotLoaded:
      return "词映射表未加载";
    case Kind::SimOutOfRange:
      return "相似码超出 0-255 范围";
    case Kind::Sim20OutOfRange:
      return "相似码超出 20-bit 范围（0-1,048,575）";
    case Kind::AbsOverflow:
      return "绝对码分配溢出（该簇已满）";
    case Kind::Io:
      return "IO 错误: " + payload_;
    case Kind::Config:
      return "配置错误: " + payload_;
    case Kind::Interrupted:
      return "操作已中断";
  }
  // With no default above, compilers can warn about an unhandled kind; this return serves values
  // outside the enumerators.
  return {};
}

}  // namespace quarnel_hsh::error
