// A line of a view put together in a small buffer and handed to
// the output buffer in one piece: a view writes many short pieces and
// numbers a decision, and one copy a line costs less than a bounds check,
// a length and a call for each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "report/output_buffer.h"

namespace view_digits {

inline constexpr char pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly two, four or eight digits of a value below 100, 10^4 or 10^8.
inline char* two(char* at, std::uint32_t v) {
  std::memcpy(at, pairs + 2 * v, 2);
  return at + 2;
}
inline char* four(char* at, std::uint32_t v) { return two(two(at, v / 100), v % 100); }
inline char* eight(char* at, std::uint32_t v) { return four(four(at, v / 10000), v % 10000); }

// A value below 10^8, without leading zeros.
inline char* upto_eight(char* at, std::uint32_t v) {
  if (v < 100) {
    if (v < 10) {
      *at = static_cast<char>('0' + v);
      return at + 1;
    }
    return two(at, v);
  }
  if (v < 10000) {
    const std::uint32_t high = v / 100;
    if (high < 10) {
      *at++ = static_cast<char>('0' + high);
    } else {
      at = two(at, high);
    }
    return two(at, v % 100);
  }
  const std::uint32_t high = v / 10000;
  return four(upto_eight(at, high), v % 10000);
}

inline constexpr std::size_t most = 20;  // digits of the largest 64-bit value

// Writes `v` in decimal at `at`, which has room for `most` bytes; returns the end.
inline char* decimal(char* at, std::uint64_t v) {
  constexpr std::uint64_t e8 = 100000000;
  if (v < e8) return upto_eight(at, static_cast<std::uint32_t>(v));
  if (v < e8 * e8) {
    at = upto_eight(at, static_cast<std::uint32_t>(v / e8));
    return eight(at, static_cast<std::uint32_t>(v % e8));
  }
  at = upto_eight(at, static_cast<std::uint32_t>(v / (e8 * e8)));
  v %= e8 * e8;
  at = eight(at, static_cast<std::uint32_t>(v / e8));
  return eight(at, static_cast<std::uint32_t>(v % e8));
}

}  // namespace view_digits

// The bytes a line is gathered in, kept apart from the text_line so that
// the text_line itself stays in registers: its place in the line is not
// reloaded after every byte written.
struct line_scratch {
  static constexpr std::size_t capacity = 1024;
  char bytes[capacity];
};

// Pieces of known length (literals, characters and numbers) go in without a
// bounds check: after every piece of unknown length, and at the start, the
// scratch has room for at least `slack` bytes more, and the caller puts no
// more than that in known-length pieces before the next one of unknown
// length or the end of the line.
class text_line {
 public:
  static constexpr std::size_t slack = 512;

  text_line(output_buffer& out, line_scratch& scratch)
      : out_(&out), begin_(scratch.bytes), cur_(scratch.bytes) {}
  ~text_line() { flush(); }
  text_line(const text_line&) = delete;
  text_line& operator=(const text_line&) = delete;

  // Hands over what is gathered; needed before anyone else writes to the buffer.
  void flush() {
    out_->write(begin_, static_cast<std::size_t>(cur_ - begin_));
    cur_ = begin_;
  }

  template <std::size_t N>
  [[gnu::always_inline]] text_line& operator<<(const char (&s)[N]) {
    static_assert(N - 1 <= slack);
    std::memcpy(cur_, s, N - 1);
    cur_ += N - 1;
    return *this;
  }
  [[gnu::always_inline]] text_line& operator<<(char c) {
    *cur_++ = c;
    return *this;
  }
  [[gnu::always_inline]] text_line& operator<<(std::uint64_t n) {
    cur_ = view_digits::decimal(cur_, n);
    return *this;
  }
  [[gnu::always_inline]] text_line& operator<<(std::int64_t n) {
    if (n < 0) {
      *cur_++ = '-';
      cur_ = view_digits::decimal(cur_, std::uint64_t{0} - static_cast<std::uint64_t>(n));
    } else {
      cur_ = view_digits::decimal(cur_, static_cast<std::uint64_t>(n));
    }
    return *this;
  }
  // A piece of unknown length.
  text_line& operator<<(std::string_view s) {
    if (static_cast<std::size_t>(begin_ + line_scratch::capacity - cur_) < s.size() + slack) {
      flush();
      if (s.size() + slack > line_scratch::capacity) {
        out_->write(s.data(), s.size());
        return *this;
      }
    }
    std::memcpy(cur_, s.data(), s.size());
    cur_ += s.size();
    return *this;
  }

 private:
  output_buffer* out_;
  char* begin_;
  char* cur_;
};

// One of two literals, chosen as the line is written.
template <std::size_t N, std::size_t M>
struct either {
  bool first;
  const char (&a)[N];
  const char (&b)[M];
};
template <std::size_t N, std::size_t M>
either<N, M> pick(bool first, const char (&a)[N], const char (&b)[M]) {
  return {first, a, b};
}
template <std::size_t N, std::size_t M>
[[gnu::always_inline]] inline text_line& operator<<(text_line& w, const either<N, M>& e) {
  if (e.first) return w << e.a;
  return w << e.b;
}
