/*
 * Calls write repeatedly, advancing past the bytes each call took.
 */
#include "report/write_all.h"

#include <cerrno>

int write_all(int fd, const void* data, std::size_t n, write_function write) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = write(fd, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      // An errno of 0 would read as success, so EIO replaces it.
      return errno != 0 ? errno : EIO;
    }
    if (done == 0) return EIO;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return 0;
}
