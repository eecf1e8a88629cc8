#include "store/snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>

#include "util/interrupt.h"

namespace quarnel_store::snapshot {

using quarnel::err;
using quarnel::Status;
using quarnel::Unit;

namespace {

// The texts SQLite's VACUUM INTO gives for the same targets.
StoreError cannot_open(std::string_view dst) {
  return StoreError::sqlite(SQLITE_CANTOPEN, "unable to open database: " + std::string(dst));
}
StoreError already_exists() {
  return StoreError::sqlite(SQLITE_ERROR, "output file already exists");
}

StoreError io_error(const char* what, std::string_view dst, int error) {
  return StoreError::io(std::string(what) + " " + std::string(dst) + ": " +
                        std::generic_category().message(error));
}

// Everything up to and including the last '/', or "" for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name a chain of symbolic links ends at (SQLite would have opened
// through them).  Stops at the first name that is not a link or cannot be
// read; a chain longer than the kernel's limit is left as a link.
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return path;
    std::string next(target, static_cast<std::size_t>(n));
    path = next[0] == '/' ? std::move(next) : directory_of(path) + next;
  }
  return path;
}

enum class Target { Free, EmptyFile, Taken, CannotOpen };

Target look_at(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Target::Free : Target::CannotOpen;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Target::CannotOpen;
  if (S_ISREG(st.st_mode) && st.st_size == 0) return Target::EmptyFile;
  return Target::Taken;
}

std::uint64_t random_tag() {
  std::uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(now) ^
         (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
}

// The temporary file: removed when this goes, unless it was moved away.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (path_.empty()) return;
    if (!moved_) unlink(path_.c_str());
    // SQLite's journal of the copy, should a failure have left it.
    unlink((path_ + "-journal").c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a new empty file beside `target`, with the mode and owner of
  // `like` when given; false when none can be made.
  bool create(const std::string& target, const struct stat* like) {
    const std::string dir = directory_of(target);
    std::string base = target.substr(dir.size());
    // Room for the suffix within a name's 255 bytes; the cut does not split
    // a UTF-8 sequence.
    constexpr std::size_t kSuffix = 1 + 16 + 13;
    if (base.size() > NAME_MAX - kSuffix) {
      std::size_t keep = NAME_MAX - kSuffix;
      while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
      base.resize(keep);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      char tag[17];
      snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random_tag()));
      std::string path = dir + base + "." + tag + ".snapshot-tmp";
      // A relative name must not read as a URI to SQLite.
      if (path.starts_with("file:")) path = "./" + path;
      const mode_t mode = like != nullptr ? like->st_mode & 0777 : 0644;
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        if (like != nullptr) take_over(*like);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  // The copy replaces `like`, so it gets its permissions (an empty file
  // made private for the snapshot keeps it private) and, where allowed,
  // its owner.
  void take_over(const struct stat& like) {
    fchmod(fd_, like.st_mode & 07777);
    struct stat now;
    if (fstat(fd_, &now) == 0 && (now.st_uid != like.st_uid || now.st_gid != like.st_gid)) {
      (void)!fchown(fd_, like.st_uid, like.st_gid);
    }
  }

 public:
  void moved() { moved_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool moved_ = false;
};

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

enum class Moved {
  Done,
  TargetChanged,  // the target is no longer what it was when looked at
  Failed,         // errno says why
  Stranded,       // as Failed, and the other file now has the temporary name
};

// Gives `from` the free name `to` without replacing a file that appeared
// meanwhile: a rename that refuses to replace, or where the file system
// has none, a second link and the removal of the first.
Moved move_to_free_name(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Moved::Done;
  }
  if (errno == EEXIST) return Moved::TargetChanged;
  if (!unsupported(errno)) return Moved::Failed;
  if (link(from.c_str(), to.c_str()) != 0)
    return errno == EEXIST ? Moved::TargetChanged : Moved::Failed;
  unlink(from.c_str());
  return Moved::Done;
}

// Replaces the empty file `to` by `from`, unless it has content by then: the
// two names are swapped at once, and swapped back should the file that was
// at `to` turn out not to be empty.  Where the file system cannot swap, the
// file is replaced after one more look (leaving a moment in which a writer
// of the empty file could lose its bytes).
Moved replace_empty_file(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    if (look_at(from) == Target::EmptyFile) {
      unlink(from.c_str());
      return Moved::Done;
    }
    // Should swapping back fail, the other file keeps its bytes under the
    // temporary name.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
      return Moved::Stranded;
    }
    return Moved::TargetChanged;
  }
  if (errno == ENOENT) return look_at(from) == Target::Free ? Moved::Failed : Moved::TargetChanged;
  if (!unsupported(errno)) return Moved::Failed;
  if (look_at(to) != Target::EmptyFile) return Moved::TargetChanged;
  return rename(from.c_str(), to.c_str()) == 0 ? Moved::Done : Moved::Failed;
}

