#include "script/diagnostics.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "report/write_all.h"

std::string terminal_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      safe.push_back(ch);
      continue;
    }
    static const char hex[] = "0123456789abcdef";
    safe += "\\x";
    safe.push_back(hex[c >> 4]);
    safe.push_back(hex[c & 15]);
  }
  return safe;
}

void diagnostics::emit(long line, const char* kind, const std::string& message) {
  out_.write("heapfit: ", 9);
  out_.write(terminal_safe(name_));
  out_.put(':');
  out_.put_decimal(static_cast<std::uint64_t>(line));
  out_.write(": ", 2);
  out_.write(kind, std::strlen(kind));
  out_.write(terminal_safe(message));
  out_.put('\n');
}

void diagnostics::error(long line, const std::string& message) {
  ++errors_;
  emit(line, "", message);
}

void diagnostics::warning(long line, const std::string& message) {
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
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    safe += terminal_safe(lines.substr(at, end - at));
    if (end < lines.size()) safe.push_back('\n');
    at = end + 1;
  }
  (void)write_all(fd, safe.data(), safe.size());
}
