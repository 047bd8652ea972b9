/*
 * Reads a whole file into memory through POSIX calls, closing the descriptor on each path after a
 * successful open.
 */
#include "config/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.hpp"

namespace hl::config {

Result<std::string> readFile(const std::string& path, bool* notFound) {
  if (notFound) *notFound = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (notFound) *notFound = err == ENOENT;
    return fail(format("open %s: %s", path, std::strerror(err)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; try again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(format("read %s: %s", path, std::strerror(err)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace hl::config
