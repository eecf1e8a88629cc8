#include "binding/progress_line.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

namespace quarnel_py {

void write_progress_line(std::size_t done, std::size_t total) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "已插入 %zu/%zu 条\n", done, total);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return;
  const char* p = line;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    const ssize_t w = ::write(1, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace quarnel_py
