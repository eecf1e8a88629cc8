// BackgroundCheckpoint: copies the journal back into the database file on a
// helper thread while a long run of transactions goes on.
//
// In write-ahead mode a commit appends the pages it changed to the journal
// (the "-wal" file).  Once the journal holds kJournalBytes (the backend's
// journal_pages()), SQLite has the committing connection copy them back
// into the database before its commit returns (a checkpoint): reading the
// journal, writing and syncing the database.  Over a large batch of
// inserts that is a sixth of the writing thread's time.  While a
// BackgroundCheckpoint lives, such a commit only wakes a thread with a
// connection of its own, which checkpoints without ever making a writer
// wait (a passive checkpoint, which copies what it can and leaves the rest
// for the next).  A commit after which the journal still holds kMostTimes
// that (the thread cannot keep up, or its checkpoints fail) checkpoints
// itself, as it would without.
//
// Nothing durable changes: a commit is durable once its journal pages are
// synced, before any checkpoint, and a checkpoint that stops midway leaves
// every page in the journal.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "store/sqlite_backend.h"

namespace quarnel_store::sqlite {

class BackgroundCheckpoint {
 public:
  // The most the journal may hold after a commit before that commit
  // checkpoints itself, in times the backend's journal_pages().
  static constexpr int kMostTimes = 16;

  // Checkpoints `store`'s database on a thread of its own from now on; where
  // that cannot be had (the database lives in memory, no connection or no
  // thread can be made, the backend is locked for good) its commits go on
  // checkpointing as before, and active() is false.
  explicit BackgroundCheckpoint(SQLiteBackend& store);
  // The commits checkpoint themselves again; returns once the thread's
  // checkpoint has ended.
  ~BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

  bool active() const { return thread_.joinable(); }

 private:
  // What SQLite calls after every commit of the backend's connection: a
  // link to this object, which outlives it should the hook be left in place
  // (the backend locked for good when this object went).
  struct Link;
  static int after_commit(void* link, sqlite3* db, const char* schema, int pages);
  void wake();
  void run();

  SQLiteBackend& store_;
  Link* link_ = nullptr;
  sqlite3* own_ = nullptr;  // the thread's connection
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;  // guarded by mu_
  bool stop_ = false;    // guarded by mu_
  std::thread thread_;
};

}  // namespace quarnel_store::sqlite
