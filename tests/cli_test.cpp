// Malformed scripts and the command line, through the real binary: standard
// output, standard error and exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "workload.h"

namespace {

// Runs the heapfit program and compares what it prints and its exit status with texts written out
// by hand. A row of cases feeds CliTest, whose one body runs the script with the arguments and
// checks the three results. The tests beside it cover what one row cannot hold: two runs that must
// agree, a written page, a view searched for fragments, and standard output sent to a full device.
// A script's header counts passes: a command costs one, and so does the line end after a number,
// so the counts here are worked out to match.
struct cli_case {
  // Becomes the end of the GoogleTest name, which may hold only letters, digits and underscores,
  // and has to differ from row to row. A space or a repeated name stops the whole test program
  // when the tests are registered.
  const char* name;
  // The arguments after the program's name, one element each. With no operand, or with -, the
  // script is read from standard input and diagnostics call it -. The row with --heap-limit, 1k,
  // -- and - shows a value as an argument of its own, then the end of the options, then standard
  // input.
  std::vector<std::string> args;
  // Given as standard input just as it stands, with no line end added, so "9 F\nr 1" really ends
  // without one. A hex escape takes in every hex digit behind it, which is why the byte-order mark
  // and the "3 F" after it are separate literals: \xbf3 would be read as one escape, too large for
  // a byte.
  std::string script;
  // The report has a line for each block in address order: 0 for used or 1 for free, the size,
  // then the text if there is one. Entries with a mapping of their own follow and start with m.
  // The command "r 5" shows as 0 5, and "s a" as 0 2 a, since a text takes one byte more than its
  // characters.
  std::string out;
  // Compared whole in every row, so an extra warning fails a row as surely as a missing one. A
  // message about the input names it and the line: in "3 F\nr abc s x\nr 5\n" the bad size stands
  // on the second line and is reported under -:2:.
  std::string err;
  // In this table 0 stands for a run with warnings at most, 1 for one in which a command or the
  // header failed, and 2 for one refused before any command ran, such as a usage error or a file
  // that cannot be read. The letter x alone only warns: "3 x\ns\nr 0\n" ends in 0, while "3 x\nr
  // 10\ns abc\n" ends in 1 because its allocations fail.
  int status;
  // Last and defaulted, so a row that compares the whole output can leave it out. A row that sets
  // it writes the output up to the last part it is about: the help row stops after the usage line,
  // and a --stats row after the setting or count it checks. What the program prints beyond that is
  // not compared.
  bool out_is_prefix = false;  // for long texts such as the usage
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of cli_case. Without it a parameter would be printed as a dump of its bytes, which tells a
// reader of a failure nothing.
void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

// Closes the messages about a wrong option, value or operand. A script that cannot be opened and a
// heap limit that cannot be reserved also end in status 2, but without this line. It brings its
// own line end, so the message in front of it has to end its line too.
const std::string try_help = "Try 'heapfit --help' for more information.\n";
// The macro has to expand to a string literal, since the rest of the path is joined to it when the
// file is compiled. The row uses the path twice, as the operand and in the expected diagnostic,
// because the program repeats the name as it was given.
const std::string named_script = HEAPFIT_TEST_SCRIPTS "/bad-size.hf";
// The bounds are those of a signed 32-bit number, -2^31 to 2^31 - 1. The text is a fragment: it
// starts with a space for the field's name in front and has no line end, so a row can add what
// follows from the fault, "; the command is skipped" or "; no command is run". 2147483647 and
// -2147483648 are still read as numbers, while 2147483648 and -2147483649 give this text.
const std::string out_of_range = " is out of range (-2147483648 to 2147483647)";
// Expected where the input's header reads as four numbers, like 0 4 6 1, on one line or on four; a
// script has a count and a letter there. It is the whole of standard error, as nothing is run.
// Under --script the same kind of input does run, and the header 8 1 2 3 gives only warnings.
const std::string trace_hint_line =
    "heapfit: -: this looks like an allocation trace; did you mean --replay? (--script reads it "
    "as a script)\n";

// Has to stay below the strings above: objects of one source file are constructed in the order of
// their definitions, and a row copying try_help earlier would read a string not yet constructed.
// Sizes in the rows rest on a 32-byte header. A limit of 33 therefore holds one block of 1 byte
// and no second. Under a limit of 12K, an entry of 10 takes 42 bytes and one of 5000 is mapped in
// two pages, 8192 bytes, which leaves 12288 - 42 - 8192 = 4054 for the request of 4100.
const cli_case cases[] = {
    // A bad number skips its command and the rest of its line; the line end
    // still costs its pass, so the next command is read as usual.
    {"ReserveSizeNotANumber",
     {},
     "3 F\nr abc s x\nr 5\n",
     "0 5\n",
     "heapfit: -:2: reserve: the size is not a number; the command is skipped\n",
     1},
    {"ReserveSizeOutOfRange",
     {},
     "3 F\nr 2147483648\nr 5\n",
     "0 5\n",
     "heapfit: -:2: reserve: the size is out of range (-2147483648 to 2147483647); the command is "
     "skipped\n",
     1},
    // The 32-bit range of every number, at its edges.
    {"NumbersAtTheEdgesOfTheRange",
     {"--heap-limit=4K"},
     "9 F\nr 2147483647\nr -2147483648\ns a\nf 2 2147483647\nf 2 -2147483648\n",
     "0 2 a\n",
     "heapfit: -:2: reserve: cannot reserve 2147483647 bytes: the heap cannot grow by 2147483647 "
     "bytes and a header (limit 4096 bytes)\n"
     "heapfit: -:3: reserve: cannot reserve -2147483648 bytes: a size cannot be negative\n"
     "heapfit: -:5: resize: cannot resize entry 2 to 2147483647 bytes: the heap cannot grow by "
     "2147483647 bytes and a header (limit 4096 bytes); the entry keeps its block\n"
     "heapfit: -:6: resize: cannot resize entry 2 to -2147483648 bytes: a size cannot be "
     "negative; the entry keeps its block\n",
     1},
    {"NumbersJustOutsideTheRange",
     {},
     "16 F\nr 2147483649\nr 21474836479\nr -2147483649\nr 1\nf 2147483648 1\nf -2147483649 "
     "1\nf 0 2147483648\nf 0 99999999999999999999\n",
     "0 1\n",
     "heapfit: -:2: reserve: the size" + out_of_range + "; the command is skipped\n" +
         "heapfit: -:3: reserve: the size" + out_of_range + "; the command is skipped\n" +
         "heapfit: -:4: reserve: the size" + out_of_range + "; the command is skipped\n" +
         "heapfit: -:6: resize: the entry index" + out_of_range + "; the command is skipped\n" +
         "heapfit: -:7: resize: the entry index" + out_of_range + "; the command is skipped\n" +
         "heapfit: -:8: resize: the new size" + out_of_range + "; the command is skipped\n" +
         "heapfit: -:9: resize: the new size" + out_of_range + "; the command is skipped\n",
     1},
    {"CountAtTheTopOfTheRangeRunsToTheEnd",
     {},
     "2147483647 F\ns a\n",
     "0 2 a\n",
     "heapfit: -:2: warning: the script ends before its command count is used up (a count of 1 "
     "reads the whole script)\n",
     0},
    {"CountJustAboveTheRange",
     {},
     "2147483648 F\ns a\n",
     "",
     "heapfit: -:1: the command count" + out_of_range + "; no command is run\n",
     1},
    {"CountJustBelowTheRange",
     {},
     "-2147483649 F\ns a\n",
     "",
     "heapfit: -:1: the command count" + out_of_range + "; no command is run\n",
     1},
    // A number sought across a line end fails where it stands: the command
    // after it still runs, and only the failed command's own line is skipped.
    {"ResizeWithoutItsSizeLeavesTheNextLine",
     {},
     "6 F\nr 5\nf 0\nr 7\nr 9\n",
     "0 5\n0 7\n0 9\n",
     "heapfit: -:3: resize: the new size is not a number; the command is skipped\n",
     1},
    {"ResizeWithoutItsIndexLeavesTheNextLine",
     {},
     "4 F\nf\nr 7\n",
     "0 7\n",
     "heapfit: -:2: resize: the entry index is not a number; the command is skipped\n"
     "heapfit: -:3: warning: the script ends before its command count is used up (a count of 3 "
     "reads the whole script)\n",
     1},
    {"ReserveWithoutItsSizeLeavesTheNextLine",
     {},
     "3 F\nr\nr 7\n",
     "0 7\n",
     "heapfit: -:2: reserve: the size is not a number; the command is skipped\n",
     1},
    {"ResizeWithoutItsSizeBeforeAText",
     {},
     "3 F\ns ab\nf 0\ns cd\n",
     "0 3 ab\n0 3 cd\n",
     "heapfit: -:3: resize: the new size is not a number; the command is skipped\n",
     1},
    {"ResizeIndexNotANumber",
     {},
     "6 F\ns ab\nf x 5\nf 0 -\nr 1\n",
     "0 3 ab\n0 1\n",
     "heapfit: -:3: resize: the entry index is not a number; the command is skipped\n"
     "heapfit: -:4: resize: the new size is not a number; the command is skipped\n",
     1},
    {"HeaderCountNotANumber",
     {},
     "F 3\ns abc\n",
     "",
     "heapfit: -:1: the command count is not a number; no command is run\n",
     1},
    {"HeaderCountOutOfRange",
     {},
     "99999999999 F\ns abc\n",
     "",
     "heapfit: -:1: the command count is out of range (-2147483648 to 2147483647); no command is "
     "run\n",
     1},
    {"EmptyScript",
     {},
     "",
     "",
     "heapfit: -:1: the script is empty: it needs a header line \"COUNT LETTER\"; no command is "
     "run\n",
     1},
    {"ByteOrderMarkBeforeTheCount",
     {},
     "\xef\xbb\xbf"
     "3 F\ns a\n",
     "",
     "heapfit: -:1: the command count is not a number: the script starts with byte 0xef, the "
     "start of a UTF-8 byte-order mark; save it without one; no command is run\n",
     1},
    {"HeaderWithoutLetter",
     {},
     "3\n\n",
     "",
     "heapfit: -:1: the placement letter (F, B or W) is missing\n",
     1},
    {"NegativeReserveGivesNullEntry",
     {},
     "5 F\nr -5\ns a\nf 0 4\n",
     "0 2 a\n0 4\n",
     "heapfit: -:2: reserve: cannot reserve -5 bytes: a size cannot be negative\n",
     1},
    {"ReserveBeyondTheHeapLimit",
     {"--heap-limit=1K"},
     "3 F\nr 1000\nr 10\n",
     "0 10\n",
     "heapfit: -:2: reserve: cannot reserve 1000 bytes: the heap cannot grow by 1000 bytes and a "
     "header (limit 1024 bytes)\n",
     1},
    {"ResizeIndexOutsideTheEntries",
     {},
     "7 F\ns a\nf 1 9\nf -1 9\nf 0 9\n",
     "1 2\n0 9 a\n",
     "heapfit: -:3: resize: there is no entry 1 (entries 0 to 0); the command is skipped\n"
     "heapfit: -:4: resize: there is no entry -1 (entries 0 to 0); the command is skipped\n",
     1},
    {"ResizeBeforeAnyEntry",
     {},
     "2 F\nf 0 1\n",
     "",
     "heapfit: -:2: resize: there is no entry 0 (no entries yet); the command is skipped\n",
     1},
    {"ResizeOfNullEntryAllocates",
     {},
     "4 F\nr 0\nf 0 7\n",
     "0 7\n",
     "heapfit: -:2: warning: reserve: 0 bytes make entry 0 a null entry\n",
     0},
    {"EmptyTextAndZeroReserveWarn",
     {},
     "4 F\ns\nr 0\ns a\n",
     "0 2 a\n",
     "heapfit: -:2: warning: text: an empty text makes entry 0 a null entry\n"
     "heapfit: -:3: warning: reserve: 0 bytes make entry 1 a null entry\n",
     0},
    {"NullEntriesWithoutAPolicyAreSilent",
     {},
     "3 x\ns\nr 0\n",
     "",
     "heapfit: -:1: warning: unknown placement letter 'x' (expected F, B or W); every allocation "
     "will fail\n",
     0},
    {"ResizeFailureKeepsTheBlock",
     {"--heap-limit=4K"},
     "5 F\ns keep me\nf 0 -1\nf 0 5000\n",
     "0 8 keep me\n",
     "heapfit: -:3: resize: cannot resize entry 0 to -1 bytes: a size cannot be negative; the "
     "entry keeps its block\n"
     "heapfit: -:4: resize: cannot resize entry 0 to 5000 bytes: the heap cannot grow by 5000 "
     "bytes and a header (limit 4096 bytes); the entry keeps its block\n",
     1},
    {"TextBeyondTheHeapLimit",
     {"--heap-limit=1K"},
     "2 F\ns " + std::string(5000, 't') + "\ns ok\n",
     "0 3 ok\n",
     "heapfit: -:2: text: cannot store 5001 bytes: the heap cannot grow by 5001 bytes and a header "
     "(limit 1024 bytes)\n",
     1},
    {"UnknownPlacementLetter",
     {},
     "3 x\nr 10\ns abc\n",
     "",
     "heapfit: -:1: warning: unknown placement letter 'x' (expected F, B or W); every allocation "
     "will fail\n",
     1},
    {"LowerCasePlacementLetter",
     {},
     "2 b\nr 10\n",
     "",
     "heapfit: -:1: warning: unknown placement letter 'b' (expected F, B or W; did you mean "
     "'B'?); every allocation will fail\n",
     1},
    // ---- the model settings ----
    // Two freed neighbours under the recorded rule keep 200 of their 232
    // bytes: 220 does not fit, and the heap grows.
    {"RecordedMergeGrowsForWhatLiesFree",
     {"--replay", "--policy=F"},
     "0 4 6 1\na 0 100\na 1 100\na 2 100\nf 0\nf 1\na 3 220\n",
     "1 200\n0 100\n0 220\n",
     "",
     0},
    {"WholeMergeReusesTheMergedBlock",
     {"--replay", "--policy=F", "--merge=whole"},
     "0 4 6 1\na 0 100\na 1 100\na 2 100\nf 0\nf 1\na 3 220\n",
     "0 232\n0 100\n",
     "",
     0},
    // The same as a script: the resizes free entries 0 and 1 side by side.
    {"WholeMergeInAScript",
     {"--merge=whole"},
     "12 F\nr 100\nr 100\nr 1\nf 0 200\nf 1 200\nr 230\n",
     "0 232\n0 1\n0 200\n0 200\n",
     "",
     0},
    // The merged block records the absorbed header's bytes, so a text
    // reusing it whole shows the older text's bytes there, as in any reused
    // block; under the recorded rule they lie hidden and never show.
    {"WholeMergeShowsTheBytesItRecords",
     {"--merge=whole"},
     "9 F\ns " + std::string(39, 'A') + "\ns " + std::string(39, 'B') +
         "\nr 1\nf 0 100\nf 1 100\ns " + std::string(79, 'C') + "\n",
     "0 112 " + std::string(79, 'C') + std::string(32, 'B') + "\n0 1\n0 100 " +
         std::string(39, 'A') + "\n0 100 " + std::string(39, 'B') + "\n",
     "",
     0},
    // Requests round up to 16; the text copied is what was asked.
    {"AlignRoundsEveryRequest",
     {"--align=16"},
     "5 F\ns hello\nr 20\nf 1 33\n",
     "0 16 hello\n1 32\n0 48\n",
     "",
     0},
    {"AlignRoundsTraceRequests",
     {"--replay", "--policy=B", "--align=8"},
     "0 2 3 1\na 0 1\na 1 9\nr 0 12\n",
     "1 8\n0 16\n0 16\n",
     "",
     0},
    {"AlignOfZeroBytesStaysZero",
     {"--align=4096"},
     "2 F\nr 0\n",
     "",
     "heapfit: -:2: warning: reserve: 0 bytes make entry 0 a null entry\n",
     0},
    // Under in-place, 100 shrinks to 20 (a free tail of 48), grows into it
    // to 60 (a rest of 8), and the last block grows by the break; under the
    // default rule the same script stays twice and moves once.
    {"ResizeInPlaceShrinksAndGrowsWhereItStands",
     {"--resize=in-place"},
     "10 F\nr 100\nr 10\nf 0 20\nf 0 60\nf 1 200\n",
     "0 60\n1 8\n0 200\n",
     "",
     0},
    {"ResizeMoveIsTheDefault",
     {"--resize=move"},
     "10 F\nr 100\nr 10\nf 0 20\nf 0 60\nf 1 200\n",
     "0 100\n1 10\n0 200\n",
     "",
     0},
    {"UnknownResizeRule",
     {"--resize=inplace"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid resize rule 'inplace' (expected move or in-place)\n" + try_help,
     2},
    {"UnknownOrder",
     {"--order=random"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid order 'random' (expected address, lifo, fifo or size)\n" + try_help,
     2},
    {"UnknownPolicyNamesNextFit",
     {"--policy=X"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid policy 'X' (expected F, B, W, N, first, best, worst or next)\n" + try_help,
     2},
    {"NextFitWithAnOrderOtherThanAddress",
     {"--policy=N", "--order=lifo"},
     "2 F\nr 1\n",
     "",
     "heapfit: next fit searches the free list in address order; it cannot be given with "
     "--order=lifo\n" +
         try_help,
     2},
    {"NextFitWithAddressOrderRuns",
     {"--policy=next", "--order=address", "--stats"},
     "2 F\nr 1\n",
     "0 1\n\nstats:\n  policy                        next\n  merge_rule                    "
     "recorded\n",
     "",
     0,
     true},
    {"OrderWithAPage", {"--order=fifo", "--html=/dev/null"}, "2 F\nr 1\n", "0 1\n", "", 0},
    {"NextFitWithAPage", {"--policy=N", "--html=/dev/null"}, "2 F\nr 1\n", "0 1\n", "", 0},
    {"OrderNamedAfterTheResizeRule",
     {"--order=size", "--stats"},
     "2 F\nr 1\n",
     "0 1\n\nstats:\n  policy                        first\n  merge_rule                    "
     "recorded\n"
     "  align                         1\n  resize                        move\n"
     "  order                         size\n  commands",
     "",
     0,
     true},
    // Freed blocks at 0 and 174; the rover left at 82 by the split of the
    // block at 0, then at 256 by the split of the one at 174: next fit
    // hands out the block at 256, where first fit takes the one at 82.
    {"NextFitSearchesFromTheRover",
     {"--replay", "--policy=N"},
     "0 9 12 1\na 0 100\na 1 10\na 2 100\na 3 10\na 4 100\na 5 10\nf 0\nf 2\na 6 50\nf 4\n"
     "a 7 50\na 8 10\n",
     "0 50\n1 18\n0 10\n0 50\n0 18\n0 10\n1 100\n0 10\n",
     "",
     0},
    // A freed block joins the front of a lifo list: the block at 174, freed
    // last, serves first; a fifo list serves the one freed first.
    {"LifoServesTheLastFreed",
     {"--replay", "--policy=F", "--order=lifo"},
     "0 5 7 1\na 0 100\na 1 10\na 2 100\na 3 10\nf 0\nf 2\na 4 100\n",
     "1 100\n0 10\n0 100\n0 10\n",
     "",
     0},
    {"FifoServesTheFirstFreed",
     {"--replay", "--policy=F", "--order=fifo"},
     "0 5 7 1\na 0 100\na 1 10\na 2 50\na 3 10\nf 2\nf 0\na 4 40\n",
     "1 100\n0 10\n0 50\n0 10\n",
     "",
     0},
    // Next fit's start, then the blocks examined from it in address order.
    {"ExplainNamesTheSearch",
     {"--replay", "--policy=N", "--explain", "--no-picture"},
     "0 6 8 1\na 0 100\na 1 10\na 2 100\na 3 10\nf 0\nf 2\na 4 50\na 5 50\n",
     "line 2: a 0 100\n"
     "  searched the free list in address order: empty\n"
     "  no free block: a new block at 0 for 100 bytes at the break, which rises to 132\n"
     "  id 0: the block at 0 (100 bytes)\n"
     "line 3: a 1 10\n"
     "  searched the free list in address order: empty\n"
     "  no free block: a new block at 132 for 10 bytes at the break, which rises to 174\n"
     "  id 1: the block at 132 (10 bytes)\n"
     "line 4: a 2 100\n"
     "  searched the free list in address order: empty\n"
     "  no free block: a new block at 174 for 100 bytes at the break, which rises to 306\n"
     "  id 2: the block at 174 (100 bytes)\n"
     "line 5: a 3 10\n"
     "  searched the free list in address order: empty\n"
     "  no free block: a new block at 306 for 10 bytes at the break, which rises to 348\n"
     "  id 3: the block at 306 (10 bytes)\n"
     "line 6: f 0\n"
     "  released the block at 0 (100 bytes)\n"
     "  id 0: holds nothing\n"
     "line 7: f 2\n"
     "  released the block at 174 (100 bytes)\n"
     "  id 2: holds nothing\n"
     "line 8: a 4 50\n"
     "  next fit: the search began at the lowest free block, as none ends beyond the rover at 348\n"
     "  searched the free list in address order, examining the block at 0\n"
     "  the block at 0 (100 bytes), the first free block from the search's start, around once, of "
     "at least 50 bytes: split; 50 bytes handed out, the rest a free block at 82 (18 bytes)\n"
     "  id 4: the block at 0 (50 bytes)\n"
     "line 9: a 5 50\n"
     "  next fit: the search began at the block at 82, the first free block ending beyond the "
     "rover at 82\n"
     "  searched the free list in address order, examining the blocks at 82 and 174\n"
     "  the block at 174 (100 bytes), the first free block from the search's start, around once, "
     "of at least 50 bytes: split; 50 bytes handed out, the rest a free block at 256 (18 bytes)\n"
     "  id 5: the block at 174 (50 bytes)\n"
     "\n"
     "report:\n"
     "0 50\n"
     "1 18\n"
     "0 10\n"
     "0 50\n"
     "1 18\n"
     "0 10\n",
     "",
     0},
    {"UnknownMergeRule",
     {"--merge=coalesce"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid merge rule 'coalesce' (expected recorded or whole)\n" + try_help,
     2},
    {"AlignNotAPowerOfTwo",
     {"--align=24"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid alignment '24' (expected a power of two from 1 to 4096: 1, 2, 4, ... "
     "4096)\n" +
         try_help,
     2},
    {"AlignOutOfRange",
     {"--align=8192"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid alignment '8192' (expected a power of two from 1 to 4096: 1, 2, 4, ... "
     "4096)\n" +
         try_help,
     2},
    {"AlignOfZero",
     {"--align=0"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid alignment '0' (expected a power of two from 1 to 4096: 1, 2, 4, ... "
     "4096)\n" +
         try_help,
     2},
    {"MappedEntriesFollowTheBlocksOldestFirst",
     {"--mmap-threshold=128K"},
     "6 F\ns hello\nr 200000\ns abc\ns big\nf 1 300000\n",
     "0 6 hello\n0 4 abc\n0 4 big\nm 300000\n",
     "",
     0},
    {"MappedEntryStaysWhileItsLengthHolds",
     {"--mmap-threshold=1000", "--align=16"},
     "6 F\nr 5000\nr 6000\nf 0 5001\n",
     "m 5008\nm 6000\n",
     "",
     0},
    {"MappedEntryResizedBelowTheThresholdMovesIntoTheHeap",
     {"--mmap-threshold=1000"},
     "3 F\nr 5000\nf 0 100\n",
     "0 100\n",
     "",
     0},
    {"HeapEntryThatMustMoveToTheThresholdIsMapped",
     {"--mmap-threshold=1000"},
     "6 F\nr 100\nr 10\nf 0 1000\n",
     "1 100\n0 10\nm 1000\n",
     "",
     0},
    // A released mapping handed out again for the same length reads as
    // zero, as a fresh one does: what an earlier entry wrote there, beyond
    // the new entry's text or the size it last recorded, never shows.
    {"ReusedMappingShowsNoOldBytes",
     {"--mmap-threshold=1000"},
     "6 F\ns " + std::string(2000, 'a') + "\nf 0 100\ns " + std::string(1500, 'x') + "\nf 1 2500\n",
     "0 100 " + std::string(99, 'a') + "\nm 2500 " + std::string(1500, 'x') + "\n",
     "",
     0},
    {"ReusedMappingOfManyPagesShowsNoOldBytes",
     {"--mmap-threshold=1000"},
     "5 F\ns " + std::string(10000, 'b') + "\nf 0 100\nr 10000\n",
     "0 100 " + std::string(99, 'b') + "\nm 10000\n",
     "",
     0},
    {"ReusedMappingShowsNoBytesBeyondASizeItShrankTo",
     {"--mmap-threshold=1000"},
     "8 F\ns " + std::string(3000, 'c') + "\nf 0 1100\nf 0 100\ns " + std::string(1199, 'x') +
         "\nf 1 3000\n",
     "0 100 " + std::string(99, 'c') + "\nm 3000 " + std::string(1199, 'x') + "\n",
     "",
     0},
    {"MappingPastTheHeapLimitFails",
     {"--mmap-threshold=1000", "--heap-limit=8K"},
     "3 F\nr 4000\nr 4100\n",
     "m 4000\n",
     "heapfit: -:3: reserve: cannot reserve 4100 bytes: a mapping of its own of 8192 bytes would "
     "take the heap and its mappings past the limit (8192 bytes)\n",
     1},
    {"HeapRequestFailsWhereMappingsHoldTheLimit",
     {"--mmap-threshold=5000", "--heap-limit=12K"},
     "6 F\nr 10\nr 5000\nr 4100\n",
     "0 10\nm 5000\n",
     "heapfit: -:4: reserve: cannot reserve 4100 bytes: the heap cannot grow by 4100 bytes and a "
     "header: the heap's 42 bytes and its mappings' 8192 bytes leave 4054 bytes of the limit "
     "(12288 bytes)\n",
     1},
    {"MappingThresholdOfZero",
     {"--mmap-threshold=0"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid mapping threshold '0' (expected a size of at least 1 byte, such as 131072 "
     "or 128K)\n" +
         try_help,
     2},
    {"MappingThresholdWithAPage",
     {"--mmap-threshold=1K", "--html=/dev/null"},
     "3 F\nr 1\nr 2000\n",
     "0 1\nm 2000\n",
     "",
     0},
    {"MappingThresholdWithAPicture",
     {"--mmap-threshold=1K", "--svg=/dev/null"},
     "3 F\nr 1\nr 2000\n",
     "0 1\nm 2000\n",
     "",
     0},
    // --model=libc: its name, then its parts; a setting beside it, before
    // or after, overrides its part.
    {"ModelLibcNamedBeforeItsParts",
     {"--model=libc", "--stats"},
     "2 F\nr 1\n",
     "0 16\n\nstats:\n  policy                        first\n"
     "  model                         libc\n  merge_rule                    whole\n"
     "  align                         16\n  mmap_threshold                131072\n"
     "  resize                        in-place\n",
     "",
     0,
     true},
    {"ModelSettingAfterItOverridesItsPart",
     {"--model=libc", "--align=8", "--merge=recorded", "--stats"},
     "2 F\nr 1\n",
     "0 8\n\nstats:\n  policy                        first\n"
     "  model                         libc\n  merge_rule                    recorded\n"
     "  align                         8\n  mmap_threshold                131072\n"
     "  resize                        in-place\n",
     "",
     0,
     true},
    {"ModelSettingBeforeItOverridesItsPart",
     {"--mmap-threshold=1K", "--resize=move", "--model=libc", "--stats"},
     "2 F\nr 1\n",
     "0 16\n\nstats:\n  policy                        first\n"
     "  model                         libc\n  merge_rule                    whole\n"
     "  align                         16\n  mmap_threshold                1024\n"
     "  resize                        move\n",
     "",
     0,
     true},
    {"UnknownModel",
     {"--model=glibc"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid model 'glibc' (expected libc)\n" + try_help,
     2},
    {"EmptyModel",
     {"--model="},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid model '' (expected libc)\n" + try_help,
     2},
    {"ModelGivenTwice",
     {"--model=libc", "--align=8", "--model=libc"},
     "2 F\nr 1\n",
     "",
     "heapfit: --model given twice (it names one model: libc; give a setting beside it to change "
     "one of its parts)\n" +
         try_help,
     2},
    {"ModelLibcWithAPage",
     {"--model=libc", "--html=/dev/null"},
     "3 F\nr 1\nr 200000\n",
     "0 16\nm 200000\n",
     "",
     0},
    {"ModelLibcWithAPicture",
     {"--svg=/dev/null", "--model=libc"},
     "3 F\nr 1\nr 200000\n",
     "0 16\nm 200000\n",
     "",
     0},
    {"ModelLibcWithItsOwnThresholdAndAPage",
     {"--model=libc", "--mmap-threshold=1M", "--html=/dev/null"},
     "5 F\nr 1\nr 200000\nr 2000000\n",
     "0 16\n0 200000\nm 2000000\n",
     "",
     0},
    // --coalesce: named after the resize rule, and its passes after the
    // merges, only when it is not immediate; beside --model=libc it
    // overrides that part.
    {"CoalesceNamedOnlyWhenNotImmediate",
     {"--coalesce=deferred", "--stats"},
     "2 F\nr 1\n",
     "0 1\n\nstats:\n  policy                        first\n"
     "  merge_rule                    recorded\n  align                         1\n"
     "  resize                        move\n  coalesce                      deferred\n"
     "  commands                      1\n  grow                          1\n"
     "  reuse                         0\n  split                         0\n"
     "  merge                         0\n  coalesce_passes               0\n",
     "",
     0,
     true},
    {"CoalesceBesideModelLibc",
     {"--model=libc", "--coalesce=never", "--stats"},
     "2 F\nr 1\n",
     "0 16\n\nstats:\n  policy                        first\n"
     "  model                         libc\n  merge_rule                    whole\n"
     "  align                         16\n  mmap_threshold                131072\n"
     "  resize                        in-place\n  coalesce                      never\n",
     "",
     0,
     true},
    {"CoalesceImmediateIsTheDefault",
     {"--coalesce=immediate", "--stats"},
     "2 F\nr 1\n",
     "0 1\n\nstats:\n  policy                        first\n"
     "  merge_rule                    recorded\n  align                         1\n"
     "  resize                        move\n  commands                      1\n",
     "",
     0,
     true},
    {"UnknownCoalesceRule",
     {"--coalesce=lazy"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid coalescing rule 'lazy' (expected immediate, deferred or never)\n" + try_help,
     2},
    {"EmptyCoalesceRule",
     {"--coalesce="},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid coalescing rule '' (expected immediate, deferred or never)\n" + try_help,
     2},
    {"CoalesceRuleIsCaseSensitive",
     {"--coalesce=Never"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid coalescing rule 'Never' (expected immediate, deferred or never)\n" +
         try_help,
     2},
    {"CoalesceHeldWithAPage",
     {"--coalesce=never", "--html=/dev/null"},
     "2 F\nr 1\n",
     "0 1\n",
     "",
     0},
    {"SystemWithoutACompareOfATrace",
     {"--system", "--compare"},
     "2 F\nr 1\n",
     "",
     "heapfit: --system replays a trace through the C library's allocator beside the three "
     "policies: it needs --replay and --compare\n" +
         try_help,
     2},
    // ---- --compare=CONFIG,...: every fault names the valid values ----
    {"CompareOfOneConfiguration",
     {"--compare=F"},
     "2 F\nr 1\n",
     "",
     "heapfit: --compare=F gives 1 configuration; it takes 2 to 6, separated by commas (such as "
     "--compare=F,B:merge=whole)\n" +
         try_help,
     2},
    {"CompareOfSevenConfigurations",
     {"--compare=F,B,W,F,B,W,F"},
     "2 F\nr 1\n",
     "",
     "heapfit: --compare=F,B,W,F,B,W,F gives 7 configurations; it takes 2 to 6, separated by "
     "commas (such as --compare=F,B:merge=whole)\n" +
         try_help,
     2},
    {"CompareOfAnEmptyList",
     {"--compare="},
     "2 F\nr 1\n",
     "",
     "heapfit: --compare= has an empty configuration (each is a policy letter, B, F, N or W, "
     "with any settings after it, such as B:merge=whole)\n" +
         try_help,
     2},
    {"CompareWithAnEmptyEntry",
     {"--compare=F,,B"},
     "2 F\nr 1\n",
     "",
     "heapfit: --compare=F,,B has an empty configuration (each is a policy letter, B, F, N or "
     "W, with any settings after it, such as B:merge=whole)\n" +
         try_help,
     2},
    {"CompareWithATrailingComma",
     {"--compare=F,B,"},
     "2 F\nr 1\n",
     "",
     "heapfit: --compare=F,B, has an empty configuration (each is a policy letter, B, F, N or "
     "W, with any settings after it, such as B:merge=whole)\n" +
         try_help,
     2},
    {"CompareWithAnUnknownLetter",
     {"--compare=F,X:merge=whole"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid policy 'X' in configuration 'X:merge=whole' of --compare (expected B, F, "
     "N or W)\n" +
         try_help,
     2},
    // A configuration starts with the letter: a policy's name is no letter.
    {"CompareWithAPolicyName",
     {"--compare=first,B"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid policy 'first' in configuration 'first' of --compare (expected B, F, N "
     "or W)\n" +
         try_help,
     2},
    {"CompareWithAnUnknownSetting",
     {"--compare=F,B:list=lifo"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid setting 'list=lifo' in configuration 'B:list=lifo' of --compare "
     "(expected NAME=VALUE, NAME one of merge, align, mmap-threshold, resize, model, order or "
     "coalesce)\n" +
         try_help,
     2},
    // Only a model setting: --policy or --heap-limit is no setting of a run.
    {"CompareWithANonModelOption",
     {"--compare=F,B:heap-limit=1M"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid setting 'heap-limit=1M' in configuration 'B:heap-limit=1M' of --compare "
     "(expected NAME=VALUE, NAME one of merge, align, mmap-threshold, resize, model, order or "
     "coalesce)\n" +
         try_help,
     2},
    {"CompareWithASettingWithoutAValue",
     {"--compare=F:merge,B"},
     "2 F\nr 1\n",
     "",
     "heapfit: invalid setting 'merge' in configuration 'F:merge' of --compare (expected "
     "NAME=VALUE, NAME one of merge, align, mmap-threshold, resize, model, order or coalesce)\n" +
         try_help,
     2},
    {"CompareOfNextFitWithAnotherOrder",
     {"--compare=F,N:order=lifo"},
     "2 F\nr 1\n",
     "",
     "heapfit: configuration 'N:order=lifo' of --compare: next fit searches the free list in "
     "address order; it cannot be given with order=lifo\n" +
         try_help,
     2},
    {"CompareWithAnUnknownValue",
     {"--compare=F,B:merge=all"},
     "2 F\nr 1\n",
     "",
     "heapfit: configuration 'B:merge=all' of --compare: invalid merge rule 'all' (expected "
     "recorded or whole)\n" +
         try_help,
     2},
    {"CompareWithABadAlignment",
     {"--compare=F:align=3,B"},
     "2 F\nr 1\n",
     "",
     "heapfit: configuration 'F:align=3' of --compare: invalid alignment '3' (expected a power "
     "of two from 1 to 4096: 1, 2, 4, ... 4096)\n" +
         try_help,
     2},
    {"CompareWithASettingRepeated",
     {"--compare=F,B:merge=whole:align=8:merge=whole"},
     "2 F\nr 1\n",
     "",
     "heapfit: setting 'merge' given twice in configuration 'B:merge=whole:align=8:merge=whole' "
     "of --compare (each setting may be given once in a configuration)\n" +
         try_help,
     2},
    // A page draws every configuration of a comparison, held coalescing too.
    {"CompareOfAConfigurationThatDefersWithAPage",
     {"--compare=F,B:coalesce=deferred", "--html=/dev/null"},
     "2 F\nr 1\n",
     "  metric                                 F  B:coalesce=deferred\n",
     "",
     0,
     true},
    {"CompareOfConfigurationsWithAPolicy",
     {"--compare=F,B", "--policy=W"},
     "2 F\nr 1\n",
     "",
     "heapfit: --compare runs every policy; it cannot be given with --policy\n" + try_help,
     2},
    // Control bytes of the input reach the terminal escaped, never raw.
    {"ControlBytesInDiagnosticsAreEscaped",
     {"--replay", "--policy=F"},
     "0 2 1 1\na \033]0;PWNED\007\033[2J 5\n",
     "",
     "heapfit: -:2: allocate: the id '\\x1b]0;PWNED\\x07\\x1b[2J' is not a number; the operation "
     "is skipped\n"
     "heapfit: -:1: warning: the header says 2 ids; the operations use none\n",
     1},
    // An escape first, last and next to another, and DEL, which is no
    // control byte below 0x20.
    {"ControlBytesAtTheEdgesOfADiagnosticAreEscaped",
     {"--replay", "--policy=F"},
     "0 1 1 1\na \001\037x\177 5\n",
     "",
     "heapfit: -:2: allocate: the id '\\x01\\x1fx\\x7f' is not a number; the operation is "
     "skipped\n"
     "heapfit: -:1: warning: the header says 1 id; the operations use none\n",
     1},
    {"ControlBytesInAFileNameAreEscaped",
     {"no\033]such"},
     "",
     "",
     "heapfit: no\\x1b]such: No such file or directory\n",
     2},
    {"ControlBytesInAnOptionAreEscaped",
     {"--pol\007x"},
     "",
     "",
     "heapfit: unrecognized option '--pol\\x07x'\n" + try_help,
     2},
    // ---- a trace given as a script ----
    {"TraceWithoutReplayIsRefused", {}, "0 4 6 1\na 0 100\nf 0\n", "", trace_hint_line, 2},
    {"TraceHeaderAloneIsRefused", {"--compare"}, "0 0 0 1\n", "", trace_hint_line, 2},
    // The usual layout of course traces: a header number a line, CR LF line
    // ends; the hint reads the header as the replay does.
    {"TraceHeaderANumberALineIsRefused",
     {},
     "20000\r\n2\r\n2\r\n1\r\na 0 512\r\nf 0\r\n",
     "",
     trace_hint_line,
     2},
    {"TraceHeaderANumberALineIsRefusedByTheComparison",
     {"--compare"},
     "20000\n2\n2\n1\na 0 512\nf 0\n",
     "",
     trace_hint_line,
     2},
    {"TraceHeaderOutOfRangeIsStillATrace", {}, "0 -1 0 1\n", "", trace_hint_line, 2},
    {"TraceHeaderANumberALineReplays",
     {"--replay", "--policy=F"},
     "20000\r\n2\r\n3\r\n1\r\na 0 512\r\na 1 128\r\nf 0\r\n",
     "1 512\n0 128\n",
     "",
     0},
    // --script reads it as a script all the same.
    {"ScriptOptionRunsWhatLooksLikeATrace",
     {"--policy=F", "--script"},
     "8 1 2 3\nr 5\nr 6\n",
     "0 5\n0 6\n",
     "heapfit: -:1: warning: unknown command '2' ignored\n"
     "heapfit: -:1: warning: line 1 ends in 2 spaces, which use up 2 passes\n",
     0},
    {"ScriptOptionWithoutItTheHintStands",
     {"--policy=F"},
     "8 1 2 3\nr 5\nr 6\n",
     "",
     trace_hint_line,
     2},
    {"ScriptOptionRunsTheComparison",
     {"--compare", "--script"},
     "0 0 0 1\n",
     "  metric                             first        best       worst\n",
     "heapfit: -:1: warning: the command count is used up; the script from here on is not read "
     "(a count of 4 reads the whole script)\n",
     0,
     true},
    {"ScriptOptionWithReplay",
     {"--script", "--replay", "--policy=F"},
     "0 0 0 1\n",
     "",
     "heapfit: --script reads the input as a script; it cannot be given with --replay\n" + try_help,
     2},
    // A script's header has two fields, so a script that starts with a
    // resize runs.
    {"ScriptStartingWithAResizeRuns",
     {},
     "2 F\nf 0 4\n",
     "",
     "heapfit: -:2: resize: there is no entry 0 (no entries yet); the command is skipped\n",
     1},
    {"UnknownCommandWarnsOncePerLine",
     {},
     "7 F\nxyz\nq\ns a\n",
     "0 2 a\n",
     "heapfit: -:2: warning: unknown command 'x' ignored\n"
     "heapfit: -:3: warning: unknown command 'q' ignored\n",
     0},
    {"TrailingSpacesOnTheHeaderLine",
     {},
     "3 F  \ns a\n",
     "0 2 a\n",
     "heapfit: -:1: warning: line 1 ends in 2 spaces, which use up 2 passes\n",
     0},
    {"CarriageReturnLineEnds",
     {},
     "4 F\r\ns a\r\nr 5\r\n",
     "0 3 a\r\n0 5\n",
     "heapfit: -:1: warning: the script has CR line ends: each CR is a pass and is stored in "
     "texts\n",
     0},
    // A CR is a line end's only when a line end follows it.
    {"LoneCarriageReturnsAreNoLineEnds", {}, "4 F\n\rr 5\ns a\rb\n", "0 5\n0 4 a\rb\n", "", 0},
    {"CarriageReturnLineEndOnABlankLine",
     {},
     "5 F\nr 5\n\r\ns a\n",
     "0 5\n0 2 a\n",
     "heapfit: -:3: warning: the script has CR line ends: each CR is a pass and is stored in "
     "texts\n",
     0},
    {"ScriptLongerThanTheCount",
     {},
     "2 F\nr 10\nr 20\n",
     "0 10\n",
     "heapfit: -:3: warning: the command count is used up; the script from here on is not read "
     "(a count of 4 reads the whole script)\n",
     0},
    {"ScriptShorterThanTheCount",
     {},
     "9 F\ns a\n",
     "0 2 a\n",
     "heapfit: -:2: warning: the script ends before its command count is used up (a count of 1 "
     "reads the whole script)\n",
     0},
    {"ScriptWithoutFinalLineEndShorterThanTheCount",
     {},
     "9 F\nr 1",
     "0 1\n",
     "heapfit: -:2: warning: the script ends before its command count is used up (a count of 1 "
     "reads the whole script)\n",
     0},
    {"ScriptFileNamedInDiagnostics",
     {named_script},
     "",
     "0 4\n",
     "heapfit: " + named_script + ":2: reserve: the size is not a number; the command is skipped\n",
     1},
    // --recount writes the script back with the count that reads all of it.
    {"RecountFixesATooSmallCount", {"--recount"}, "2 F\nr 10\nr 20\n", "4 F\nr 10\nr 20\n", "", 0},
    {"RecountKeepsEverythingButTheCount",
     {"--recount"},
     "  -70 B  \ns x\nf 0\n9\nr 3",
     "  6 B  \ns x\nf 0\n9\nr 3",
     "",
     0},
    {"RecountOfACountOutOfRange", {"--recount"}, " 99999999999 F\nr 1\n", " 2 F\nr 1\n", "", 0},
    {"RecountOfAScriptWithoutCommands", {"--recount"}, "12 F", "-1 F", "", 0},
    {"RecountWithoutACount",
     {"--recount"},
     "F 3\ns a\n",
     "",
     "heapfit: -:1: the command count is not a number; the script is not recounted\n",
     1},
    {"Help", {"--help"}, "", "Usage: heapfit [OPTION]... [SCRIPT]\n", "", 0, true},
    {"Version", {"--version"}, "", "heapfit 0.1.0\n", "", 0},
    {"UnknownOption",
     {"--frobnicate"},
     "",
     "",
     "heapfit: unrecognized option '--frobnicate'\n" + try_help,
     2},
    {"UnknownShortOption", {"-x"}, "", "", "heapfit: invalid option -- 'x'\n" + try_help, 2},
    {"BadHeapLimit",
     {"--heap-limit=12Q"},
     "",
     "",
     "heapfit: invalid heap limit '12Q'\n" + try_help,
     2},
    {"HeapLimitWhoseDigitsOverflow",
     {"--heap-limit=18446744073709551616"},
     "",
     "",
     "heapfit: invalid heap limit '18446744073709551616'\n" + try_help,
     2},
    {"HeapLimitWhoseSuffixOverflows",
     {"--heap-limit=17179869184G"},
     "",
     "",
     "heapfit: invalid heap limit '17179869184G'\n" + try_help,
     2},
    // Limits near the top of the address range cannot be reserved; they must
    // never wrap around to a tiny region.
    {"HeapLimitOfSizeMax",
     {"--heap-limit=18446744073709551615"},
     "3 F\nr 100\ns hi\n",
     "",
     "heapfit: cannot reserve 18446744073709551615 bytes of address space for the heap; try a "
     "smaller --heap-limit\n",
     2},
    {"HeapLimitJustBelowSizeMax",
     {"--heap-limit=18446744073709551614"},
     "3 F\nr 100\ns hi\n",
     "",
     "heapfit: cannot reserve 18446744073709551614 bytes of address space for the heap; try a "
     "smaller --heap-limit\n",
     2},
    {"HeapLimitWithinAStepOfSizeMax",
     {"--heap-limit=18446744073709000000"},
     "3 F\nr 100\ns hi\n",
     "",
     "heapfit: cannot reserve 18446744073709000000 bytes of address space for the heap; try a "
     "smaller --heap-limit\n",
     2},
    {"HeapLimitAtTheTopOfTheSuffixRange",
     {"--heap-limit=17179869183G"},
     "3 F\nr 100\ns hi\n",
     "",
     "heapfit: cannot reserve 18446744072635809792 bytes of address space for the heap; try a "
     "smaller --heap-limit\n",
     2},
    {"HeapLimitOfZeroFailsEveryAllocation",
     {"--heap-limit=0"},
     "2 F\nr 1\n",
     "",
     "heapfit: -:2: reserve: cannot reserve 1 bytes: the heap cannot grow by 1 bytes and a header "
     "(limit 0 bytes)\n",
     1},
    {"HeapLimitOfOneHeaderAndOneByte",
     {"--heap-limit=33", "--heap-limit=33"},
     "4 F\nr 1\nr 1\n",
     "0 1\n",
     "heapfit: -:3: reserve: cannot reserve 1 bytes: the heap cannot grow by 1 bytes and a header "
     "(limit 33 bytes)\n",
     1},
    {"HeapLimitWithoutValue",
     {"--heap-limit"},
     "",
     "",
     "heapfit: option '--heap-limit' requires an argument\n" + try_help,
     2},
    // GNU conventions: a long option may be cut short while only one option
    // starts so, and options count wherever they stand among the operands.
    {"AbbreviatedHeapLimit",
     {"--heap=1K"},
     "3 F\nr 1000\nr 10\n",
     "0 10\n",
     "heapfit: -:2: reserve: cannot reserve 1000 bytes: the heap cannot grow by 1000 bytes and a "
     "header (limit 1024 bytes)\n",
     1},
    {"AbbreviatedHeapLimitSeparateArgument",
     {"--heap-l", "1K", "-"},
     "3 F\nr 1000\nr 10\n",
     "0 10\n",
     "heapfit: -:2: reserve: cannot reserve 1000 bytes: the heap cannot grow by 1000 bytes and a "
     "header (limit 1024 bytes)\n",
     1},
    {"AbbreviatedRecount", {"--rec"}, "2 F\nr 10\nr 20\n", "4 F\nr 10\nr 20\n", "", 0},
    {"AbbreviatedVersion", {"--v"}, "", "heapfit 0.1.0\n", "", 0},
    {"AmbiguousAbbreviation",
     {"--he"},
     "",
     "",
     "heapfit: option '--he' is ambiguous; possibilities: '--heap-limit' '--help'\n" + try_help,
     2},
    {"AmbiguousAbbreviationWithAValue",
     {"--h=1K"},
     "",
     "",
     "heapfit: option '--h=1K' is ambiguous; possibilities: '--heap-limit' '--html' '--html-steps' "
     "'--help'\n" +
         try_help,
     2},
    {"HelpWithAnArgument",
     {"--help=x"},
     "",
     "",
     "heapfit: option '--help' doesn't allow an argument\n" + try_help,
     2},
    {"AbbreviatedRecountWithAnArgument",
     {"--rec=1"},
     "",
     "",
     "heapfit: option '--recount' doesn't allow an argument\n" + try_help,
     2},
    {"AbbreviatedHeapLimitWithoutValue",
     {"--heap"},
     "",
     "",
     "heapfit: option '--heap-limit' requires an argument\n" + try_help,
     2},
    {"HeapLimitTakesTheNextArgumentWhateverItIs",
     {"--heap-limit", "--help"},
     "",
     "",
     "heapfit: invalid heap limit '--help'\n" + try_help,
     2},
    {"UnknownOptionWithAValue",
     {"--frobnicate=3"},
     "",
     "",
     "heapfit: unrecognized option '--frobnicate=3'\n" + try_help,
     2},
    {"ShortOptionsTogetherNameTheFirst",
     {"-xy"},
     "",
     "",
     "heapfit: invalid option -- 'x'\n" + try_help,
     2},
    {"HelpAfterTwoOperands",
     {"a", "b", "--help"},
     "",
     "Usage: heapfit [OPTION]... [SCRIPT]\n",
     "",
     0,
     true},
    {"RecountAfterTheScript", {"-", "--rec"}, "0 F\nr 10\n", "2 F\nr 10\n", "", 0},
    {"ExtraOperandAfterAnOption",
     {"a", "--recount", "b"},
     "",
     "",
     "heapfit: extra operand 'b'\n" + try_help,
     2},
    {"FirstUsageErrorWinsOverHelp",
     {"--heap-limit=12Q", "--help"},
     "",
     "",
     "heapfit: invalid heap limit '12Q'\n" + try_help,
     2},
    {"OptionAfterDoubleDashIsAScript",
     {"--", "--help"},
     "",
     "",
     "heapfit: --help: No such file or directory\n",
     2},
    {"TwoScripts", {"a", "b"}, "", "", "heapfit: extra operand 'b'\n" + try_help, 2},
    {"MissingScript",
     {"/nonexistent/script.hf"},
     "",
     "",
     "heapfit: /nonexistent/script.hf: No such file or directory\n",
     2},
    {"DirectoryAsScript", {"/"}, "", "", "heapfit: /: Is a directory\n", 2},
    {"DashReadsStandardInput", {"-"}, "1 F\ns in\n", "0 3 in\n", "", 0},
    {"HeapLimitSeparateArgumentAndLowerCaseSuffix",
     {"--heap-limit", "1k", "--", "-"},
     "1 F\ns in\n",
     "0 3 in\n",
     "",
     0},
};

// Adds nothing to the parameterised fixture: every case starts the program anew, so no heap,
// option or setting carries over from one row to the next and there is nothing to set up. The
// class name ties the one test body to the instantiation of the table.
class CliTest : public ::testing::TestWithParam<cli_case> {};

// The mapping figures, worked by hand: 100 bytes in the heap (132 with its
// header), 200000 in a mapping of 200704 (200032 in whole pages), moved to
// one of 151552, both held for the move.
TEST(CliMapping, StatsJsonAndExplainCountMappingsApart) {
  // Three commands and their three line ends make the count of 6. 200000 and 150000 lie above
  // 128K, which is 131072 bytes, and get mappings; 100 does not. With the 32-byte header, 200032
  // bytes take 49 pages of 4096 bytes, 200704 in all, and 150032 bytes take 37 pages, 151552.
  const std::string script = "6 F\nr 100\nr 200000\nf 1 150000\n";
  const run_result stats = run_heapfit(script, {"--mmap-threshold=128K", "--stats"});
  // mapped_peak is 200704 + 151552 = 352256, reached during the move, and footprint_peak adds the
  // heap's 132 bytes. live_peak counts the moved entry once, at its larger size: 100 + 200000.
  // utilization is 100 / 132 and leaves the mappings out, while footprint_utilization is 200100 /
  // 352388.
  for (const char* line :
       {"  mmap_threshold                131072\n", "  heap_peak                     132\n",
        "  live_peak                     200100\n", "  utilization                   0.7576\n",
        "  mapped_peak                   352256\n", "  mapped_final                  151552\n",
        "  footprint_peak                352388\n", "  footprint_utilization         0.5678\n"}) {
    // Each row is looked for anywhere in the output, which also holds the report, so the order of
    // the rows is not checked. A row ends with its line end, so 132 does not match a longer number
    // such as 1320.
    EXPECT_NE(stats.out.find(line), std::string::npos) << line << stats.out;
  }
  const run_result json = run_heapfit(script, {"--mmap-threshold=128K", "--json"});
  // Only the second mapping is left at the end. size is what the entry records and length the
  // whole pages behind it. The entry came from r, so it has no text, and the brackets around the
  // single object make sure that no other mapping is listed.
  EXPECT_NE(json.out.find("\"mapped\":[\n{\"size\":150000,\"length\":151552,\"text\":\"\"}\n]"),
            std::string::npos)
      << json.out;
  // The object holds the whole model, here the default rules with the threshold added at the end,
  // in bytes and not as the 128K that was given.
  EXPECT_NE(json.out.find("\"model\":{\"merge\":\"recorded\",\"align\":1,\"resize\":\"move\","
                          "\"mmap_threshold\":131072}"),
            std::string::npos);
  const run_result explain = run_heapfit(script, {"--mmap-threshold=128K", "--explain"});
  EXPECT_NE(explain.out.find("served by a mapping of its own of 200704 bytes"), std::string::npos)
      << explain.out;
  EXPECT_NE(explain.out.find("gave the mapping of 200704 bytes (200000 bytes) back"),
            std::string::npos);
  // Without the setting none of it shows.
  const run_result plain = run_heapfit(script, {"--stats", "--json"});
  // The letters mapp occur in both "mapped" and "mapping", so one search rules out the rows of the
  // stats and the key in the JSON.
  EXPECT_EQ(plain.out.find("mapp"), std::string::npos);
}

// The JSON names the model beside its parts, in a run's stats and in each
// run of --compare; the --compare table has its row.
TEST(CliModel, JsonAndCompareNameTheModel) {
  // The name comes first in the object, before the parts it sets, so one string checks the name
  // and the values together: blocks merged whole, requests rounded up to 16, resizes in place and
  // a mapping threshold of 131072 bytes.
  const std::string named =
      "\"model\":{\"name\":\"libc\",\"merge\":\"whole\",\"align\":16,\"resize\":\"in-place\","
      "\"mmap_threshold\":131072}";
  const run_result json = run_heapfit("2 F\nr 1\n", {"--model=libc", "--json"});
  // An ASSERT, because searching the output of a run that failed would only add a second,
  // misleading failure. The message shows standard error, where the reason stands.
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(named), std::string::npos) << json.out;
  const run_result compare = run_heapfit("2 F\nr 1\n", {"--model=libc", "--compare", "--json"});
  ASSERT_EQ(compare.status, 0) << compare.err;
  std::size_t runs = 0;
  // Each search starts one character past the last match, so an occurrence is counted once, and
  // the loop ends when find returns npos.
  for (std::size_t at = compare.out.find(named); at != std::string::npos;
       at = compare.out.find(named, at + 1)) {
    ++runs;
  }
  // Three policies are compared and each run writes the object twice, so the count is 3 * 2 = 6.
  // Comparing for equality catches a run that leaves the object out and also one that writes it
  // where it does not belong.
  EXPECT_EQ(runs, 6u) << compare.out;  // each run's own and its stats'
  const run_result table = run_heapfit("2 F\nr 1\n", {"--model=libc", "--compare"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The line end in front pins the model row to the start of a line, and joining it to the
  // merge_rule row checks that the two are neighbours. There is a column for each of the three
  // policies, with the same value in all of them, because the model applies to every run of the
  // comparison.
  EXPECT_NE(table.out.find("\n  model                               libc        libc        libc\n"
                           "  merge_rule                         whole       whole       whole\n"),
            std::string::npos)
      << table.out;
}

// The named model is its four settings: every output but the name's own
// row (or key) is the same as theirs spelled out, on scripts and traces
// with mapped entries and resizes that shrink and grow in place.
TEST(CliModel, LibcIsItsFourSettingsSpelledOut) {
  // The values that libc stands for, written as a user would give them; 128K is the 131072 bytes
  // that the JSON shows. When a part of the named model changes, this list has to change with it,
  // or the pairs of runs below will differ.
  const std::vector<std::string> parts = {"--merge=whole", "--align=16", "--resize=in-place",
                                          "--mmap-threshold=128K"};
  // Deletes every occurrence of piece from a copy of the text, so the caller's string is
  // untouched. After an erase the next match may begin at the very same position, so the search
  // goes on from there and not one past it. piece must not be empty: an empty match removes
  // nothing and the loop would never end. A text without the piece comes back unchanged, which
  // lets the same calls serve every view.
  const auto without = [](std::string text, const std::string& piece) {
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
      text.erase(at, piece.size());
    return text;
  };
  struct input {
    const char* name;
    std::string text;
    // What the input needs in order to run: nothing for a script, which has a policy letter in its
    // header, but --replay and a policy for a trace, whose header is four numbers.
    std::vector<std::string> args;
  };
  // The generated texts are made once, so both runs of a pair read the same bytes. The trace
  // written by hand works around the threshold: 131056 is a multiple of 16 and stays below 131072,
  // while 131057 rounds up to exactly that. Entry 0 shrinks to 40 and grows to 90 within its first
  // 100 bytes, and entry 1 falls from 200000 to 100, far below the threshold. The header 0 5 12 1
  // agrees with the 5 ids and 12 operations that follow.
  const input inputs[] = {
      {"churn", generate_workload(workload_kind::churn, 'B', 3000, 11), {}},
      {"text", generate_workload(workload_kind::text, 'W', 3000, 11), {}},
      {"trace", generate_workload(workload_kind::trace, 'F', 3000, 11), {"--replay", "--policy=F"}},
      {"large",
       "0 5 12 1\na 0 100\na 1 200000\na 2 300\nr 0 40\nr 0 90\nr 1 100\nr 2 140000\na 3 "
       "131056\na 4 131057\nf 0\nr 3 500000\nf 4\n",
       {"--replay", "--policy=B"}},
  };
  for (const input& in : inputs) {
    // Four inputs under four views make 16 pairs of runs. The first element spells out its type so
    // that the type of the list can be deduced; the braces after it are converted to the same
    // type.
    for (const std::vector<std::string>& view : {std::vector<std::string>{"--stats"},
                                                 {"--json", "--explain"},
                                                 {"--compare"},
                                                 {"--compare", "--json"}}) {
      // --compare runs every policy: it takes no --policy.
      std::vector<std::string> base;
      for (const std::string& a : in.args) {
        // rfind from position 0 can match only at the very start, so this drops --policy=F or
        // --policy=B whole and keeps --replay. Looking at view[0] is enough, because --compare
        // stands first in each view that has it.
        if (view[0] != "--compare" || a.rfind("--policy", 0) != 0) base.push_back(a);
      }
      base.insert(base.end(), view.begin(), view.end());
      // named and spelled start from the same base and differ only in what is appended, so a
      // difference between the two outputs can come only from how the model was given.
      std::vector<std::string> named = base;
      named.push_back("--model=libc");
      std::vector<std::string> spelled = base;
      spelled.insert(spelled.end(), parts.begin(), parts.end());
      SCOPED_TRACE(std::string(in.name) + " " + view[0] + (view.size() > 1 ? " " + view[1] : ""));
      const run_result a = run_heapfit(in.text, named);
      const run_result b = run_heapfit(in.text, spelled);
      ASSERT_EQ(a.status, b.status) << a.err;
      EXPECT_EQ(a.err, b.err);
      // Guards the comparison below. If the name were missing from the first output, the removals
      // would find nothing and the two texts would still be equal, so a lost row or key would go
      // unnoticed.
      EXPECT_NE(a.out, b.out);  // the name shows
      // The comma goes with the key, so the object that remains starts with its merge key, as an
      // unnamed model's does. The next two pieces are whole rows with their line ends, one from
      // --stats and one from --compare. Their columns are spaced differently, so neither piece
      // matches the other's row. A view holds only some of the three, and a piece that is not
      // there changes nothing.
      std::string shown = without(a.out, "\"name\":\"libc\",");
      shown = without(shown, "  model                         libc\n");
      shown =
          without(shown, "  model                               libc        libc        libc\n");
      EXPECT_EQ(shown, b.out);
    }
  }
}

// A page follows resizes in place: it is written, standard output is the
// plain run's, and its data names the rule and counts both kinds.
TEST(CliResizeInPlace, ResizeInPlaceWithAPage) {
  const std::string page = temp_dir("cli-in-place") + "/page.html";
  // Entry 0 shrinks from 100 to 20 with entry 1 behind it, which leaves a free tail of 100 - 20 -
  // 32 = 48 bytes. Entry 1 is the last block and grows from 10 to 200 by raising the break. That
  // makes one shrink and one growth. Four commands and their four line ends make up the count of
  // 8.
  const std::string script = "8 F\nr 100\nr 10\nf 0 20\nf 1 200\n";
  const run_result plain = run_heapfit(script, {"--resize=in-place"});
  const run_result r = run_heapfit(script, {"--resize=in-place", "--html=" + page});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The expected report is that of the same run without --html, so the test does not fix the
  // report's text itself, only that asking for a page leaves it alone.
  EXPECT_EQ(r.out, plain.out);
  // Binary mode keeps the page's bytes as they were written, and istreambuf_iterator keeps the
  // white space that istream_iterator would skip. If no page was written, the stream does not
  // open, html stays empty and both searches below fail.
  std::ifstream in(page, std::ios::binary);
  const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(html.find("\"resize\":\"in-place\""), std::string::npos);
  // The two keys stand side by side, so one search covers both counts. A resize that moved its
  // block, or a shrink counted as a growth, would change one of the numbers and fail it.
  EXPECT_NE(html.find("\"shrink_in_place\":1,\"grow_in_place\":1"), std::string::npos);
}

TEST_P(CliTest, OutputErrorsAndStatus) {
  const cli_case& c = GetParam();
  const run_result r = run_heapfit(c.script, c.args);
  if (c.out_is_prefix) {
    // substr stops at the end of the string, so a run that prints less than the prefix gives a
    // shorter text, which compares unequal and does not throw.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  // The exception for long texts does not reach this far: a row that gives only the start of the
  // output still has to match standard error whole, and the exact status after it. An unexpected
  // warning therefore cannot hide behind a long usage text or table.
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// The lambda makes the row's name the end of the test's name, as in
// Scripts/CliTest.OutputErrorsAndStatus/EmptyScript, so a filter can pick one row. Without it the
// row's index would stand there, and that shifts whenever a row is added further up.
INSTANTIATE_TEST_SUITE_P(Scripts, CliTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliOutput, FailedWriteOfTheReportIsAnError) {
  // /dev/full is a Linux device on which every write fails for want of space, the error expected
  // below. The report is the single line "0 7 report", short enough to wait in a buffer, so a
  // program that did not check its last flush would end in 0 with nothing written. The script
  // comes from a file and standard input is empty.
  const std::string script = temp_file("full.hf", "1 F\ns report\n");
  const run_result r = run_heapfit("", {script}, "/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "heapfit: write error: No space left on device\n");
}

TEST(CliOutput, FailedWriteOfTheHelpOrTheVersionIsAnError) {
  // Neither option needs a script, and with a working output both end in 0 with nothing on
  // standard error, as their rows in the table show. Status 2 here therefore comes from the failed
  // write alone.
  for (const char* option : {"--help", "--version"}) {
    const run_result r = run_heapfit("", {option}, "/dev/full");
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err, "heapfit: write error: No space left on device\n") << option;
  }
}

TEST(CliOutput, FailedWriteOfAnyViewIsAnError) {
  // Two passes cover the commands: one for the text, which takes its line end with it, and one for
  // r 10. The count matters because standard error is compared whole below, and a warning about a
  // count that does not fit would add a line to it.
  const std::string script = temp_file("full-views.hf", "2 F\ns report\nr 10\n");
  // Each view produces its own kind of output, so each has to report the failure itself, also
  // where --json joins --explain or --compare. The type of the list is written out because nested
  // braces alone give the loop nothing to deduce, and the temporary list lives until the loop
  // ends.
  for (const std::vector<std::string>& view :
       std::vector<std::vector<std::string>>{{"--stats"},
                                             {"--json"},
                                             {"--explain"},
                                             {"--explain", "--json"},
                                             {"--compare"},
                                             {"--compare", "--json"}}) {
    // view is const and holds options only, so the script's path is added to a copy.
    std::vector<std::string> args = view;
    args.push_back(script);
    const run_result r = run_heapfit("", args, "/dev/full");
    EXPECT_EQ(r.status, 2) << view[0];
    EXPECT_EQ(r.err, "heapfit: write error: No space left on device\n") << view[0];
  }
}

}  // namespace

namespace {

// The generator's header counts read every command and nothing more.
TEST(GeneratedScripts, RunWithoutDiagnostics) {
  // The trace kind is not among these: a trace has to be replayed and given a policy on the
  // command line, while these three are scripts and carry the letter in their header. Three kinds
  // with three letters make nine runs.
  for (workload_kind kind : {workload_kind::growth, workload_kind::churn, workload_kind::text}) {
    for (char policy : {'F', 'B', 'W'}) {
      const run_result r = run_heapfit(generate_workload(kind, policy, 3000, 11));
      // An empty standard error says several things at once: no command was unknown or skipped, no
      // allocation failed, and the header's count neither ran out before the last command nor was
      // left over after it. The table above shows a message for each of these.
      EXPECT_EQ(r.err, "") << policy;
      EXPECT_EQ(r.status, 0) << policy;
      // Silence and status 0 would also suit a run that did nothing, so the report has to hold
      // something as well.
      EXPECT_FALSE(r.out.empty());
    }
  }
}

}  // namespace
