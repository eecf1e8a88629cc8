/*
 * Calls the snapshot writer on real files, passing small callbacks in place of a database copy.
 * The callbacks also serve as probes: they run after the target was first looked at and before the
 * move, so they can record what the temporary file looks like or change the target in between.
 * Tests then compare the returned error, the bytes at the target and the exact set of names left
 * in the directory, which is how a leftover temporary file shows up.
 */
#include "store/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "util/interrupt.h"
#include "util/temp_dir.h"

namespace quarnel_store::snapshot {
namespace {

namespace fs = std::filesystem;

using quarnel::err;
using quarnel::Status;
using quarnel::TempDir;
using quarnel::Unit;

// Gives "" for a file that cannot be opened as well as for an empty one, so only a comparison with
// non-empty text also proves that the file exists.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file in place, keeping its inode and mode; the writer syncs through a
// descriptor it opened before the copy, so the bytes must land in that same file. The temporary
// stream closes at the end of the statement, which flushes them.
void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A copy that writes `bytes` and remembers where it was asked to write.
struct Copy {
  std::string bytes = "copy";
  // Stays empty until the callback runs, so an empty value means no copy was attempted.
  std::string path;
  bool was_empty = false;
  Status<StoreError> operator()(const std::string& p) {
    path = p;
    // Has to be taken before put() fills the file.
    was_empty = fs::exists(p) && fs::file_size(p) == 0;
    put(p, bytes);
    return Unit{};
  }
};

TEST(Snapshot, CopyIsWrittenBesideTheTargetAndMovedThere) {
  TempDir dir;
  const std::string dst = dir.file("snap.db");
  Copy copy;
  // std::function stores a copy of what it is given; std::ref makes the call record path and
  // was_empty in this object instead.
  auto done = write(dst, std::ref(copy));
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_TRUE(copy.was_empty);
  EXPECT_EQ(fs::path(copy.path).parent_path(), fs::path(dst).parent_path());
  EXPECT_TRUE(fs::path(copy.path).filename().string().starts_with("snap.db."));
  EXPECT_TRUE(copy.path.ends_with(".snapshot-tmp"));
  EXPECT_EQ(read(dst), "copy");
  EXPECT_EQ(names_in(dir.file("")), (std::set<std::string>{"snap.db"}));
}

TEST(Snapshot, NamesThatAreNoFileAreRefused) {
  for (const char* dst : {"", ":memory:", "file:x.db", "file:/tmp/x.db?mode=memory"}) {
    bool called = false;
    auto done = write(dst, [&](const std::string&) -> Status<StoreError> {
      called = true;
      return Unit{};
    });
    ASSERT_FALSE(done.ok()) << dst;
    EXPECT_EQ(done.error().kind(), StoreError::Kind::Config);
    EXPECT_EQ(done.error().display(), "配置错误: 快照目标必须是文件路径");
    EXPECT_FALSE(called) << dst;
  }
}

// Each failure returns SQLite's text for the same target, leaves what was
// at the target as it was and no temporary file.
TEST(Snapshot, FailuresLeaveNoFileBehind) {
  TempDir dir;
  put(dir.file("full.db"), "theirs");
  fs::create_directory(dir.file("sub"));
  // The absent directory is not noticed by the first look, which sees a free name (ENOENT);
  // creating the temporary file there fails, still ahead of the copy.
  const std::string missing = dir.file("missing/snap.db");
  struct Case {
    std::string dst;
    std::string display;
  } cases[] = {
      {dir.file("full.db"), "SQLite 错误: output file already exists"},
      {missing, "SQLite 错误: unable to open database: " + missing},
      {dir.file("sub"), "SQLite 错误: unable to open database: " + dir.file("sub")},
      {dir.file("sub") + "/", "SQLite 错误: unable to open database: " + dir.file("sub") + "/"},
  };
  for (const Case& c : cases) {
    Copy copy;
    auto done = write(c.dst, std::ref(copy));
    ASSERT_FALSE(done.ok()) << c.dst;
    EXPECT_EQ(done.error().display(), c.display);
    EXPECT_TRUE(copy.path.empty()) << "copied although refusable at once: " << c.dst;
  }
  // Here the failure comes from the callback after it has written bytes, so the temporary file
  // exists and must be removed, and the callback's own error must come back unchanged.
  auto failing = write(dir.file("snap.db"), [](const std::string& p) -> Status<StoreError> {
    put(p, "part of a copy");
    return err(StoreError::sqlite(13, "database or disk is full"));
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().display(), "SQLite 错误: database or disk is full");
  EXPECT_EQ(names_in(dir.file("")), (std::set<std::string>{"full.db", "sub"}));
  EXPECT_EQ(read(dir.file("full.db")), "theirs");
  EXPECT_TRUE(fs::is_empty(dir.file("sub")));
}

// Another process may create the target, or write into the empty file that
// was there, while the copy is written: its bytes are kept.
TEST(Snapshot, TargetFilledDuringTheCopyIsKept) {
  TempDir dir;
  struct Case {
    const char* name;
    bool empty_at_start;
    const char* written_meanwhile;  // null: left alone
    bool replaced;
  } cases[] = {
      {"appears.db", false, "theirs", false},
      {"filled.db", true, "theirs", false},
      {"stays-empty.db", true, nullptr, true},
      {"appears-empty.db", false, "", true},
  };
  for (const Case& c : cases) {
    const std::string dst = dir.file(c.name);
    if (c.empty_at_start) put(dst, "");
    auto done = write(dst, [&](const std::string& p) -> Status<StoreError> {
      put(p, "copy");
      // Tests the pointer, not the text: "" still creates an empty file, which counts as
      // replaceable, while null touches nothing.
      if (c.written_meanwhile) put(dst, c.written_meanwhile);
      return Unit{};
    });
    if (c.replaced) {
      ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().display();
      EXPECT_EQ(read(dst), "copy") << c.name;
    } else {
      ASSERT_FALSE(done.ok()) << c.name;
      EXPECT_EQ(done.error().display(), "SQLite 错误: output file already exists");
      EXPECT_EQ(read(dst), c.written_meanwhile) << c.name;
    }
  }
  EXPECT_EQ(names_in(dir.file("")), (std::set<std::string>{"appears.db", "filled.db",
                                                           "stays-empty.db", "appears-empty.db"}));
}

// Syncing a large copy takes long enough to be asked whether to stop.
TEST(Snapshot, InterruptWhileSyncingLeavesNoFile) {
  TempDir dir;
  // Static, so that the lambda below can count without a capture.
  static int asked = 0;
  // Stops at the first question. The 4-byte copy fits in one 16 MB slice, so the sync loop runs
  // once and asks once, provided sync_file_range works on this file system.
  quarnel::set_interrupt_check([] { return ++asked > 0; });
  auto done = write(dir.file("snap.db"), Copy());
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // check installed for later tests.
  quarnel::set_interrupt_check(nullptr);
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().interrupted()) << done.error().display();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(fs::is_empty(dir.file("")));
}

// An empty file made private for the snapshot stays private, while the
// copy is written too.
TEST(Snapshot, ReplacedEmptyFileKeepsItsPermissions) {
  TempDir dir;
  const std::string dst = dir.file("private.db");
  put(dst, "");
  fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
  fs::perms during{};
  auto done = write(dst, [&](const std::string& p) -> Status<StoreError> {
    // Read before any bytes are written, to show that the content is never exposed under a wider
    // mode than 0600.
    during = fs::status(p).permissions();
    put(p, "copy");
    return Unit{};
  });
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(read(dst), "copy");
  EXPECT_EQ(during, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// As SQLite would open through them: the snapshot takes the name a link
// points to, and the link stays.
TEST(Snapshot, SymbolicLinksAreFollowed) {
  TempDir dir;
  fs::create_directory(dir.file("backups"));
  // The link is relative and dangling: its text is resolved against the link's own directory, and
  // following stops at backups/latest.db because nothing exists there yet.
  fs::create_symlink("backups/latest.db", dir.file("link.db"));
  put(dir.file("taken.db"), "theirs");
  fs::create_symlink(dir.file("taken.db"), dir.file("to-taken.db"));

  auto done = write(dir.file("link.db"), Copy());
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_TRUE(fs::is_symlink(dir.file("link.db")));
  EXPECT_EQ(read(dir.file("backups/latest.db")), "copy");
  // The temporary file belongs beside the resolved name, so this directory is the one to check for
  // leftovers.
  EXPECT_EQ(names_in(dir.file("backups")), (std::set<std::string>{"latest.db"}));

  auto taken = write(dir.file("to-taken.db"), Copy());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().display(), "SQLite 错误: output file already exists");
  EXPECT_EQ(read(dir.file("taken.db")), "theirs");
}

}  // namespace
}  // namespace quarnel_store::snapshot
