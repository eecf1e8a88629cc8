// FailingVfs: for tests, an SQLite VFS that makes chosen writes fail.
//
// It wraps the default VFS and, while installed, is the default itself, so
// every connection opened meanwhile goes through it.  Writes to files whose
// name ends with `suffix` (the "-wal" journal, say) fail with SQLITE_FULL
// once the rule says so: after `ok_writes` successful writes, and for
// `failures` writes from then on (SIZE_MAX: lasting); or whenever a write
// would reach past `size_limit` bytes, like a disk that is full at that
// size.  In write-ahead mode the journal is written at COMMIT, so failing
// its writes fails the commit.
//
// `after_failure` runs once, when the first connection that saw a write fail
// gives up the write lock (its rollback): there another connection can
// write, as another process could.
//
// Test-only; one instance at a time.  Not thread-safe: set the rule while
// no connection writes.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace quarnel_store::testing {

class FailingVfs {
 public:
  struct Rule {
    std::string suffix = "-wal";
    std::size_t ok_writes = SIZE_MAX;
    std::size_t failures = SIZE_MAX;
    std::int64_t size_limit = INT64_MAX;
    // Syncs of the watched files that report failure after syncing (the
    // data is on disk; the caller hears it is not): after `ok_syncs`
    // good ones, `sync_failures` of them.
    std::size_t ok_syncs = SIZE_MAX;
    std::size_t sync_failures = 0;
    std::function<void()> after_failure = nullptr;
  };

  FailingVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "quarnel-failing";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FailingVfs::open;
    vfs_.pNext = nullptr;
    sqlite3_vfs_register(&vfs_, 1);
    self() = this;
  }
  ~FailingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    self() = nullptr;
  }
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  void set(Rule rule) {
    rule_ = std::move(rule);
    writes_ = 0;
    failed_ = 0;
    syncs_ = 0;
  }
  void heal() { set(Rule{}); }
  std::size_t failed() const { return failed_; }
  std::size_t writes() const { return writes_; }

 private:
  // The file as SQLite sees it: our methods, then the wrapped file.
  struct File {
    sqlite3_file base;
    bool watched;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static FailingVfs*& self() {
    static FailingVfs* instance = nullptr;
    return instance;
  }
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* opened, int open_flags,
                  int* out_flags) {
    auto* me = static_cast<FailingVfs*>(vfs->pAppData);
    File* file = of(opened);
    const int rc = me->base_->xOpen(me->base_, name, file->real(), open_flags, out_flags);
    if (rc != SQLITE_OK) {
      file->base.pMethods = nullptr;
      return rc;
    }
    const std::string& suffix = me->rule_.suffix;
    const std::size_t name_length = name == nullptr ? 0 : std::strlen(name);
    file->watched = name_length >= suffix.size() &&
                    std::strcmp(name + name_length - suffix.size(), suffix.c_str()) == 0;
    // One method table per wrapped kind, copied from the real file's, with
    // writes routed through us.
    static sqlite3_io_methods methods;
    methods = *file->real()->pMethods;
    methods.xClose = &FailingVfs::close;
    methods.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
      return of(f)->real()->pMethods->xRead(of(f)->real(), p, n, off);
    };
    methods.xWrite = &FailingVfs::write;
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return of(f)->real()->pMethods->xTruncate(of(f)->real(), size);
    };
    methods.xSync = &FailingVfs::sync;
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return of(f)->real()->pMethods->xFileSize(of(f)->real(), size);
    };
    methods.xLock = [](sqlite3_file* f, int l) {
      return of(f)->real()->pMethods->xLock(of(f)->real(), l);
    };
    methods.xUnlock = [](sqlite3_file* f, int l) {
      return of(f)->real()->pMethods->xUnlock(of(f)->real(), l);
    };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), out);
    };
    methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, arg);
    };
    methods.xSectorSize = [](sqlite3_file* f) {
      return of(f)->real()->pMethods->xSectorSize(of(f)->real());
    };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
    };
    if (methods.iVersion >= 2) {
      methods.xShmMap = [](sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
        return of(f)->real()->pMethods->xShmMap(of(f)->real(), pg, sz, extend, p);
      };
      methods.xShmLock = &FailingVfs::shm_lock;
      methods.xShmBarrier = [](sqlite3_file* f) {
        of(f)->real()->pMethods->xShmBarrier(of(f)->real());
      };
      methods.xShmUnmap = [](sqlite3_file* f, int del) {
        return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), del);
      };
    }
    if (methods.iVersion >= 3) {
      methods.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
        return of(f)->real()->pMethods->xFetch(of(f)->real(), off, n, p);
      };
      methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
        return of(f)->real()->pMethods->xUnfetch(of(f)->real(), off, p);
      };
    }
    file->base.pMethods = &methods;
    return SQLITE_OK;
  }

  static int close(sqlite3_file* f) {
    const int rc = of(f)->real()->pMethods->xClose(of(f)->real());
    f->pMethods = nullptr;
    return rc;
  }

  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    FailingVfs* me = self();
    if (me != nullptr && of(f)->watched) {
      const Rule& r = me->rule_;
      const bool by_count = me->writes_ >= r.ok_writes && me->failed_ < r.failures;
      const bool by_size = off + n > r.size_limit;
      if (by_count || by_size) {
        ++me->failed_;
        return SQLITE_FULL;
      }
      ++me->writes_;
    }
    return of(f)->real()->pMethods->xWrite(of(f)->real(), p, n, off);
  }

  static int shm_lock(sqlite3_file* f, int offset, int count, int lock_flags) {
    const int rc = of(f)->real()->pMethods->xShmLock(of(f)->real(), offset, count, lock_flags);
    FailingVfs* me = self();
    // Offset 0 is the write lock of write-ahead mode.
    const bool write_unlocked = offset == 0 && (lock_flags & SQLITE_SHM_UNLOCK) != 0 &&
                                (lock_flags & SQLITE_SHM_EXCLUSIVE) != 0;
    if (rc == SQLITE_OK && me != nullptr && write_unlocked && me->failed_ > 0 &&
        me->rule_.after_failure) {
      const auto run = std::move(me->rule_.after_failure);
      me->rule_.after_failure = nullptr;
      run();
    }
    return rc;
  }

  static int sync(sqlite3_file* f, int flags) {
    const int rc = of(f)->real()->pMethods->xSync(of(f)->real(), flags);
    FailingVfs* me = self();
    if (rc != SQLITE_OK || me == nullptr || !of(f)->watched) return rc;
    const Rule& r = me->rule_;
    if (me->syncs_++ >= r.ok_syncs && me->failed_ < r.sync_failures) {
      ++me->failed_;
      return SQLITE_IOERR_FSYNC;
    }
    return SQLITE_OK;
  }

  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  Rule rule_;
  std::size_t writes_ = 0;
  std::size_t failed_ = 0;
  std::size_t syncs_ = 0;
};

}  // namespace quarnel_store::testing
