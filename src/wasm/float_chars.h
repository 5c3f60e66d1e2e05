// The floating-point std::to_chars overloads, which the C++ library of this
// WebAssembly toolchain lacks; every source of the WebAssembly build sees
// them (its CMakeLists force-includes this header), so the views format
// numbers with the same calls, and the same characters, as the native build.
#pragma once

#include <charconv>

namespace std {
// The shortest text that reads back as `value`, fixed or scientific,
// whichever is shorter (fixed on a tie), as the standard overload writes it.
to_chars_result to_chars(char* first, char* last, double value);
// As printf's %.*f, %.*e or %.*g with `precision`.
to_chars_result to_chars(char* first, char* last, double value, chars_format format, int precision);
}  // namespace std
