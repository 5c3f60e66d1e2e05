/*
 * Turns messages into terminal output in which control bytes show as \xHH. Text is cut into
 * printable runs with one escaped byte between them, appended to a string or written to a buffer.
 * Script warnings and errors share one line format and go through the buffer, while say_lines
 * builds a string and writes it to a descriptor at once.
 */
#include "script/diagnostics.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "report/write_all.h"

namespace {

// The length of the leading run of `text` that may reach a terminal as it is.
std::size_t printable_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size()) {
    const auto c = static_cast<unsigned char>(text[n]);
    // The unsigned value matters: as a signed char, a UTF-8 byte such as 0xc3 would be negative
    // and stop the run as a control byte.
    if (c < 0x20 || c == 0x7f) break;
    ++n;
  }
  return n;
}

// A control byte as the four bytes \xHH.
struct escaped_byte {
  explicit escaped_byte(char ch) {
    static const char hex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(ch);
    // High nibble first: 0x1b gives hex[1] and hex[11], so "\x1b".
    bytes[2] = hex[c >> 4];
    bytes[3] = hex[c & 15];
  }
  char bytes[4] = {'\\', 'x', 0, 0};
};

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (;;) {
    const std::size_t run = printable_run(text);
    safe.append(text.data(), run);
    // Tested before text[run] is read, so the index stays in range; an empty text ends here too.
    if (run == text.size()) return safe;
    safe.append(escaped_byte(text[run]).bytes, 4);
    text.remove_prefix(run + 1);
  }
}

void write_terminal_safe(output_buffer& out, std::string_view text) {
  for (;;) {
    const std::size_t run = printable_run(text);
    out.write(text.data(), run);
    if (run == text.size()) return;
    out.write(escaped_byte(text[run]).bytes, 4);
    text.remove_prefix(run + 1);
  }
}

void diagnostics::emit(long line, const char* kind,
                       std::initializer_list<std::string_view> message) {
  out_.write("heapfit: ", 9);
  write_terminal_safe(out_, name_);
  out_.put(':');
  out_.put_decimal(static_cast<std::uint64_t>(line));
  out_.write(": ", 2);
  out_.write(kind, std::strlen(kind));
  for (const std::string_view piece : message) write_terminal_safe(out_, piece);
  out_.put('\n');
}

void diagnostics::error(long line, const std::string& message) {
  // One counted error is enough for run_commands to return exit_command_failed; warnings leave the
  // count alone.
  ++errors_;
  emit(line, "", {message});
}

void diagnostics::warning(long line, const std::string& message) {
  emit(line, "warning: ", {message});
}

void diagnostics::warning(long line, std::initializer_list<std::string_view> message) {
  emit(line, "warning: ", message);
}

int print_and_exit(std::string_view program, std::string_view text) {
  output_buffer out(1);
  out.write(text.data(), text.size());
  if (out.flush()) return exit_ok;
  say_lines(2, std::string(program) + ": write error: " + std::strerror(out.error()) + "\n");
  return exit_not_run;
}

void say_lines(int fd, std::string_view lines) {
  std::string safe;
  for (std::size_t at = 0; at < lines.size();) {
    // Without a further '\n', find gives npos and min cuts it to the size. For "a\nb", end is 1,
    // then 3, and no line end is added after "b".
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    safe += terminal_safe(lines.substr(at, end - at));
    if (end < lines.size()) safe.push_back('\n');
    at = end + 1;
  }
  (void)write_all(fd, safe.data(), safe.size());
}
