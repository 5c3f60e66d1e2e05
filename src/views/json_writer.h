// JSON written straight into an output buffer, so a document of any length
// streams out without being held in memory. Every JSON document the programs
// write goes through json_out: it puts the commas between elements and
// escapes strings; the caller says where lines end.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "heap/heap_view.h"
#include "report/output_buffer.h"
#include "views/text_line.h"

// A string in quotes. Printable ASCII stands as it is (with \" and \\);
// every other byte is written as \u00XX of its value, so reading each code
// point back as one byte gives the exact bytes.
void json_string(output_buffer& out, std::string_view bytes);
// A number that reads back as the same double (0 for anything not finite).
void json_number(output_buffer& out, double value);

// The most one byte of a string becomes: \u00XX.
inline constexpr std::size_t json_most_escaped = 6;
// A string longer than this is written piece by piece: no buffer has room
// for it at once, and the room asked for it cannot wrap.
inline constexpr std::size_t json_most_at_once = std::size_t{1} << 24;
// Writes `bytes` escaped (without the quotes) at `at`, which has room for
// json_most_escaped bytes each, and returns the end of them.
char* json_escaped(char* at, std::string_view bytes);

// Writes `value` as json_number does at `at`, which has room for 32 bytes,
// and returns the end of it.
char* json_number_at(char* at, double value);

