// A file descriptor closed when it goes out of scope; writing all of a text, reading all of one.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnix::os {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Writes the whole text; 0, or the errno of the write that failed (EIO when one wrote nothing).
// Safe in a signal handler and in a forked child.
inline int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads the descriptor to its end, appending to `text`; 0, EFBIG when it holds more than
// `max_bytes` in all, or the errno of the read that failed.
inline int ReadAll(int fd, std::size_t max_bytes, std::string& text) {
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return EFBIG;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace varnix::os
