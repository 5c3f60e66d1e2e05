/*
 * Supplies bytes to the parsers from one window, cur_ to end_, which either covers the caller's
 * memory or is refilled from a descriptor a chunk at a time. The functions here handle what the
 * inline ones in the header cannot finish: lines and numbers that run past the window, longer
 * numbers and signs. A negative fd_ means that no more bytes will come, which makes memory and a
 * finished descriptor behave alike.
 */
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

// The bytes are not copied, so the caller's data must outlive the reader.
script_reader::script_reader(std::string_view data)
    : begin_(reinterpret_cast<const unsigned char*>(data.data())),
      cur_(begin_),
      end_(cur_ + data.size()) {}

// Call it only when cur_ has reached end_: the read overwrites the buffer from its start. On
// failure the window stays as it was, so last_line() can still look at the last byte.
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

// On false, `out` may still have gained the unfinished last line, and line_ has not moved.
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
      // The line end stays unread, so it is counted once, by whoever consumes it.
      cur_ = nl;
      return;
    }
    cur_ = end_;
  }
}

bool script_reader::read_line_across(std::string_view& out, std::string& scratch) {
  scratch.clear();
  if (fd_ < 0) {
    // Over memory, or past the end of a file: no more bytes will come.
    out = {reinterpret_cast<const char*>(cur_), static_cast<std::size_t>(end_ - cur_)};
    cur_ = end_;
    return false;
  }
  const bool ends_line = read_line(scratch);
  out = scratch;
  return ends_line;
}

void script_reader::skip_space_slow() {
  while (is_script_space(peek())) get();
}

script_reader::number_status script_reader::read_int_general(std::int32_t& value) {
  // From the buffer while the number and the byte after it lie in it; else
  // byte by byte from where the white space ended.
  skip_space();
  const unsigned char* p = cur_;
  const unsigned char* const e = end_;
  // cur_ still stands before any sign here and at the two later hand-overs, so the slow path can
  // parse the number again from its first byte.
  if (p == e) return read_int_slow(value);
  unsigned c = *p;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    if (++p == e) return read_int_slow(value);
    c = *p;
  }
  if (c - '0' > 9) {
    cur_ = p;  // a sign is consumed
    return number_status::not_a_number;
  }
  std::uint64_t magnitude = 0;
  do {
    // Growth stops once the value passes 2^31, so it stays below about 10 * 2^31 and cannot wrap
    // 64 bits, however many digits follow.
    if (magnitude <= cap) magnitude = magnitude * 10 + (c - '0');
    if (++p == e) return read_int_slow(value);
    c = *p;
  } while (c - '0' <= 9);
  cur_ = p;
  return finish_int(negative, magnitude, value);
}

// Consumes each byte as it goes, since a refill in mid-number replaces the bytes before it and
// leaves nothing to go back to.
script_reader::number_status script_reader::read_int_slow(std::int32_t& value) {
  skip_space_slow();
  bool negative = false;
  int c = peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    get();
    c = peek();
  }
  if (c < '0' || c > '9') return number_status::not_a_number;
  // Past 2^31 the magnitude stops growing; every digit is still consumed.
  std::uint64_t magnitude = 0;
  do {
    get();
    if (magnitude <= cap) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    c = peek();
  } while (c >= '0' && c <= '9');
  return finish_int(negative, magnitude, value);
}
