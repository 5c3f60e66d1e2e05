// The SIZE of --heap-limit: digits, one optional binary suffix, and every
// value that does not fit in 64 bits refused rather than wrapped. Then the
// options around it, read in process, one command line after another.
#include "cli/size_option.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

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
    // A 64-bit size reads the same, here where size_t is 64 bits too.
    const std::optional<std::uint64_t> wide =
        c.value ? std::optional<std::uint64_t>(*c.value) : std::nullopt;
    EXPECT_EQ(parse_size_64(c.text), wide) << "'" << c.text << "'";
  }
}

// Each command line is read after the one before it in the same process, so
// getopt state one of them leaves behind (a half-read "-xy", an optind at the
// end of a longer line) would show in the next.
struct options_case {
  std::vector<std::string> args;  // after the program name
  option_action action;
  std::string error;
  std::optional<std::string> script;
  std::optional<std::size_t> heap_limit;
  bool recount;
};

const options_case options_cases[] = {
    {{}, option_action::run, "", std::nullopt, std::nullopt, false},
    {{"-xy"},
     option_action::usage_error,
     "invalid option -- 'x'",
     std::nullopt,
     std::nullopt,
     false},
    {{"a.hf", "--rec"}, option_action::run, "", "a.hf", std::nullopt, true},
    {{"--heap-limit", "2K", "--heap=3K", "b.hf", "--recount"},
     option_action::run,
     "",
     "b.hf",
     3 * K,
     true},
    {{"c.hf"}, option_action::run, "", "c.hf", std::nullopt, false},
    {{"-yx"},
     option_action::usage_error,
     "invalid option -- 'y'",
     std::nullopt,
     std::nullopt,
     false},
    {{"--", "-", "--help"},
     option_action::usage_error,
     "extra operand '--help'",
     std::nullopt,
     std::nullopt,
     false},
    {{"--heap-limit=1Q"},
     option_action::usage_error,
     "invalid heap limit '1Q'",
     std::nullopt,
     std::nullopt,
     false},
    {{"-", "--heap-limit"},
     option_action::usage_error,
     "option '--heap-limit' requires an argument",
     std::nullopt,
     std::nullopt,
     false},
    {{"--vers", "--frobnicate"}, option_action::version, "", std::nullopt, std::nullopt, false},
    {{"x", "y", "--help"}, option_action::help, "", std::nullopt, std::nullopt, false},
    {{"--version=1"},
     option_action::usage_error,
     "option '--version' doesn't allow an argument",
     std::nullopt,
     std::nullopt,
     false},
    {{"--rec", "--hea"},
     option_action::usage_error,
     "option '--heap-limit' requires an argument",
     std::nullopt,
     std::nullopt,
     false},
    {{"--he=1", "--recount"},
     option_action::usage_error,
     "option '--he=1' is ambiguous; possibilities: '--heap-limit' '--help'",
     std::nullopt,
     std::nullopt,
     false},
    {{"-"}, option_action::run, "", "-", std::nullopt, false},
};

TEST(Options, ParseOneCommandLineAfterAnother) {
  unsetenv("POSIXLY_CORRECT");  // it would keep options after an operand from counting
  for (const options_case& c : options_cases) {
    std::vector<std::string> words = {"heapfit"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string line = ::testing::PrintToString(c.args);

    const parsed_options parsed = parse_options(static_cast<int>(words.size()), argv.data());
    EXPECT_EQ(parsed.action, c.action) << line;
    EXPECT_EQ(parsed.error, c.error) << line;
    if (c.action != option_action::run) continue;
    EXPECT_EQ(parsed.opts.script, c.script) << line;
    EXPECT_EQ(parsed.opts.heap_limit, c.heap_limit) << line;
    EXPECT_EQ(parsed.opts.recount, c.recount) << line;
  }
}

}  // namespace
