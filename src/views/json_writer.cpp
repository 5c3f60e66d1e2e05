#include "views/json_writer.h"

#include <charconv>
#include <cmath>

void json_string(output_buffer& out, std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  out.put('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') continue;
    // Runs of bytes that stand as they are go out in one piece.
    out.write(bytes.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    if (c == '"' || c == '\\') {
      const char escape[2] = {'\\', static_cast<char>(c)};
      out.write(escape, sizeof escape);
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.write(escape, sizeof escape);
    }
  }
  out.write(bytes.data() + plain_from, bytes.size() - plain_from);
  out.put('"');
}

void json_key(output_buffer& out, std::string_view key) {
  json_string(out, key);
  out.put(':');
}

void json_number(output_buffer& out, double value) {
  if (!std::isfinite(value)) value = 0;
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.write(digits, static_cast<std::size_t>(result.ptr - digits));
}

void write_json_report(const heap_view& heap, output_buffer& out) {
  out.write("[\n", 2);
  bool first = true;
  for (const block_view& b : heap) {
    if (!first) out.write(",\n", 2);
    first = false;
    out.write(std::string_view(b.free ? "{\"free\":1,\"size\":" : "{\"free\":0,\"size\":"));
    out.put_decimal(b.size);
    out.write(std::string_view(",\"text\":"));
    json_string(out, b.free ? std::string_view() : b.text);
    out.put('}');
  }
  if (!first) out.put('\n');
  out.put(']');
}
