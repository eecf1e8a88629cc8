#include "store/background_checkpoint.h"

#include <new>
#include <system_error>

#include "util/helper_thread.h"

namespace quarnel_store::sqlite {

struct BackgroundCheckpoint::Link {
  std::mutex mu;
  BackgroundCheckpoint* owner = nullptr;  // guarded by mu; nullptr once it is gone
  int pages = 0;                          // the backend's journal_pages()
};

BackgroundCheckpoint::BackgroundCheckpoint(SQLiteBackend& store) : store_(store) {
  auto g = store_.lock();
  if (!g) return;
  sqlite3* db = g->connection();
  // A database in memory has no journal to copy.
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return;
  if (sqlite3_open_v2(file, &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(own_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(own_);
    own_ = nullptr;
    return;
  }
  try {
    link_ = new Link{};
    link_->owner = this;
    link_->pages = store_.journal_pages();
    thread_ = quarnel::start_helper_thread([this] { run(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!thread_.joinable()) {
    delete link_;
    link_ = nullptr;
    sqlite3_close(own_);
    own_ = nullptr;
    return;
  }
  sqlite3_wal_hook(db, &BackgroundCheckpoint::after_commit, link_);
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  if (!active()) return;
  if (auto g = store_.lock()) {
    // SQLite's own hook again, in place of the link.
    sqlite3_wal_autocheckpoint(g->connection(), store_.journal_pages());
    delete link_;
  } else {
    // The connection cannot be touched now: the hook stays, and checkpoints
    // on the committing connection from now on.
    std::lock_guard<std::mutex> l(link_->mu);
    link_->owner = nullptr;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  sqlite3_close(own_);
}

int BackgroundCheckpoint::after_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* link = static_cast<Link*>(arg);
  if (pages < link->pages) return SQLITE_OK;
  if (pages < kMostTimes * link->pages) {
    std::lock_guard<std::mutex> l(link->mu);
    if (link->owner != nullptr) {
      link->owner->wake();
      return SQLITE_OK;
    }
  }
  // As SQLite's own hook does, whatever the checkpoint gives: the commit
  // has succeeded.
  (void)sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

void BackgroundCheckpoint::wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    wanted_ = true;
  }
  cv_.notify_one();
}

void BackgroundCheckpoint::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return wanted_ || stop_; });
      if (stop_) return;
      wanted_ = false;
    }
    // Passive: copies what no reader still needs, never waits for a lock,
    // and leaves what it could not copy (or what failed) to the next.
    (void)sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

}  // namespace quarnel_store::sqlite
