#include "report/output_buffer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "report/write_all.h"

output_buffer::output_buffer(int fd, std::size_t capacity)
    : fd_(fd), buffer_(new char[std::max<std::size_t>(capacity, 1)]) {
  cur_ = buffer_.get();
  end_ = cur_ + std::max<std::size_t>(capacity, 1);
}

output_buffer::output_buffer(std::string* target) : target_(target), buffer_(new char[1 << 16]) {
  cur_ = buffer_.get();
  end_ = cur_ + (1 << 16);
}

output_buffer::~output_buffer() { flush(); }

void output_buffer::drain() {
  const char* p = buffer_.get();
  const auto left = static_cast<std::size_t>(cur_ - p);
  cur_ = buffer_.get();
  drained_ += left;
  if (target_ != nullptr) {
    target_->append(p, left);
    return;
  }
  // After the first failed write nothing more is written: the output would
  // have a hole in it.
  if (error_ == 0) error_ = write_all(fd_, p, left);
}

void output_buffer::write_long(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  // Fill up, then stream long runs through the buffer one chunk at a time.
  while (n > 0) {
    if (cur_ == end_) drain();
    const std::size_t part = std::min(n, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(cur_, p, part);
    cur_ += part;
    p += part;
    n -= part;
  }
}

void output_buffer::put_decimal_slow(std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  write(digits, static_cast<std::size_t>(result.ptr - digits));
}

bool output_buffer::flush() {
  if (cur_ != buffer_.get()) drain();
  return error_ == 0;
}
