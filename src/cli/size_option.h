// The SIZE of a command-line option such as --heap-limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Decimal bytes, optionally followed by one of K, M or G (or k, m, g), which
// multiply by 1024, 1024^2 or 1024^3. Nothing else may follow, and nothing
// may come before the digits (no sign, no space). Empty when the text is not
// such a size or its value does not fit in std::size_t.
std::optional<std::size_t> parse_size(std::string_view text);
// The same for a size of 64 bits, whatever the width of std::size_t: a
// mapping threshold, which a 32-bit build (the playground's) reads whole.
std::optional<std::uint64_t> parse_size_64(std::string_view text);
