// The progress line of insert_batch on standard output.
#pragma once

#include <cstddef>

namespace quarnel_py {

// Writes "已插入 {done}/{total} 条" and a newline to file descriptor 1 as
// one write of the whole line, bypassing Python's sys.stdout; the line is
// on its way when this returns.  A failed write is dropped: progress is
// informative and never fails the batch.  While the line waits for room
// (a pipe nobody reads), pending signal handlers run every 20 ms; returns
// false, with the handler's exception set, when one raised.
// REQUIRES: the interpreter lock held.
bool write_progress_line(std::size_t done, std::size_t total);

}  // namespace quarnel_py
