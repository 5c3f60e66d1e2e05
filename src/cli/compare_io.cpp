/*
 * Gives several readers their own view of the same bytes, each with a separate file offset. A
 * script that is a regular file is reopened once per reader; any other input, or a failed
 * reopening, is drained into a temporary file on which the readers are already open. Failures come
 * back as false with a message built from errno, except in the reader class, which keeps the errno
 * itself. That class works through one buffer window shared by its reading methods, so calls to
 * them can be mixed and each continues where the last stopped.
 */
#include "cli/compare_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "report/write_all.h"

void unique_fd::reset(int fd) {
  // A close that fails still releases the descriptor; nothing was written
  // through these that a failed close could lose unseen (writes are checked).
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

namespace {

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Opening this path makes a new open file description with its own offset, which dup would not,
// and it works for a file that has no name.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool open_readers(const std::string& path, std::span<unique_fd> readers) {
  for (unique_fd& reader : readers) {
    reader.reset(open_read_only(path));
    if (reader.get() < 0) return false;
  }
  return true;
}

std::string system_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

bool open_temp_file(unique_fd& file, std::span<unique_fd> readers, std::string& error) {
  const std::string dir = temp_directory();
  // O_TMPFILE never gives the file a name; where the file system lacks it,
  // a named file is opened as often as needed and then unlinked.
  file.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // When the nameless file opens but /proc cannot reach it, control falls through to the named
  // file; the resets there close whatever this attempt left open.
  if (file.get() >= 0 && open_readers(proc_path(file.get()), readers)) return true;

  // mkostemp replaces the X's in place, so afterwards `path` is the real name that the opens and
  // the unlink need.
  std::string path = dir + "/heapfit-compare-XXXXXX";
  file.reset(mkostemp(path.data(), O_CLOEXEC));
  if (file.get() < 0) {
    error = system_error("cannot create a temporary file in " + dir, errno);
    return false;
  }
  const bool opened = open_readers(path, readers);
  // Saved before unlink, which may overwrite errno.
  const int open_error = errno;
  if (::unlink(path.c_str()) != 0) {
    error = system_error("cannot remove the temporary file " + path, errno);
    return false;
  }
  if (!opened) {
    error = system_error("cannot open the temporary file " + path, open_error);
    return false;
  }
  return true;
}

bool open_pipe(unique_fd& reader, unique_fd& writer, std::size_t capacity, std::string& error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = system_error("cannot make a pipe", errno);
    return false;
  }
  reader.reset(ends[0]);
  writer.reset(ends[1]);
  // A larger pipe only saves switches between writer and reader: a refusal
  // (a limit on pipe sizes) leaves the default.
  if (capacity <= static_cast<std::size_t>(INT_MAX)) {
    (void)fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  }
  return true;
}

namespace {

// Device and inode together identify a file; a failed fstat counts as a different one.
bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Opens the regular file `fd` again for each copy, through /proc or else by
// its name; false when neither gives the same file.
bool reopen_regular(int fd, const std::string& name, std::span<unique_fd> copies) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  for (unique_fd& copy : copies) {
    copy.reset(open_read_only(proc_path(fd)));
    if (copy.get() < 0 && name != "-") copy.reset(open_read_only(name));
    // The name may by now lead to another file than the one `fd` has open, hence the identity
    // check before the offset is set.
    if (copy.get() < 0 || !same_file(fd, copy.get()) || ::lseek(copy.get(), at, SEEK_SET) != at) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool open_script_copies(int fd, const std::string& name, std::span<unique_fd> copies,
                        std::string& error) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && reopen_regular(fd, name, copies)) {
    return true;
  }
  unique_fd spool;
  // The copies are opened while the file is still empty. Writing through `spool` moves only its
  // own offset, so they stay at 0 and later read the script from its first copied byte.
  if (!open_temp_file(spool, copies, error)) {
    error = "heapfit: " + error + "\n";
    return false;
  }
  std::vector<char> chunk(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "heapfit: " + system_error(name + ": read error", errno) + "\n";
      return false;
    }
    const int write_error = write_all(spool.get(), chunk.data(), static_cast<std::size_t>(n));
    if (write_error != 0) {
      error = "heapfit: " +
              system_error("cannot copy the script to a temporary file in " + temp_directory(),
                           write_error) +
              "\n";
      return false;
    }
  }
}

file_reader::file_reader(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

// Called only once the window is used up. At the end of the file it returns false with `error_`
// still 0; a failed read is remembered and not tried again.
bool file_reader::refill() {
  if (error_ != 0) return false;
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    offset_ += n;
    return n > 0;
  }
}

std::size_t file_reader::read(void* data, std::size_t n) {
  char* to = static_cast<char*>(data);
  std::size_t copied = 0;
  while (copied < n) {
    if (begin_ == end_ && !refill()) break;
    const std::size_t part = std::min(n - copied, end_ - begin_);
    std::memcpy(to + copied, buffer_.data() + begin_, part);
    begin_ += part;
    copied += part;
  }
  return copied;
}

// A last line without a newline still counts: "a\n\nb" gives "a", "", "b", then false. A read that
// fails partway through a line also returns the part gathered so far, so callers must check
// error() after the loop.
bool file_reader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_ && !refill()) return !line.empty();
    const char* start = buffer_.data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    if (newline != nullptr) {
      line.append(start, newline);
      begin_ += static_cast<std::size_t>(newline - start) + 1;
      return true;
    }
    line.append(start, end_ - begin_);
    begin_ = end_;
  }
}

bool file_reader::copy_to(output_buffer& out) {
  for (;;) {
    if (begin_ == end_ && !refill()) return error_ == 0;
    out.write(buffer_.data() + begin_, end_ - begin_);
    begin_ = end_;
  }
}
