/*
 * Checks the rendered text, kind and code of errors, and how stored write-ahead record types are
 * normalised, by walking tables of inputs and expected results.
 */
#include "store/store_error.h"

#include <gtest/gtest.h>

#include "store/wal_record.h"

namespace quarnel_store {
namespace {

TEST(StoreError, DisplayTextsOfEachKind) {
  // The empty config payload shows that the prefix is still written, trailing space included.
  struct Case {
    StoreError e;
    StoreError::Kind kind;
    const char* want;
  } cases[] = {
      {StoreError::io(kPoisonedLockText), StoreError::Kind::Io,
       "IO 错误: mutex poison: poisoned lock: another task failed inside"},
      {StoreError::sqlite(5, "database is locked"), StoreError::Kind::Sqlite,
       "SQLite 错误: database is locked"},
      {StoreError::wal_corrupt("seq 3"), StoreError::Kind::WalCorrupt, "WAL 损坏: seq 3"},
      {StoreError::config(""), StoreError::Kind::Config, "配置错误: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.display(), c.want);
  }
  EXPECT_EQ(StoreError::sqlite(5, "database is locked").sqlite_code(), 5);
  EXPECT_EQ(StoreError::io("x").sqlite_code(), 0);
}

TEST(WalRecord, RecordTypesOtherThanTwoAndThreeReadAsInsert) {
  struct Case {
    std::uint8_t stored, want;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {200, 1}, {255, 1}};
  // Widened to int because a uint8_t streams as a character, which would make a failing value
  // unreadable.
  for (const Case& c : cases) EXPECT_EQ(normalize_record_type(c.stored), c.want) << int{c.stored};
}

}  // namespace
}  // namespace quarnel_store
