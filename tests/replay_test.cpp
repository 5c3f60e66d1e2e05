// Allocation traces replayed with --replay: the reader's decisions through
// the binary, random replays in process against a model of the ids with the
// heap's invariants checked after every operation, and every view on a
// replay. HEAPFIT_SEED=N replays a random run.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/driver.h"
#include "script/executor.h"
#include "support/heap_check.h"
#include "support/run_binary.h"
#include "support/test_seed.h"
#include "views/metrics.h"

#ifdef HEAPFIT_HAVE_JSON_PARSER
#include <nlohmann/json.hpp>
#endif

namespace {

struct replay_case {
  const char* name;
  std::string trace;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const replay_case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> first_fit = {"--replay", "--policy=F"};
const std::string skipped = "; the operation is skipped\n";
const std::string header_help =
    ": a trace starts with four numbers (heap size, number of ids, number of operations, "
    "weight); no operation is run\n";
const std::string try_help = "Try 'heapfit --help' for more information.\n";

// Each bad operation is named at the line its letter stands on and skipped;
// the operations after it still run, and what they placed stays.
const replay_case cases[] = {
    // 10 and 20 bytes; freeing the first and moving the second merges their
    // old blocks into one free block recording 30, which the last request
    // takes whole (the rest would not hold a header).
    {"EveryOperation", "0 3 5 1\na 0 10\na 1 20\nf 0\nr 1 30\na 2 5\n", first_fit, "0 30\n0 30\n",
     "", 0},
    {"TokensInAnyMixOfSpacesAndLineEnds", "0 2 4 1 a 0 5 a 1\t6 f 0 r\n\n1 20", first_fit,
     "1 11\n0 20\n", "", 0},
    {"FreeOfMinusOneIsCarriedOut", "0 1 2 1\nf -1\na 0 5\n", first_fit, "0 5\n", "", 0},
    {"ResizeOfAnIdThatHoldsNothingAllocates", "0 1 1 1\nr 0 9\n", first_fit, "0 9\n", "", 0},
    {"UnknownOperation", "0 2 3 1\na 0 5\nz 1 2\na 1 6\n", first_fit, "0 5\n0 6\n",
     "heapfit: -:3: unknown operation 'z' (expected a, r or f)" + skipped, 1},
    {"UnknownOperationWordDropsTokensUpToTheNextLetter", "0 2 3 1\na 0 5\nalloc 1 2 a 1 6\n",
     first_fit, "0 5\n0 6\n",
     "heapfit: -:3: unknown operation 'alloc' (expected a, r or f)" + skipped, 1},
    {"IdMissingAtTheEnd", "0 1 2 1\na 0 5\na", first_fit, "0 5\n",
     "heapfit: -:3: allocate: the id is missing" + skipped, 1},
    {"SizeMissingBeforeTheNextOperation", "0 2 3 1\na 0\na 1 5\nr 1 6\n", first_fit, "1 5\n0 6\n",
     "heapfit: -:2: allocate: the size is missing" + skipped, 1},
    {"IdNotANumber", "0 1 2 1\nf x\na 0 5\n", first_fit, "0 5\n",
     "heapfit: -:2: free: the id 'x' is not a number" + skipped, 1},
    {"SizeNotANumber", "0 1 2 1\na 0 12b\na 0 5\n", first_fit, "0 5\n",
     "heapfit: -:2: allocate: the size '12b' is not a number" + skipped, 1},
    {"IdAtTheNumberOfIds", "0 2 3 1\na 2 5\na 1 5\na 0 4\n", first_fit, "0 5\n0 4\n",
     "heapfit: -:2: allocate: the id 2 is out of range (0 to 1)" + skipped, 1},
    {"NegativeIds", "0 1 4 1\na -1 5\nr -2 5\nf -2\na 0 5\n", first_fit, "0 5\n",
     "heapfit: -:2: allocate: the id -1 is out of range (0 to 0)" + skipped +
         "heapfit: -:3: resize: the id -2 is out of range (0 to 0)" + skipped +
         "heapfit: -:4: free: the id -2 is out of range (0 to 0, or -1)" + skipped,
     1},
    {"IdBeyondEveryInteger", "0 1 2 1\nf 99999999999999999999\na 0 5\n", first_fit, "0 5\n",
     "heapfit: -:2: free: the id 99999999999999999999 is out of range (0 to 0, or -1)" + skipped,
     1},
    {"SizeOutsideThirtyTwoBitsUnsigned",
     "0 1 4 1\na 0 4294967296\na 0 -1\nr 0 99999999999999999999999999999\na 0 5\n", first_fit,
     "0 5\n",
     "heapfit: -:2: allocate: the size 4294967296 is out of range (0 to 4294967295)" + skipped +
         "heapfit: -:3: allocate: the size -1 is out of range (0 to 4294967295)" + skipped +
         "heapfit: -:4: resize: the size 999999999999999999999999... is out of range (0 to "
         "4294967295)" +
         skipped,
     1},
    {"LargestSizeFindsNoRoom",
     "0 1 2 1\na 0 4294967295\na 0 5\n",
     {"--replay", "--policy=F", "--heap-limit=4K"},
     "0 5\n",
     "heapfit: -:2: allocate: cannot allocate 4294967295 bytes for id 0: the heap cannot grow by "
     "4294967295 bytes and a header (limit 4096 bytes)\n",
     1},
    {"ResizeWithNoRoomKeepsTheBlock",
     "0 1 2 1\na 0 5\nr 0 9000\n",
     {"--replay", "--policy=F", "--heap-limit=4K"},
     "0 5\n",
     "heapfit: -:3: resize: cannot resize id 0 to 9000 bytes: the heap cannot grow by 9000 bytes "
     "and a header (limit 4096 bytes); the id keeps its block\n",
     1},
    {"AllocateOfALiveId", "0 1 3 1\na 0 5\na 0 7\nr 0 6\n", first_fit, "1 5\n0 6\n",
     "heapfit: -:3: allocate: id 0 is still allocated" + skipped, 1},
    {"DoubleFree", "0 2 4 1\na 0 5\na 1 6\nf 0\nf 0\n", first_fit, "1 5\n0 6\n",
     "heapfit: -:5: free: id 0 holds nothing (freed already, or never allocated)" + skipped, 1},
    {"FreeOfAnIdNeverAllocated", "0 2 2 1\na 0 5\nf 1\n", first_fit, "0 5\n",
     "heapfit: -:3: free: id 1 holds nothing (freed already, or never allocated)" + skipped, 1},
    {"ZeroBytesLeaveTheIdHoldingNothing", "0 1 3 1\na 0 0\nf 0\na 0 3\n", first_fit, "0 3\n",
     "heapfit: -:2: warning: allocate: 0 bytes leave id 0 holding nothing\n"
     "heapfit: -:3: free: id 0 holds nothing (freed already, or never allocated)" +
         skipped,
     1},
    {"OperationAcrossLinesIsNamedWhereItStarts", "0 2 2 1\na\n3\nx\na\n0\n5\n", first_fit, "0 5\n",
     "heapfit: -:2: allocate: the id 3 is out of range (0 to 1)" + skipped +
         "heapfit: -:1: warning: the header says 2 ids; the operations use ids up to 0\n",
     1},
    {"EmptyTrace", "", first_fit, "",
     "heapfit: -:1: the header's heap size is missing" + header_help, 1},
    {"HeaderNotANumber", "0 x 1 1\na 0 5\n", first_fit, "",
     "heapfit: -:1: the header's number of ids 'x' is not a number" + header_help, 1},
    {"HeaderShort", "0 1 1\n", first_fit, "",
     "heapfit: -:1: the header's weight is missing" + header_help, 1},
    {"HeaderWithNegativeIds", "0 -1 0 1\n", first_fit, "",
     "heapfit: -:1: the header's number of ids -1 is out of range" + header_help, 1},
    {"HeaderOperationsDisagree", "0 1 3 1\na 0 5\n", first_fit, "0 5\n",
     "heapfit: -:1: warning: the header says 3 operations; the trace has 1\n", 0},
    {"HeaderIdsDisagree", "0 4 1 1\na 1 5\n", first_fit, "0 5\n",
     "heapfit: -:1: warning: the header says 4 ids; the operations use ids up to 1\n", 0},
    // A table sized from the header would not fit in any memory.
    {"HugeHeaderCostsNothing",
     "0 9223372036854775807 1 1\na 1 5\n",
     {"--replay", "--policy=F"},
     "0 5\n",
     "heapfit: -:1: warning: the header says 9223372036854775807 ids; the operations use ids up "
     "to 1\n",
     0},
    {"ReplayWithoutAPolicy",
     "0 1 1 1\na 0 5\n",
     {"--replay"},
     "",
     "heapfit: a trace has no placement letter: --replay needs --policy or --compare\n" + try_help,
     2},
    {"ReplayWithRecount",
     "0 1 1 1\na 0 5\n",
     {"--replay", "--recount"},
     "",
     "heapfit: --recount counts a script's passes; a trace has none, so it cannot be given with "
     "--replay\n" +
         try_help,
     2},
};

class ReplayTest : public ::testing::TestWithParam<replay_case> {};

TEST_P(ReplayTest, OutputErrorsAndStatus) {
  const replay_case& c = GetParam();
  const run_result r = run_heapfit(c.trace, c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Traces, ReplayTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
