// A file a view writes beside standard output (the page, the SVG picture),
// written so that a failed run never damages what stood there before.
//
// A regular file, or a name that does not exist yet, is written to a fresh
// temporary file in the same directory, which replaces the named file only
// when the run is complete (rename is atomic within a directory); a failed
// run removes it, leaving the old file as it was and no empty new one. A FIFO
// or a device is written directly: a FIFO is opened without blocking, so a
// FIFO with no reader is an error rather than a hang. A signal that ends the
// program removes the temporary files it was writing before it acts.
#pragma once

#include <sys/stat.h>

#include <string>

class output_file {
 public:
  output_file() = default;
  ~output_file() { discard(); }
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Opens the file to be written; false with `error` set (the path and the
  // system's reason) when it cannot be.
  bool open(const std::string& path, std::string& error);
  int fd() const { return fd_; }
  // Puts the written file in place; false with `error` set when it cannot be
  // closed or renamed, and then nothing changes.
  bool commit(std::string& error);
  // Removes what was written, unless it was committed or written directly.
  void discard();

 private:
  std::string path_;       // as given
  std::string target_;     // the file the rename replaces: the path with links resolved
  std::string temp_path_;  // empty when writing directly
  int temp_slot_ = -1;     // where a signal handler finds temp_path_
  int fd_ = -1;

  void remove_temporary();
};

// What a path names now, following links; false when it does not exist (or
// cannot be looked at).
bool stat_path(const std::string& path, struct stat& info);
// Whether two stat results are one file, of any kind.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
