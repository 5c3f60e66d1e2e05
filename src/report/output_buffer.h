// A large write buffer in front of a file descriptor (or a string, for tests
// and the fuzzer), so the report costs a few system calls however long it is.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

class output_buffer {
 public:
  explicit output_buffer(int fd, std::size_t capacity = std::size_t{1} << 20);
  explicit output_buffer(std::string* target);
  ~output_buffer();
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  void put(char c) {
    if (cur_ == end_) drain();
    *cur_++ = c;
  }
  void write(const void* data, std::size_t n) {
    if (n == 0) return;  // an empty piece may have no data to point at
    if (n <= static_cast<std::size_t>(end_ - cur_)) {
      std::memcpy(cur_, data, n);
      cur_ += n;
      return;
    }
    write_long(data, n);
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  void put_decimal(std::uint64_t value) {
    constexpr std::ptrdiff_t most_digits = 20;
    if (end_ - cur_ < most_digits) {
      put_decimal_slow(value);
      return;
    }
    // One or two digits, as most sizes in a report are, without the general
    // conversion's call.
    if (value < 10) {
      *cur_++ = static_cast<char>('0' + value);
      return;
    }
    if (value < 100) {
      cur_[0] = static_cast<char>('0' + value / 10);
      cur_[1] = static_cast<char>('0' + value % 10);
      cur_ += 2;
      return;
    }
    cur_ = std::to_chars(cur_, cur_ + most_digits, value).ptr;
  }

  // Writes out everything buffered; false once any write has failed.
  bool flush();
  int error() const { return error_; }  // errno of the first failed write, or 0

 private:
  void drain();
  void write_long(const void* data, std::size_t n);
  void put_decimal_slow(std::uint64_t value);

  int fd_ = -1;
  std::string* target_ = nullptr;
  // Left uninitialised: a page of it is touched only when output reaches it.
  std::unique_ptr<char[]> buffer_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  int error_ = 0;
};
