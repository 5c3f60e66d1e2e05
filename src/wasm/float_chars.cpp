#include "wasm/float_chars.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::to_chars_result put(char* first, char* last, const std::string& text) {
  if (text.size() > static_cast<std::size_t>(last - first))
    return {last, std::errc::value_too_large};
  std::memcpy(first, text.data(), text.size());
  return {first + text.size(), std::errc{}};
}

// The value of the decimal `digits` times ten to `exponent`, rounded to a
// double. The product is formed in long double (113 bits of significand):
// exact for the powers of ten up to 10^48 a double's shortest text needs
// around the ratios and counts written here, and otherwise off by less than
// a 2^-60 share of a double's unit, which decides the rounding only for a
// text lying that close to a midpoint between two doubles. The C library's
// strtod is not used: its text-to-double rounding is its own, and this keeps
// one rounding for every build of the module.
double decimal_value(std::uint64_t digits, int exponent) {
  long double scale = 1;
  for (int k = 0; k < (exponent < 0 ? -exponent : exponent); ++k) scale *= 10;
  const long double exact = static_cast<long double>(digits);
  return static_cast<double>(exponent < 0 ? exact / scale : exact * scale);
}

}  // namespace

namespace std {

to_chars_result to_chars(char* first, char* last, double value) {
  if (std::isnan(value)) return put(first, last, std::signbit(value) ? "-nan" : "nan");
  if (std::isinf(value)) return put(first, last, value < 0 ? "-inf" : "inf");
  const bool negative = std::signbit(value);
  const double magnitude = negative ? -value : value;
  std::string sign = negative ? "-" : "";
  if (magnitude == 0) return put(first, last, sign + "0");
  // The fewest significant digits that read back as the value; printf's %e
  // rounds correctly, so it gives the nearest such digits.
  char text[64];
  std::string digits;
  int exponent = 0;
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*e", precision - 1, magnitude);
    digits.clear();
    const char* p = text;
    for (; *p != 'e'; ++p) {
      if (*p != '.') digits.push_back(*p);
    }
    exponent = std::atoi(p + 1);
    const std::uint64_t whole = std::stoull(digits);
    if (decimal_value(whole, exponent - (precision - 1)) == magnitude) break;
  }
  std::string scientific = sign + digits.substr(0, 1);
  if (digits.size() > 1) scientific += "." + digits.substr(1);
  char exponent_text[8];
  std::snprintf(exponent_text, sizeof exponent_text, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  scientific += exponent_text;
  std::string fixed = sign;
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    fixed += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent + 1 >= count) {
    fixed += digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    fixed += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
             digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return put(first, last, fixed.size() <= scientific.size() ? fixed : scientific);
}

to_chars_result to_chars(char* first, char* last, double value, chars_format format,
                         int precision) {
  const char* style = format == chars_format::fixed        ? "%.*f"
                      : format == chars_format::scientific ? "%.*e"
                                                           : "%.*g";
  char text[512];
  const int n = std::snprintf(text, sizeof text, style, precision, value);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return {last, errc::value_too_large};
  return put(first, last, std::string(text, static_cast<std::size_t>(n)));
}

}  // namespace std
