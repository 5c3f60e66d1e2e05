/*
 * Reads a byte count with an optional binary suffix; the 64-bit reader does the parsing and the
 * other only narrows its result.
 */
#include "cli/size_option.h"

#include <charconv>
#include <cstdint>
#include <system_error>

std::optional<std::size_t> parse_size(std::string_view text) {
  const auto value = parse_size_64(text);
  if (!value || *value > SIZE_MAX) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

std::optional<std::uint64_t> parse_size_64(std::string_view text) {
  // For an unsigned value from_chars takes digits only: no sign, no space.
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{}) return std::nullopt;
  if (rest == end) return value;
  // One character at most may follow the digits, so "4KB" stops here.
  if (rest + 1 != end) return std::nullopt;
  int shift = 0;
  switch (*rest) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    default:
      return std::nullopt;
  }
  // Checked before shifting, which would silently drop high bits: with G, the largest count
  // accepted is 2^34 - 1.
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}
