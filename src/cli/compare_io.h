// The files of a comparison: descriptors that close themselves, unlinked
// temporary files, separate descriptors of the script for each run, and a
// reader that streams a file from its start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "report/output_buffer.h"

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates an unlinked temporary file in $TMPDIR (or /tmp) open for reading and
// writing in `file`, and opens each of `readers` read-only on the same file
// with an offset of its own. False, with `error` set, when that fails.
bool open_temp_file(unique_fd& file, std::span<unique_fd> readers, std::string& error);

// Makes a pipe, both ends closed on exec, with room for about `capacity`
// bytes where the system grants it. False, with `error` set, when that fails.
bool open_pipe(unique_fd& reader, unique_fd& writer, std::size_t capacity, std::string& error);

// Opens each of `copies` on the script `fd` (named `name`, "-" for standard
// input) with an offset of its own, at the offset `fd` is at: a regular file
// is opened again; anything else is first copied to an unlinked temporary
// file. False, with `error` set to the whole message, when that fails.
bool open_script_copies(int fd, const std::string& name, std::span<unique_fd> copies,
                        std::string& error);

// Reads a file from its start through a bounded buffer, with pread, so it
// neither needs nor moves the descriptor's offset.
class file_reader {
 public:
  explicit file_reader(int fd, std::size_t capacity = std::size_t{1} << 16);

  // Copies up to the next n bytes and returns how many: fewer when the file
  // ends first or a read fails.
  std::size_t read(void* data, std::size_t n);
  // The next line without its line end; false at the end of the file.
  bool read_line(std::string& line);
  // Writes the rest of the file to `out`; false when a read fails.
  bool copy_to(output_buffer& out);
  // The errno of a failed read, or 0 (a file that ended early is not one).
  int error() const { return error_; }

 private:
  bool refill();

  int fd_;
  off_t offset_ = 0;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int error_ = 0;
};
