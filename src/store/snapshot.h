// Snapshot files: a new file that appears at its name only when complete.
//
// A snapshot is written under a temporary name in the target's directory
// ("<name>.<16 hex digits>.snapshot-tmp"), made durable, and then moved to
// the target's name without replacing anything that is there.  So a file at
// the target is always a complete snapshot: a crash part way leaves at most
// the temporary file (and SQLite's "-journal" beside it), and every failure
// that can be caught removes both.
//
// The target is a plain file path.  "", ":memory:" and names beginning with
// "file:" are refused: to SQLite they name no file, a private database or a
// URI, so a snapshot written there could not be found again by opening the
// same name ("./file:x" names a file called "file:x").  A symbolic link is
// followed: the snapshot takes the name it points to.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/store_error.h"
#include "util/result.h"

namespace quarnel_store::snapshot {

// Payload of the StoreError::Config that refuses a target naming no file.
inline constexpr char kNotAFilePath[] = "快照目标必须是文件路径";

// Writes the file: `write_copy` is called once with the temporary path,
// where an empty file has been created for it (mode 0644 less the umask,
// or the mode and owner of the empty file it is to replace), and must fill
// it.  Then the file is synced, moved to `dst` and the
// directory synced.  Syncing asks interrupt_requested() every 16 MB: true
// ends the call with StoreError::sqlite(SQLITE_INTERRUPT, "interrupted"),
// as the copy itself ends when SQLite is interrupted.
//
// What an existing `dst` does is what SQLite's VACUUM INTO accepts: an empty
// regular file is replaced (unless it has content by the time of the move);
// anything else fails, a directory with "unable to open database: <dst>"
// and any other file with "output file already exists".  A missing or
// unwritable directory fails with "unable to open database: <dst>", before
// `write_copy` runs.  Every failure removes the temporary file, and none
// leaves a file at `dst`.
// REQUIRES: `dst` holds no NUL byte.
quarnel::Status<StoreError> write(
    std::string_view dst,
    const std::function<quarnel::Status<StoreError>(const std::string&)>& write_copy);

}  // namespace quarnel_store::snapshot
