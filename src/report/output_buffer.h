// A large write buffer in front of a file descriptor (or a string, for tests
// and the fuzzer), so the report costs a few system calls however long it is.
#pragma once

#include <cstddef>
#include <cstdint>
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
  void write(const void* data, std::size_t n);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void put_decimal(std::uint64_t value);

  // Writes out everything buffered; false once any write has failed.
  bool flush();
  int error() const { return error_; }  // errno of the first failed write, or 0

 private:
  void drain();

  int fd_ = -1;
  std::string* target_ = nullptr;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};
