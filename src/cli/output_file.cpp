#include "cli/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

bool stat_path(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

std::string said(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// The directory part of a path, with its final slash; "" for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool output_file::open(const std::string& path, std::string& error) {
  discard();
  path_ = path;
  struct stat info {};
  const bool exists = stat_path(path, info);
  if (exists && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) {
      error = said(path, EISDIR);
      return false;
    }
    // A FIFO opened to write without blocking fails at once when no one
    // reads it; once open, it blocks as a pipe does.
    const int flags = O_WRONLY | O_CLOEXEC | (S_ISFIFO(info.st_mode) ? O_NONBLOCK : 0);
    fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0) {
      error = errno == ENXIO && S_ISFIFO(info.st_mode)
                  ? path + ": a FIFO with no reader; start its reader first"
                  : said(path, errno);
      return false;
    }
    if (S_ISFIFO(info.st_mode)) {
      const int now = fcntl(fd_, F_GETFL);
      if (now >= 0) (void)fcntl(fd_, F_SETFL, now & ~O_NONBLOCK);
    }
    return true;
  }
  // Through a link, the file linked to is the one replaced.
  target_ = path;
  if (exists) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target_ = resolved;
      std::free(resolved);
    }
  }
  std::string name = directory_of(target_) + "." + base_of(target_) + ".heapfit-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error = said(path, errno);
    return false;
  }
  temp_path_ = buffer.data();
  // The new file keeps the old one's permissions, or gets what a plain
  // creation would (0666 less the umask).
  mode_t mode = 0;
  if (exists) {
    mode = info.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  (void)::fchmod(fd_, mode);
  return true;
}

bool output_file::commit(std::string& error) {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    error = said(path_, errno);
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
    return false;
  }
  if (temp_path_.empty()) return true;
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    error = said(path_, errno);
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
    return false;
  }
  temp_path_.clear();
  return true;
}

void output_file::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}
