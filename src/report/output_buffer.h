// A large write buffer in front of a file descriptor (or a string, for tests
// and the fuzzer), so the report costs a few system calls however long it is.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class output_buffer {
 public:
  explicit output_buffer(int fd, std::size_t capacity = std::size_t{1} << 20);
  explicit output_buffer(std::string* target);
  ~output_buffer();
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  void put(char c) {
    if (used_ == buffer_.size()) drain();
    buffer_[used_++] = c;
  }
  void write(const void* data, std::size_t n) {
    if (n == 0) return;  // an empty piece may have no data to point at
    if (n <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, data, n);
      used_ += n;
      return;
    }
    write_long(data, n);
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  void put_decimal(std::uint64_t value) {
    constexpr std::size_t most_digits = 20;
    if (buffer_.size() - used_ < most_digits) {
      put_decimal_slow(value);
      return;
    }
    char* at = buffer_.data() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(at, at + most_digits, value).ptr - at);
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
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};
