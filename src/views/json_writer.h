// JSON written straight into an output buffer, so a document of any length
// streams out without being held in memory. Every JSON document the programs
// write goes through json_out: it puts the commas between elements and
// escapes strings; the caller says where lines end.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "heap/heap_view.h"
#include "report/output_buffer.h"

// A string in quotes. Printable ASCII stands as it is (with \" and \\);
// every other byte is written as \u00XX of its value, so reading each code
// point back as one byte gives the exact bytes.
void json_string(output_buffer& out, std::string_view bytes);
// A number that reads back as the same double (0 for anything not finite).
void json_number(output_buffer& out, double value);

// A streaming writer: objects, arrays, keys and values in document order,
//   json_out j(out);
//   j.begin_object().key("policy").value("first").end_object();
// A key's value follows the key; the writer does not check the document's
// shape beyond that.
class json_out {
 public:
  explicit json_out(output_buffer& out) : out_(out) {}

  json_out& begin_object() { return open('{'); }
  json_out& end_object() { return close('}'); }
  json_out& begin_array() { return open('['); }
  json_out& end_array() { return close(']'); }
  json_out& key(std::string_view name) {
    separate();
    json_string(out_, name);
    out_.put(':');
    after_element_ = false;
    return *this;
  }
  json_out& value(std::string_view text) {
    separate();
    json_string(out_, text);
    return *this;
  }
  json_out& value(const char* text) { return value(std::string_view(text)); }
  // Any unsigned count: std::size_t and std::uint64_t are different types
  // on some targets (64-bit WebAssembly).
  template <typename T,
            std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  json_out& value(T n) {
    separate();
    out_.put_decimal(static_cast<std::uint64_t>(n));
    return *this;
  }
  json_out& value(double x) {
    separate();
    json_number(out_, x);
    return *this;
  }
  json_out& value(bool b) { return literal(b ? "true" : "false"); }
  json_out& null() { return literal("null"); }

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
  json_out& open(char bracket) {
    separate();
    out_.put(bracket);
    after_element_ = false;
    return *this;
  }
  json_out& close(char bracket) {
    if (line_pending_) out_.put('\n');
    line_pending_ = false;
    out_.put(bracket);
    after_element_ = true;
    return *this;
  }
  json_out& literal(std::string_view word) {
    separate();
    out_.write(word);
    return *this;
  }

  output_buffer& out_;
  bool after_element_ = false;  // the open container has an element: the next needs a comma
  bool line_pending_ = false;
};

// The heap report as a JSON array, one block a line:
// [{"free": 0|1, "size": N, "text": "..."}, ...].
void write_json_report(const heap_view& heap, json_out& j);
// Under a mapping threshold, the key "mapped" beside "report": the mapped
// entries in the order their mappings were made, one a line,
// [{"size": N, "length": L, "text": "..."}, ...]; nothing without one.
void write_json_mapped(json_out& j);
