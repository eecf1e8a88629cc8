#include "binding/progress_line.h"

#include "binding/python.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

namespace quarnel_py {

bool write_progress_line(std::size_t done, std::size_t total) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "已插入 %zu/%zu 条\n", done, total);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return true;
  const char* p = line;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    const ssize_t w = ::write(1, p, left);
    if (w < 0) {
      // A signal broke the write (a reader that never reads keeps it
      // waiting): its handler runs now, and ends the call if it raises.
      if (errno == EINTR) {
        if (PyErr_CheckSignals() != 0) return false;
        continue;
      }
      return true;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace quarnel_py