// Syncs the copy a slice at a time, asking between slices whether to stop:
// a large copy takes seconds to reach the disk.  The closing fsync then
// has the file's metadata left (and reports any error).
Status<StoreError> sync_file(int fd, std::string_view dst) {
  constexpr off_t kSlice = off_t{16} << 20;
  struct stat st;
  const off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
  for (off_t at = 0; at < size; at += kSlice) {
    if (sync_file_range(fd, at, kSlice,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      break;
    }
    if (quarnel::interrupt_requested())
      return err(StoreError::sqlite(SQLITE_INTERRUPT, "interrupted"));
  }
  if (fsync(fd) != 0) return err(io_error("cannot sync snapshot", dst, errno));
  return Unit{};
}

// Makes the new name durable.
Status<StoreError> sync_directory(const std::string& target, std::string_view dst) {
  const std::string dir = directory_of(target);
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(io_error("cannot sync the directory of snapshot", dst, errno));
  const int rc = fsync(fd);
  const int error = errno;
  close(fd);
  if (rc != 0) return err(io_error("cannot sync the directory of snapshot", dst, error));
  return Unit{};
}

}  // namespace

Status<StoreError> write(std::string_view dst,
                         const std::function<Status<StoreError>(const std::string&)>& write_copy) {
  if (dst.empty() || dst == ":memory:" || dst.starts_with("file:")) {
    return err(StoreError::config(kNotAFilePath));
  }
  const std::string target = follow_links(std::string(dst));
  if (target.ends_with('/')) return err(cannot_open(dst));
  struct stat empty_file;
  switch (look_at(target)) {
    case Target::Taken:
      return err(already_exists());
    case Target::CannotOpen:
      return err(cannot_open(dst));
    case Target::Free:
    case Target::EmptyFile:
      break;
  }
  const bool replacing = lstat(target.c_str(), &empty_file) == 0 && S_ISREG(empty_file.st_mode);

  TempFile temp;
  if (!temp.create(target, replacing ? &empty_file : nullptr)) return err(cannot_open(dst));
  auto copied = write_copy(temp.path());
  if (!copied) return copied;
  auto synced_copy = sync_file(temp.fd(), dst);
  if (!synced_copy) return synced_copy;

  // The target is looked at again: another process may have taken the name
  // (or filled the empty file) while the copy was written.
  Moved moved = Moved::TargetChanged;
  for (int attempt = 0; attempt < 8 && moved == Moved::TargetChanged; ++attempt) {
    switch (look_at(target)) {
      case Target::Free:
        moved = move_to_free_name(temp.path(), target);
        break;
      case Target::EmptyFile:
        moved = replace_empty_file(temp.path(), target);
        break;
      case Target::Taken:
        return err(already_exists());
      case Target::CannotOpen:
        return err(cannot_open(dst));
    }
    if (moved == Moved::Failed || moved == Moved::Stranded) {
      // The other file at the temporary name is not ours to remove.
      if (moved == Moved::Stranded) temp.moved();
      return err(io_error("cannot move snapshot into place at", dst, errno));
    }
  }
  if (moved != Moved::Done) return err(already_exists());
  temp.moved();

  auto synced = sync_directory(target, dst);
  if (!synced) {
    unlink(target.c_str());
    return synced;
  }
  return Unit{};
}

}  // namespace quarnel_store::snapshot
