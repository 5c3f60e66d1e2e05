#include "script/script_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

script_reader::script_reader(int fd, std::size_t chunk_size)
    : fd_(fd),
      buffer_(new unsigned char[std::max<std::size_t>(chunk_size, 1)]),
      capacity_(std::max<std::size_t>(chunk_size, 1)) {
  begin_ = cur_ = end_ = buffer_.get();
}

script_reader::script_reader(std::string_view data)
    : begin_(reinterpret_cast<const unsigned char*>(data.data())),
      cur_(begin_),
      end_(cur_ + data.size()) {}

bool script_reader::refill() {
  if (fd_ < 0) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), capacity_);
    if (n > 0) {
      cur_ = buffer_.get();
      end_ = cur_ + n;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error_ = errno;
    fd_ = -1;  // end of input, or an error that ends it
    return false;
  }
}

bool script_reader::read_line(std::string& out) {
  for (;;) {
    if (cur_ == end_ && !refill()) return false;
    const auto* nl = static_cast<const unsigned char*>(std::memchr(cur_, '\n', end_ - cur_));
    if (nl != nullptr) {
      out.append(reinterpret_cast<const char*>(cur_), nl - cur_);
      cur_ = nl + 1;
      ++line_;
      return true;
    }
    out.append(reinterpret_cast<const char*>(cur_), end_ - cur_);
    cur_ = end_;
  }
}

void script_reader::skip_rest_of_line() {
  for (;;) {
    if (cur_ == end_ && !refill()) return;
    const auto* nl = static_cast<const unsigned char*>(std::memchr(cur_, '\n', end_ - cur_));
    if (nl != nullptr) {
      cur_ = nl;
      return;
    }
    cur_ = end_;
  }
}

void script_reader::skip_space() {
  while (is_script_space(peek())) get();
}

script_reader::number_status script_reader::read_int(std::int32_t& value) {
  skip_space();
  bool negative = false;
  int c = peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    get();
    c = peek();
  }
  if (c < '0' || c > '9') return number_status::not_a_number;
  // Magnitude up to 2^31 is representable as a negative 32-bit value.
  constexpr std::uint64_t cap = std::uint64_t{1} << 31;
  std::uint64_t magnitude = 0;
  bool too_large = false;
  do {
    get();
    if (!too_large) {
      magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
      too_large = magnitude > cap;
    }
    c = peek();
  } while (c >= '0' && c <= '9');
  if (too_large || (!negative && magnitude == cap)) return number_status::out_of_range;
  value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
  return number_status::ok;
}
