// Reads a command script from a file descriptor or from memory, one byte at a
// time or a line at a time, and parses decimal numbers the way the script
// format defines them. It counts lines so diagnostics can name them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

  // Consumes the next byte when it is a line end already in the buffer. False,
  // with nothing consumed, says only that no line end is buffered next: one
  // may still be read after a refill.
  bool skip_buffered_line_end() {
    if (cur_ == end_ || *cur_ != '\n') return false;
    ++cur_;
    ++line_;
    return true;
  }

  // Appends every byte up to the next line end to `out` and consumes the line
  // end too. Returns false when the input ended before a line end.
  bool read_line(std::string& out);
  // The same line as a view: into the buffer when the line lies wholly in it
  // (or, over memory, when the input ends without a line end), with no copy;
  // else copied into `scratch`. Valid until the next read or the next use of
  // `scratch`.
  bool read_line(std::string_view& out, std::string& scratch) {
    const unsigned char* const p = cur_;
    const std::size_t n = static_cast<std::size_t>(end_ - p);
    const void* nl = n != 0 ? std::memchr(p, '\n', n) : nullptr;
    if (nl != nullptr) {
      const auto* line_end = static_cast<const unsigned char*>(nl);
      out = {reinterpret_cast<const char*>(p), static_cast<std::size_t>(line_end - p)};
      cur_ = line_end + 1;
      ++line_;
      return true;
    }
    return read_line_across(out, scratch);
  }
  // Consumes every byte up to, not including, the next line end.
  void skip_rest_of_line();
  // Consumes white space ("\t\n\v\f\r" and space): from the buffer, then,
  // once it reaches the buffer's end, byte by byte across refills.
  void skip_space() {
    const unsigned char* p = cur_;
    const unsigned char* const e = end_;
    for (; p != e; ++p) {
      const unsigned c = *p;
      if (c == ' ') continue;
      if (c - '\t' > '\r' - '\t') break;
      line_ += c == '\n';
    }
    cur_ = p;
    if (p == e) skip_space_slow();  // a refill may bring more
  }

  enum class number_status { ok, not_a_number, out_of_range };
  // A decimal integer: leading white space, an optional sign, then digits.
  // On ok, `value` holds it; the byte after the digits stays in the input.
  // Out of range means outside the 32-bit signed range; all its digits are
  // consumed.
  number_status read_int(std::int32_t& value) {
    // The usual number, one blank or none and then fewer than eight digits,
    // straight from the buffer when it holds them and the byte after them.
    // Any other, and any near the buffer's end, takes the general path.
    const unsigned char* p = cur_;
    if (end_ - p >= 1 + 8) {
      p += *p == ' ';
      std::uint32_t v;
      const std::size_t n = short_digits(p, v);
      if (n != 0) {
        cur_ = p + n;
        value = static_cast<std::int32_t>(v);
        return number_status::ok;
      }
    }
    return read_int_general(value);
  }

  // The bytes read into the buffer and not consumed yet, for looking ahead;
  // a refill may reuse the same memory for later bytes.
  const unsigned char* buffered_begin() const { return cur_; }
  const unsigned char* buffered_end() const { return end_; }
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
  static constexpr std::uint64_t cap = std::uint64_t{1} << 31;
  static number_status finish_int(bool negative, std::uint64_t magnitude, std::int32_t& value) {
    if (magnitude > cap || (!negative && magnitude == cap)) return number_status::out_of_range;
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return number_status::ok;
  }
  // The length of the run of digits that the eight bytes at `p` begin with,
  // when it is 1 to 7 digits long (always in range), with its value in
  // `value`; else 0.
  static std::size_t short_digits(const unsigned char* p, std::uint32_t& value) {
    unsigned d = p[0] - '0';
    if (d > 9) return 0;
    std::uint32_t v = d;
    for (std::size_t n = 1; n < 8; ++n) {
      d = p[n] - '0';
      if (d > 9) {
        value = v;
        return n;
      }
      v = v * 10 + d;
    }
    return 0;
  }
  number_status read_int_general(std::int32_t& value);
  bool refill();
  void skip_space_slow();
  number_status read_int_slow(std::int32_t& value);
  bool read_line_across(std::string_view& out, std::string& scratch);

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
