// Scripts and their exact heap reports, run through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace {

struct golden {
  const char* name;
  std::string script;
  std::string report;
  int status = 0;  // every golden runs cleanly unless it says otherwise
  std::vector<std::string> args = {};
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// r 50, r 1, r 41, r 1, r 60, r 1, then each of 50, 41 and 60 moved away,
// leaving three free blocks apart; then a request for 40.
const std::string three_holes =
    "r 50\nr 1\nr 41\nr 1\nr 60\nr 1\nf 0 1000\nf 2 1000\nf 4 1000\nr 40\n";
const std::string three_holes_tail = "0 1\n0 1000\n0 1000\n0 1000\n";

// A 40-byte text, a 41-byte one whose zero byte stops its copy after 20
// bytes, and a 1-byte block. Once both texts are moved away, their freed
// blocks merge into one that records 81 bytes in a space of 113: the last
// 32 bytes of the second block lie hidden in it, 11 of its B's and zeros.
const std::string two_texts = "s " + repeat("A", 39) + "\ns " + repeat("B", 19) +
                              std::string(1, '\0') + repeat("x", 20) + "\nr 1\n";
const std::string move_both = "f 0 100\nf 1 100\n";
const std::string merged_81 = two_texts + move_both;
const std::string moved_texts_tail =
    "0 100 " + repeat("A", 39) + "\n0 100 " + repeat("B", 19) + "\n";

// Four blocks of 100 bytes at 0, 132, 264 and 396 in a trace; the first
// three are freed.
const std::string four_blocks = "0 6 9 1\na 1 100\na 2 100\na 3 100\na 4 100\n";
const std::string first_three_freed = four_blocks + "f 1\nf 2\nf 3\n";
const std::vector<std::string> deferred = {"--replay", "--policy=F", "--coalesce=deferred"};
const std::vector<std::string> never = {"--replay", "--policy=F", "--coalesce=never"};

const golden cases[] = {
    {"Walkthrough", "4 F\ns hello\ns abc\nf 0 10\n", "1 6\n0 4 abc\n0 10 hello\n"},
    {"ThreeTexts", "3 F\ns hello\ns abc\ns xy\n", "0 6 hello\n0 4 abc\n0 3 xy\n"},
    {"CountZero", "0 F\ns never read\n", ""},
    {"CountMinusOne", "-1 F\ns never read\n", ""},
    {"ReserveLeavesItsLineEnd", "2 F\nr 10\nr 20\n", "0 10\n"},
    {"TextWithoutSpace", "1 F\nshello\n", "0 5hello\n"},
    {"EmptyTextGivesNullEntry", "3 F\ns\ns abc\nf 0 5\n", "0 4 abc\n0 5\n"},
    // Every allocation fails, so the run exits 1.
    {"LowerCaseLetterSelectsNothing", "4 f\nr 10\nr 20\n", "", 1},
    {"FirstFit", "19 F\n" + three_holes, "0 50\n0 1\n1 41\n0 1\n1 60\n" + three_holes_tail},
    {"BestFit", "19 B\n" + three_holes, "1 50\n0 1\n0 41\n0 1\n1 60\n" + three_holes_tail},
    {"WorstFit", "19 W\n" + three_holes, "1 50\n0 1\n1 41\n0 1\n0 60\n" + three_holes_tail},
    {"SplitLeavesRemainder", "7 F\nr 100\nr 1\nf 0 200\nr 10\n", "0 10\n1 58\n0 1\n0 200\n"},
    {"ReusedWholeShowsOldText", "5 F\ns abcdefgh\ns x\nf 0 100\ns zz\n",
     "0 9 zzcdefgh\n0 2 x\n0 100 abcdefgh\n"},
    // The last block moves into a merged free block and is trimmed; a later
    // block over the trimmed space still shows its old text.
    {"TrimThenRegrow",
     "10 F\ns aaaaaaaaaaaaaaaaaaa\ns bbbbbbbbbbbbbbbbbbb\ns c\nf 0 21\nf 1 22\nf 1 23\nr 30\n",
     "0 40 bbbbbbbbbbbbbbbbbbb\n0 2 c\n0 21 aaaaaaaaaaaaaaaaaaa\n0 30 bbbbbbbbbbbbbbbbbbb\n"},
    {"ResizeNoLargerStays", "5 F\ns hello\nf 0 6\nf 0 2\n", "0 6 hello\n"},
    {"CarriageReturnIsText", "1 F\ns hi\r\n", "0 4 hi\r\n"},
    {"CarriageReturnAfterNumberCostsAPass", "3 F\r\nr 5\r\nr 7\r\n", "0 5\n"},
    {"ZeroByteEndsTheCopiedText", std::string("1 F\ns a\0b\n", 10), "0 4 a\n"},
    // The bytes after the zero byte are never copied: a later text over the
    // freed block shows none of them.
    {"ZeroByteInATextCopiesOnlyTheBytesBeforeIt",
     std::string("4 F\ns a\0bcd\nf 0 100\ns xyz\n", 26), "0 6 xyz\n0 100 a\n"},
    // A block's text ends at its recorded size, never in the space beyond
    // it: the merged block, reused whole for 81 bytes, shows none of the
    // hidden bytes of the older text.
    {"MergedBlockShowsNoByteBeyondItsRecordedSize",
     "9 F\n" + merged_81 + "s " + repeat("C", 80) + "\n",
     "0 81 " + repeat("C", 80) + "\n0 1\n" + moved_texts_tail},
    // A 79-byte entry moved into it: the two old bytes within the recorded
    // size show, the hidden ones do not.
    {"ResizeIntoAMergedBlockShowsOnlyItsRecordedSize",
     "11 F\n" + two_texts + "s " + repeat("D", 78) + "\n" + move_both + "f 3 80\n",
     "0 81 " + repeat("D", 78) + "BB\n0 1\n1 79\n" + moved_texts_tail},
    // Moved out of it, an entry takes only its recorded bytes along.
    {"ResizeOutOfAMergedBlockCopiesOnlyItsRecordedBytes",
     "11 F\n" + merged_81 + "s " + repeat("C", 80) + "\nf 3 200\n",
     "1 81\n0 1\n" + moved_texts_tail + "0 200 " + repeat("C", 80) + "\n"},
    {"LongLineIsStoredWhole", "1 F\ns" + repeat("x", 600) + "\n",
     "0 600" + repeat("x", 600) + "\n"},
    {"MoreThan512Entries", "600 F\n" + repeat("s y\n", 600), repeat("0 2 y\n", 600)},
    {"EndOfInputEndsTheLoop", "100 F\ns abc\ns last", "0 4 abc\n0 5 last\n"},
    {"CountBelowMinusOneRunsToTheEnd", "-5 B\ns abc\n", "0 4 abc\n"},
    {"ResizeIndexAcrossLines", "3 F\ns ab\nf\n0\n9\n", "1 3\n0 9 ab\n"},
    // Deferred: no release merges or trims; 250 bytes fit none of the three
    // free blocks, so a pass merges them into 300 recorded bytes (two headers
    // hidden), which the request splits; the last block freed afterwards
    // stays, free, at the end.
    {"DeferredPassMergesTheRunForTheRequest", first_three_freed + "a 5 250\nf 4\n",
     "0 250\n1 18\n1 100\n", 0, deferred},
    // Under the whole rule the run records its two headers: 364 bytes.
    {"DeferredPassUnderWholeRecordsTheHeaders",
     first_three_freed + "a 5 250\nf 4\n",
     "0 250\n1 82\n1 100\n",
     0,
     {"--replay", "--policy=F", "--coalesce=deferred", "--merge=whole"}},
    // A request that fits needs no pass: the first free block is split.
    {"DeferredFittingRequestLeavesTheRunsApart", first_three_freed + "a 5 10\n",
     "0 10\n1 58\n1 100\n1 100\n0 100\n", 0, deferred},
    // The pass trims what it leaves free at the end: freed last, the run
    // 132..396 merges and goes back to the break before the heap grows.
    {"DeferredPassTrimsTheMergedEnd", four_blocks + "f 2\nf 3\nf 4\na 5 500\n", "0 100\n0 500\n", 0,
     deferred},
    // A growth in place takes the freed block at 132 and leaves a 50-byte
    // rest beside the free block at 264; the pass merges the two for 140.
    {"DeferredPassFindsTheRestOfAGrowthInPlace",
     four_blocks + "f 3\nf 2\nr 1 150\na 5 140\n",
     "0 150\n0 150\n0 100\n",
     0,
     {"--replay", "--policy=F", "--coalesce=deferred", "--resize=in-place"}},
    // Never: the three free blocks stay apart and the heap grows.
    {"NeverMergesTheFreeBlocks", first_three_freed + "a 5 250\nf 4\n",
     "1 100\n1 100\n1 100\n1 100\n0 250\n", 0, never},
    // Freed from the top down, each free last block goes back to the break
    // on its own, and then the one below it.
    {"NeverTrimsTheFreeEndBlockByBlock", four_blocks + "f 2\nf 3\nf 4\n", "0 100\n", 0, never},
};

void PrintTo(const golden& g, std::ostream* os) { *os << g.name; }

class GoldenTest : public ::testing::TestWithParam<golden> {};

TEST_P(GoldenTest, ReportMatches) {
  const golden& g = GetParam();
  const run_result r = run_heapfit(g.script, g.args);
  EXPECT_EQ(r.out, g.report);
  EXPECT_EQ(r.status, g.status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scripts, GoldenTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every bundled example runs and prints the report stored beside it.
TEST(Examples, EachPrintsItsStoredReport) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(HEAPFIT_EXAMPLES)) {
    if (entry.path().extension() != ".hf") continue;
    ++seen;
    std::ifstream expected_file(std::filesystem::path(entry.path()).replace_extension(".report"),
                                std::ios::binary);
    ASSERT_TRUE(expected_file) << "no .report beside " << entry.path();
    std::stringstream expected;
    expected << expected_file.rdbuf();
    const run_result r = run_heapfit("", {entry.path().string()});
    EXPECT_EQ(r.out, expected.str()) << entry.path();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