// Whether every byte of `s` stands as it is in a JSON string.
constexpr bool json_is_plain(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// A streaming writer: objects, arrays, keys and values in document order,
//   json_out j(out);
//   j.begin_object().key("policy").value("first").end_object();
// A key's value follows the key; the writer does not check the document's
// shape beyond that. A writer that puts out many small elements at a time
// writes them through a json_out::burst.
class json_out {
 public:
  class burst;

  explicit json_out(output_buffer& out) : out_(out) {}

  inline json_out& begin_object();
  inline json_out& end_object();
  inline json_out& begin_array();
  inline json_out& end_array();
  // A key given as a literal is a plain name, written without escaping.
  template <std::size_t N>
  json_out& key(const char (&name)[N]);
  inline json_out& key(std::string_view name);
  inline json_out& value(std::string_view text);
  json_out& value(const char* text) { return value(std::string_view(text)); }
  // Any integer: std::size_t and std::uint64_t are different types on some
  // targets (64-bit WebAssembly).
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  json_out& value(T n);
  inline json_out& value(double x);
  inline json_out& value(bool b);
  inline json_out& null();

  // The next element, or else the bracket that closes its container, starts
  // a new line.
  json_out& next_line() {
    line_pending_ = true;
    return *this;
  }

  // The buffer, for JSON the caller writes itself here (copied from a file,
  // or written by a view of its own), counted as the open container's next
  // element: the comma and line end before it are written first.
  output_buffer& raw() {
    separate();
    return out_;
  }
  // For an element written whole straight into the buffer: the place for it
  // and its `n` bytes, its comma and line end already there, or nullptr with
  // nothing written when the buffer has less room. Give the element's end to
  // end_room.
  char* element_room(std::size_t n) {
    char* p = out_.room(n + 2);
    if (p == nullptr) return nullptr;
    if (after_element_) *p++ = ',';
    if (line_pending_) *p++ = '\n';
    after_element_ = true;
    line_pending_ = false;
    return p;
  }
  void end_room(char* end) { out_.advance(end); }

 private:
  // Before an element: the comma after the one before it, then the line end
  // asked for.
  void separate() {
    if (after_element_) out_.put(',');
    if (line_pending_) out_.put('\n');
    after_element_ = true;
    line_pending_ = false;
  }

  output_buffer& out_;
  bool after_element_ = false;  // the open container has an element: the next needs a comma
  bool line_pending_ = false;
  // Where a burst writes when the buffer cannot hold its slack at once.
  char fallback_[512];
};

// A run of writes to one json_out, with room claimed from the buffer at once:
// keys, numbers and brackets go straight into it without a check each, and
// the writer's state stays in registers. Room for `slack` bytes is made when
// a container opens, before an element of an array and around each string;
// between those the caller writes no more than `slack` bytes of keys, numbers
// and literals (an object of a dozen numbers uses under half). Nothing else
// writes to the buffer while a burst is alive.
class json_out::burst {
 public:
  static constexpr std::size_t slack = sizeof(json_out::fallback_);

  [[gnu::always_inline]] explicit burst(json_out& j)
      : j_(j), after_(j.after_element_), line_(j.line_pending_) {
    claim();
  }
  [[gnu::always_inline]] ~burst() {
    release();
    j_.after_element_ = after_;
    j_.line_pending_ = line_;
  }
  burst(const burst&) = delete;
  burst& operator=(const burst&) = delete;

  [[gnu::always_inline]] burst& begin_object() { return open('{'); }
  [[gnu::always_inline]] burst& end_object() { return close('}'); }
  [[gnu::always_inline]] burst& begin_array() { return open('['); }
  [[gnu::always_inline]] burst& end_array() { return close(']'); }
  template <std::size_t N>
  [[gnu::always_inline]] burst& key(const char (&name)[N]) {
    static_assert(N >= 1 && N - 1 <= 64, "a key is a short plain name");
    assert(json_is_plain(std::string_view(name, N - 1)));
    separate();
    *cur_++ = '"';
    std::memcpy(cur_, name, N - 1);
    cur_ += N - 1;
    std::memcpy(cur_, "\":", 2);
    cur_ += 2;
    after_ = false;
    unchecked_ok_ = true;
    return *this;
  }
  // A key made at run time, escaped as a string is.
  burst& key(std::string_view name) {
    string(name);
    *cur_++ = ':';
    after_ = false;
    unchecked_ok_ = true;
    return *this;
  }
  burst& value(std::string_view text) {
    string(text);
    return *this;
  }
  // A literal, or a word from a table of them (an enumerator's name): plain
  // printable ASCII without quotes or backslashes, at most 64 bytes, written
  // without escaping.
  template <std::size_t N>
  [[gnu::always_inline]] burst& value(const char (&word)[N]) {
    static_assert(N >= 1 && N - 1 <= 64, "a literal value is a short plain word");
    return plain(std::string_view(word, N - 1));
  }
  [[gnu::always_inline]] burst& word(std::string_view w) { return plain(w); }
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  [[gnu::always_inline]] burst& value(T n) {
    scalar();
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        *cur_++ = '-';
        cur_ = view_digits::decimal(cur_, std::uint64_t{0} - static_cast<std::uint64_t>(n));
        return *this;
      }
    }
    cur_ = view_digits::decimal(cur_, static_cast<std::uint64_t>(n));
    return *this;
  }
  [[gnu::always_inline]] burst& value(double x) {
    scalar();
    cur_ = json_number_at(cur_, x);
    return *this;
  }
  [[gnu::always_inline]] burst& value(bool b) {
    if (b) return literal("true");
    return literal("false");
  }
  [[gnu::always_inline]] burst& null() { return literal("null"); }
  [[gnu::always_inline]] burst& next_line() {
    line_ = true;
    return *this;
  }

 private:
  // Room for `slack` bytes: the buffer's own, or else the fallback.
  [[gnu::always_inline]] void claim() {
    if (char* p = j_.out_.room_after_drain(slack)) {
      cur_ = p;
      end_ = p + j_.out_.room_left();
      in_fallback_ = false;
    } else {
      cur_ = j_.fallback_;
      end_ = j_.fallback_ + slack;
      in_fallback_ = true;
    }
  }
  [[gnu::always_inline]] void release() {
    if (in_fallback_) {
      j_.out_.write(j_.fallback_, static_cast<std::size_t>(cur_ - j_.fallback_));
    } else {
      j_.out_.advance(cur_);
    }
  }
  [[gnu::always_inline]] void check() {
    if (static_cast<std::size_t>(end_ - cur_) < slack) [[unlikely]] {
      release();
      claim();
    }
  }
  [[gnu::always_inline]] void separate() {
    if (after_) *cur_++ = ',';
    if (line_) *cur_++ = '\n';
    after_ = true;
    line_ = false;
  }
  // A value: straight after its key, or else an array's element, which
  // makes room first.
  [[gnu::always_inline]] void scalar() {
    if (!unchecked_ok_) check();
    unchecked_ok_ = false;
    separate();
  }
  [[gnu::always_inline]] burst& open(char bracket) {
    check();
    separate();
    *cur_++ = bracket;
    after_ = false;
    unchecked_ok_ = false;
    return *this;
  }
  [[gnu::always_inline]] burst& close(char bracket) {
    if (line_) *cur_++ = '\n';
    line_ = false;
    *cur_++ = bracket;
    after_ = true;
    unchecked_ok_ = false;
    return *this;
  }
  template <std::size_t N>
  [[gnu::always_inline]] burst& literal(const char (&word)[N]) {
    scalar();
    std::memcpy(cur_, word, N - 1);
    cur_ += N - 1;
    return *this;
  }
  [[gnu::always_inline]] burst& plain(std::string_view w) {
    assert(json_is_plain(w) && w.size() <= 64);
    scalar();
    *cur_++ = '"';
    std::memcpy(cur_, w.data(), w.size());
    cur_ += w.size();
    *cur_++ = '"';
    return *this;
  }
  // A string in quotes, with room for `slack` bytes after it. What is out of
  // line takes the burst's state by value, so that the burst's address is
  // never taken and its state stays in registers.
  [[gnu::always_inline]] void string(std::string_view bytes) {
    unchecked_ok_ = false;
    const bool at_once = bytes.size() <= json_most_at_once;
    const std::size_t most = 2 + json_most_escaped * bytes.size() + slack;
    if (at_once && static_cast<std::size_t>(end_ - cur_) < most) set(renew(j_, state(), most));
    separate();
    if (at_once && static_cast<std::size_t>(end_ - cur_) >= most) [[likely]] {
      *cur_++ = '"';
      cur_ = json_escaped(cur_, bytes);
      *cur_++ = '"';
      return;
    }
    set(write_string(j_, state(), bytes));
  }
  struct room {
    char* cur;
    char* end;
    bool in_fallback;
  };
  room state() const { return {cur_, end_, in_fallback_}; }
  void set(room r) {
    cur_ = r.cur;
    end_ = r.end;
    in_fallback_ = r.in_fallback;
  }
  // Hands over what `r` holds, then claims room for `n` bytes, or else the
  // fallback's `slack`.
  static room renew(json_out& j, room r, std::size_t n);
  // Hands over what `r` holds, writes the string through the buffer's own
  // checks and claims room again.
  static room write_string(json_out& j, room r, std::string_view bytes);

  json_out& j_;
  char* cur_;
  char* end_;
  bool in_fallback_;
  bool after_;
  bool line_;
  // The next value needs no room made: it follows its key, or the room was
  // just claimed.
  bool unchecked_ok_ = true;
};

