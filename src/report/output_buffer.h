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
    if (static_cast<std::size_t>(end_ - cur_) < most_digits) {
      put_decimal_slow(value);
      return;
    }
    cur_ = decimal(cur_, value);
  }

  // For writers that put a whole line at once: the place for `n` bytes
  // straight in the buffer, or nullptr when it has less room; the bytes
  // written there count once advance() is given the end of them.
  char* room(std::size_t n) { return n <= static_cast<std::size_t>(end_ - cur_) ? cur_ : nullptr; }
  void advance(char* end) { cur_ = end; }
  // The room left before the buffer must be written out.
  std::size_t room_left() const { return static_cast<std::size_t>(end_ - cur_); }
  // As room(), writing out what is buffered first when there is less room
  // than `n`; nullptr when the buffer cannot hold `n` bytes at all.
  char* room_after_drain(std::size_t n) {
    if (n > room_left()) drain();
    return room(n);
  }
  // Writes `value` in decimal at `at`, which has room for most_digits bytes,
  // and returns the end of it.
  static constexpr std::size_t most_digits = 20;
  static char* decimal(char* at, std::uint64_t value) {
    // Up to four digits, as most sizes and counts are, two at a time from a
    // table, without the general conversion's call.
    if (value < 100) {
      if (value < 10) {
        *at = static_cast<char>('0' + value);
        return at + 1;
      }
      std::memcpy(at, two_digits + 2 * value, 2);
      return at + 2;
    }
    if (value < 10000) {
      const auto high = static_cast<unsigned>(value / 100);
      const auto low = static_cast<unsigned>(value % 100);
      if (high < 10) {
        *at++ = static_cast<char>('0' + high);
      } else {
        std::memcpy(at, two_digits + 2 * high, 2);
        at += 2;
      }
      std::memcpy(at, two_digits + 2 * low, 2);
      return at + 2;
    }
    return std::to_chars(at, at + most_digits, value).ptr;
  }

  // Writes out everything buffered; false once any write has failed.
  bool flush();
  int error() const { return error_; }  // errno of the first failed write, or 0
  // Every byte handed to the buffer so far, written out or not.
  std::uint64_t size() const { return drained_ + static_cast<std::uint64_t>(cur_ - buffer_.get()); }

 private:
  void drain();
  void write_long(const void* data, std::size_t n);
  void put_decimal_slow(std::uint64_t value);

  static constexpr char two_digits[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";

  int fd_ = -1;
  std::string* target_ = nullptr;
  // Left uninitialised: a page of it is touched only when output reaches it.
  std::unique_ptr<char[]> buffer_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::uint64_t drained_ = 0;
  int error_ = 0;
};
