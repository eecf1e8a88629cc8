// EncodeError: the error of every fallible encoder operation.
#pragma once

#include <string>

namespace quarnel_hsh::error {

class EncodeError {
 public:
  // Declaration order is part of the type; several kinds have no producer
  // in this system but keep their display texts.
  enum class Kind {
    UnknownPosTag,       // "未知词性标签: {}"
    ClustersNotLoaded,   // "聚类中心未加载"
    SeedTableNotLoaded,  // "种子表未加载"
    WordMapNotLoaded,    // "词映射表未加载"
    SimOutOfRange,       // "相似码超出 0-255 范围"
    Sim20OutOfRange,     // "相似码超出 20-bit 范围（0-1,048,575）"
    AbsOverflow,         // "绝对码分配溢出（该簇已满）"
    Io,                  // "IO 错误: {}"
    Config,              // "配置错误: {}"
    // The caller asked encoding to stop (util/interrupt.h); the host shows
    // its own exception instead of this kind's text, "操作已中断".
    Interrupted,
  };

  static EncodeError unknown_pos_tag(std::string tag) {
    return {Kind::UnknownPosTag, std::move(tag)};
  }
  static EncodeError sim_out_of_range() { return {Kind::SimOutOfRange, {}}; }
  static EncodeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static EncodeError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static EncodeError of(Kind kind) { return {kind, {}}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // The user-facing text.
  std::string display() const;

 private:
  EncodeError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace quarnel_hsh::error