inline json_out& json_out::begin_object() {
  burst(*this).begin_object();
  return *this;
}
inline json_out& json_out::end_object() {
  burst(*this).end_object();
  return *this;
}
inline json_out& json_out::begin_array() {
  burst(*this).begin_array();
  return *this;
}
inline json_out& json_out::end_array() {
  burst(*this).end_array();
  return *this;
}
template <std::size_t N>
json_out& json_out::key(const char (&name)[N]) {
  burst(*this).key(name);
  return *this;
}
inline json_out& json_out::key(std::string_view name) {
  burst(*this).key(name);
  return *this;
}
inline json_out& json_out::value(std::string_view text) {
  burst(*this).value(text);
  return *this;
}
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int>>
json_out& json_out::value(T n) {
  burst(*this).value(n);
  return *this;
}
inline json_out& json_out::value(double x) {
  burst(*this).value(x);
  return *this;
}
inline json_out& json_out::value(bool b) {
  burst(*this).value(b);
  return *this;
}
inline json_out& json_out::null() {
  burst(*this).null();
  return *this;
}
// The heap report as a JSON array, one block a line:
// [{"free": 0|1, "size": N, "text": "..."}, ...].
void write_json_report(const heap_view& heap, json_out& j);
// Under a mapping threshold, the key "mapped" beside "report": the mapped
// entries in the order their mappings were made, one a line,
// [{"size": N, "length": L, "text": "..."}, ...]; nothing without one.
void write_json_mapped(json_out& j);
