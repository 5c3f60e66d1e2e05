#include "script/diagnostics.h"

#include <cstdint>
#include <cstring>

void diagnostics::emit(long line, const char* kind, const std::string& message) {
  out_.write("heapfit: ", 9);
  out_.write(name_);
  out_.put(':');
  out_.put_decimal(static_cast<std::uint64_t>(line));
  out_.write(": ", 2);
  out_.write(kind, std::strlen(kind));
  out_.write(message);
  out_.put('\n');
}

void diagnostics::error(long line, const std::string& message) {
  ++errors_;
  emit(line, "", message);
}

void diagnostics::warning(long line, const std::string& message) {
  emit(line, "warning: ", message);
}
