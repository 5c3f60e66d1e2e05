/*
 * Formats strings, numbers and heap views as JSON text. Small pieces are built in place in room
 * claimed from the output buffer; when that room is refused, they go out piece by piece. The burst
 * helpers take the claimed range by value, hand what was written to the buffer and return a new
 * range, so the old pointers are dead after each call. The report writers walk the blocks or
 * mapped entries and leave commas and line ends to json_out.
 */
#include "views/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

constexpr std::size_t most_escaped = json_most_escaped;

bool stands_as_is(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

}  // namespace

char* json_escaped(char* at, std::string_view bytes) {
  for (const char byte : bytes) {
    // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index outside
    // hex_digits.
    const auto c = static_cast<unsigned char>(byte);
    if (stands_as_is(c)) {
      *at++ = byte;
    } else if (c == '"' || c == '\\') {
      *at++ = '\\';
      *at++ = byte;
    } else {
      const char escape[most_escaped] = {
          '\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
      std::memcpy(at, escape, sizeof escape);
      at += sizeof escape;
    }
  }
  return at;
}

namespace {
constexpr std::size_t most_at_once = json_most_at_once;
char* escaped(char* at, std::string_view bytes) { return json_escaped(at, bytes); }
}  // namespace

void json_string(output_buffer& out, std::string_view bytes) {
  constexpr std::size_t quotes = 2;
  // Checked before the multiplication below: at the limit of 2^24 bytes the request is
  // 100,663,298, which still fits in 32 bits.
  if (bytes.size() <= most_at_once) {
    // The worst case is claimed but only what was written is handed over: "ab" asks for 14 bytes
    // and uses 4.
    if (char* p = out.room(quotes + most_escaped * bytes.size())) {
      *p++ = '"';
      p = escaped(p, bytes);
      *p++ = '"';
      out.advance(p);
      return;
    }
  }
  // Nothing has been written yet when control gets here, so the opening quote is not doubled.
  out.put('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (stands_as_is(c)) continue;
    // Runs of bytes that stand as they are go out in one piece.
    out.write(bytes.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    char escape[most_escaped];
    out.write(escape, static_cast<std::size_t>(escaped(escape, bytes.substr(i, 1)) - escape));
  }
  out.write(bytes.data() + plain_from, bytes.size() - plain_from);
  out.put('"');
}

void json_number(output_buffer& out, double value) {
  char digits[32];
  out.write(digits, static_cast<std::size_t>(json_number_at(digits, value) - digits));
}

json_out::burst::room json_out::burst::renew(json_out& j, room r, std::size_t n) {
  // Bytes in the fallback still have to be copied to the buffer; bytes in the buffer's own room
  // only have to be counted.
  if (r.in_fallback) {
    j.out_.write(j.fallback_, static_cast<std::size_t>(r.cur - j.fallback_));
  } else {
    j.out_.advance(r.cur);
  }
  if (char* p = j.out_.room_after_drain(n)) return {p, p + j.out_.room_left(), false};
  // This holds only `slack` bytes even if `n` is larger, which is why string() compares the room
  // again after renewing.
  return {j.fallback_, j.fallback_ + slack, true};
}

json_out::burst::room json_out::burst::write_string(json_out& j, room r, std::string_view bytes) {
  // The room claimed here is left unused: the string goes in after it.
  r = renew(j, r, 0);
  j.out_.advance(r.cur);
  json_string(j.out_, bytes);
  if (char* p = j.out_.room_after_drain(slack)) return {p, p + j.out_.room_left(), false};
  return {j.fallback_, j.fallback_ + slack, true};
}

char* json_number_at(char* at, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) value = 0;
  // Without a format, to_chars gives the shortest text that reads back the same, at most 24
  // characters for a double.
  return std::to_chars(at, at + 32, value).ptr;
}

void write_json_report(const heap_view& heap, json_out& j) {
  constexpr std::string_view used_block = "{\"free\":0,\"size\":";
  constexpr std::string_view free_block = "{\"free\":1,\"size\":";
  constexpr std::string_view text_key = ",\"text\":\"";
  static_assert(free_block.size() == used_block.size());
  // Besides the escaped text: both keys, the size, the closing quote and brace.
  constexpr std::size_t most_bytes =
      used_block.size() + output_buffer::most_digits + text_key.size() + 2;
  j.begin_array();
  for (const block_view& b : heap) {
    // A free block is listed with empty text, whatever its view holds.
    const std::string_view text = b.free ? std::string_view() : b.text;
    j.next_line();
    // The whole element straight into the buffer: through json_out's calls
    // --json costs 31 % more instructions at 50,000 commands (50.5 M, not 38.6 M).
    char* p = text.size() <= most_at_once ? j.element_room(most_bytes + most_escaped * text.size())
                                          : nullptr;
    if (p != nullptr) {
      std::memcpy(p, (b.free ? free_block : used_block).data(), used_block.size());
      p = output_buffer::decimal(p + used_block.size(), b.size);
      std::memcpy(p, text_key.data(), text_key.size());
      p = escaped(p + text_key.size(), text);
      *p++ = '"';
      *p++ = '}';
      j.end_room(p);
      continue;
    }
    // A refused element_room leaves the comma and line end pending, so these calls write them and
    // the element comes out the same.
    j.begin_object();
    j.key("free").value(std::uint64_t{b.free ? 1u : 0u});
    j.key("size").value(std::uint64_t{b.size});
    j.key("text").value(text);
    j.end_object();
  }
  j.next_line().end_array();
}

void write_json_mapped(json_out& j) {
  if (current_heap_model().mmap_threshold == 0) return;
  j.next_line().key("mapped").begin_array();
  for (const mapping_view& m : mapped_entries()) {
    j.next_line().begin_object();
    j.key("size").value(std::uint64_t{m.size});
    j.key("length").value(std::uint64_t{m.length});
    j.key("text").value(m.text);
    j.end_object();
  }
  // Only a list with entries gets its closing bracket on a new line; an empty one stays [].
  if (!mapped_entries().empty()) j.next_line();
  j.end_array();
}
