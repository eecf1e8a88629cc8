#include "store/background_checkpoint.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "util/helper_thread.h"
#include "util/temp_dir.h"

namespace quarnel_store::sqlite {
namespace {

namespace fs = std::filesystem;

// The connection's checkpoint threshold as SQLite reports it: 0 while a
// hook other than its own is in place.
int autocheckpoint(SQLiteBackend& store) {
  auto g = store.lock();
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(g->connection(), "PRAGMA wal_autocheckpoint", -1, &s, nullptr);
  const int value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  return value;
}

// `n` transactions of 20 documents of 4000 bytes: some 20 journal pages each.
void write_documents(SQLiteBackend& store, std::uint64_t first, int n) {
  const std::string bytes(4000, 'x');
  for (int t = 0; t < n; ++t) {
    ASSERT_TRUE(store.begin());
    for (int d = 0; d < 20; ++d) ASSERT_TRUE(store.put_document(first++, bytes, 1));
    ASSERT_TRUE(store.commit());
  }
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(BackgroundCheckpointTest, CopiesTheJournalBackWhileTheWriterGoesOn) {
  quarnel::TempDir dir;
  const std::string path = dir.file("m.db");
  auto store = SQLiteBackend::open(path);
  ASSERT_TRUE(store);
  ASSERT_EQ(autocheckpoint(**store), (*store)->journal_pages());
  const auto empty = size_of(path);
  {
    BackgroundCheckpoint checkpoints(**store);
    ASSERT_TRUE(checkpoints.active());
    EXPECT_EQ(autocheckpoint(**store), 0);
    // Some 16 MB of pages: well past the threshold, well short of the most the
    // journal may hold, so only the thread copies pages back.
    write_documents(**store, 1, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (size_of(path) < empty + (std::uintmax_t{8} << 20) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(size_of(path), empty + (std::uintmax_t{8} << 20));
  }
  // SQLite's own checkpoints again, and every row there.
  EXPECT_EQ(autocheckpoint(**store), (*store)->journal_pages());
  write_documents(**store, 4001, 1);
  store->reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*), min(id), max(id) FROM docs", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 4020);
  EXPECT_EQ(sqlite3_column_int(s, 1), 1);
  EXPECT_EQ(sqlite3_column_int(s, 2), 4020);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST(BackgroundCheckpointTest, CommitsCheckpointThemselvesWithoutTheThread) {
  quarnel::TempDir dir;
  const std::string path = dir.file("m.db");
  auto store = SQLiteBackend::open(path);
  ASSERT_TRUE(store);
  {
    const quarnel::testing::NoHelperThreads refused;
    BackgroundCheckpoint checkpoints(**store);
    EXPECT_FALSE(checkpoints.active());
    EXPECT_EQ(autocheckpoint(**store), (*store)->journal_pages());
    write_documents(**store, 1, 200);
  }
  // Copied back by the commits, the journal restarted within its first
  // pages' room.
  EXPECT_LT(size_of(path + "-wal"), std::uintmax_t{8} << 20);

  auto in_memory = SQLiteBackend::open(":memory:");
  ASSERT_TRUE(in_memory);
  BackgroundCheckpoint none(**in_memory);
  EXPECT_FALSE(none.active());
}

}  // namespace
}  // namespace quarnel_store::sqlite
