// Reads a command script from a file descriptor or from memory, one byte at a
// time or a line at a time, and parses decimal numbers the way the script
// format defines them. It counts lines so diagnostics can name them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class script_reader {
 public:
  static constexpr int end_of_input = -1;
  static constexpr std::size_t default_chunk_size = std::size_t{1} << 20;

  // Reads `fd` `chunk_size` bytes at a time (at least 1); tests choose small
  // chunks to put chunk boundaries anywhere in the input.
  explicit script_reader(int fd, std::size_t chunk_size = default_chunk_size);
  explicit script_reader(std::string_view data);

  int get() {
    if (cur_ == end_ && !refill()) return end_of_input;
    const unsigned char c = *cur_++;
    if (c == '\n') ++line_;
    return c;
  }
  int peek() {
    if (cur_ == end_ && !refill()) return end_of_input;
    return *cur_;
  }

  // Appends every byte up to the next line end to `out` and consumes the line
  // end too. Returns false when the input ended before a line end.
  bool read_line(std::string& out);
  // Consumes every byte up to, not including, the next line end.
  void skip_rest_of_line();
  // Consumes white space ("\t\n\v\f\r" and space).
  void skip_space();

  enum class number_status { ok, not_a_number, out_of_range };
  // A decimal integer: leading white space, an optional sign, then digits.
  // On ok, `value` holds it; the byte after the digits stays in the input.
  // Out of range means outside the 32-bit signed range; all its digits are
  // consumed.
  number_status read_int(std::int32_t& value);

  long line() const { return line_; }  // 1-based line of the next byte
  // For a reader over memory: how many bytes it has consumed.
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  // At the end of input: the line of the last byte, so a script that ends
  // with a line end is not said to have one more line. 1 for an empty input.
  long last_line() const {
    return line_ > 1 && end_ != nullptr && end_ != begin_ && end_[-1] == '\n' ? line_ - 1 : line_;
  }
  // The system's error number when a read failed, else 0. A failed read ends
  // the input.
  int read_error() const { return read_error_; }

 private:
  bool refill();

  int fd_ = -1;
  // Left uninitialised: read(2) fills what is used of it.
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_ = 0;
  const unsigned char* begin_ = nullptr;  // start of the bytes last read
  const unsigned char* cur_ = nullptr;
  const unsigned char* end_ = nullptr;
  long line_ = 1;
  int read_error_ = 0;
};

inline bool is_script_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
