// The SIZE of --heap-limit: digits, one optional binary suffix, and every
// value that does not fit in 64 bits refused rather than wrapped.
#include "cli/size_option.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

static_assert(SIZE_MAX == UINT64_MAX, "the edges below are those of a 64-bit size");

struct size_case {
  const char* text;
  std::optional<std::size_t> value;
};

constexpr std::size_t K = std::size_t{1} << 10;
constexpr std::size_t M = std::size_t{1} << 20;
constexpr std::size_t G = std::size_t{1} << 30;

const size_case cases[] = {
    {"0", 0},
    {"1", 1},
    {"4096", 4096},
    {"000000000000000000000000000042", 42},
    {"0K", 0},
    {"1K", K},
    {"1k", K},
    {"3M", 3 * M},
    {"3m", 3 * M},
    {"2G", 2 * G},
    {"2g", 2 * G},
    {"1536K", 1536 * K},
    // Not a size.
    {"", std::nullopt},
    {"K", std::nullopt},
    {"g", std::nullopt},
    {"1KK", std::nullopt},
    {"1KM", std::nullopt},
    {"1T", std::nullopt},
    {"1KB", std::nullopt},
    {"12Q", std::nullopt},
    {"10 ", std::nullopt},
    {" 10", std::nullopt},
    {"1.5K", std::nullopt},
    {"0x10", std::nullopt},
    {"+1", std::nullopt},
    {"-1", std::nullopt},
    {"-0", std::nullopt},
    // The edges of 64 bits: while digits are read, and after the suffix
    // multiplies.
    {"18446744073709551615", SIZE_MAX},
    {"18446744073709551616", std::nullopt},
    {"18446744073709551620", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"184467440737095516150", std::nullopt},
    {"18014398509481983K", (SIZE_MAX >> 10) << 10},
    {"18014398509481984K", std::nullopt},
    {"17592186044415M", (SIZE_MAX >> 20) << 20},
    {"17592186044416m", std::nullopt},
    {"17179869183G", (SIZE_MAX >> 30) << 30},
    {"17179869184G", std::nullopt},
    {"18446744073709551615K", std::nullopt},
};

TEST(SizeOption, Parses) {
  for (const size_case& c : cases) {
    EXPECT_EQ(parse_size(c.text), c.value) << "'" << c.text << "'";
  }
}

}  // namespace
