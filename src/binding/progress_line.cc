#include "binding/progress_line.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "binding/python.h"

namespace quarnel_py {
namespace {

constexpr int kWaitMs = 20;

}  // namespace

bool write_progress_line(std::size_t done, std::size_t total) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "已插入 %zu/%zu 条\n", done, total);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return true;
  const char* p = line;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    // A reader that never reads keeps a write waiting, and a signal that
    // came just before it would break nothing: wait for room a short while
    // at a time, running the pending handlers between the waits.
    if (PyErr_CheckSignals() != 0) return false;
    pollfd out{1, POLLOUT, 0};
    const int ready = ::poll(&out, 1, kWaitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // Room, an error or a closed reader: the write says which.
    const ssize_t w = ::write(1, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace quarnel_py
