// A report many times the size of the 1 MiB output buffer, through the real
// binary: texts of 100 KB to 3 MB cross the buffer's edges (and the script
// reader's chunks) at many offsets, and the whole report must come out byte
// for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/same_bytes.h"

namespace {

// Bytes of every value a stored line can hold and print whole: no line end,
// no zero byte (the report stops at one) and no CR (warned about at a line's
// end).
std::string line_text(std::size_t n, std::uint32_t seed) {
  std::string text;
  text.reserve(n);
  std::uint32_t x = seed;
  while (text.size() < n) {
    x = x * 1664525u + 1013904223u;
    const auto c = static_cast<char>(x >> 24);
    if (c != '\n' && c != '\0' && c != '\r') text += c;
  }
  return text;
}

TEST(ReportSize, ReportOfManyMegabytesComesOutWhole) {
  const std::vector<std::size_t> lengths = {100000,  1048576 - 20, 1048576 + 7, 3000000, 250001,
                                            2097151, 777777,       1500000,     1048576, 123457};
  std::string script = std::to_string(lengths.size()) + " F\n";
  std::string expected;
  std::uint32_t seed = 1;
  for (const std::size_t n : lengths) {
    // The stored text is the rest of the line, the space after 's' included.
    std::string text = " ";
    text += line_text(n, ++seed);
    script += "s" + text + "\n";
    expected += "0 " + std::to_string(text.size()) + text + "\n";
  }
  const run_result r = run_heapfit(script);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(same_bytes(r.out, expected));
}

// A merged block of megabytes reused whole for a text as long as it
// records: its line, longer than the buffer, gives the recorded size and the
// new text, never the 32 hidden bytes of the older text after it.
TEST(ReportSize, MergedBlockOfMegabytesShowsOnlyWhatItRecords) {
  const std::size_t n = 1048576 + 3;  // each text, its leading space included
  const std::string a = " " + line_text(n - 1, 11);
  const std::string b = " " + line_text(n - 1, 12);
  const std::string c = " " + line_text(2 * n - 1, 13);
  const std::string moved = std::to_string(n + 100);
  const std::string script =
      "9 F\ns" + a + "\ns" + b + "\nr 1\nf 0 " + moved + "\nf 1 " + moved + "\ns" + c + "\n";
  const run_result r = run_heapfit(script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(r.out, "0 " + std::to_string(2 * n) + c + "\n0 1\n0 " + moved + a +
                                    "\n0 " + moved + b + "\n"));
}

}  // namespace
