// Allocation traces replayed with --replay: the reader's decisions through
// the binary, random replays in process against a model of the ids with the
// heap's invariants checked after every operation, and every view on a
// replay. HEAPFIT_SEED=N replays a random run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_check.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/command.h"
#include "script/driver.h"
#include "script/executor.h"
#include "script/in_process_run.h"
#include "support/run_binary.h"
#include "support/test_seed.h"
#include "views/metrics.h"
#include "workload.h"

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
    // 2^64 + 10 must not wrap around to a size of 10.
    {"SizeThatWrapsSixtyFourBits", "0 1 2 1\na 0 18446744073709551626\na 0 5\n", first_fit, "0 5\n",
     "heapfit: -:2: allocate: the size 18446744073709551626 is out of range (0 to "
     "18446744073709551615)" +
         skipped,
     1},
    {"SizeOutsideSixtyFourBitsUnsigned",
     "0 1 4 1\na 0 18446744073709551616\na 0 -1\nr 0 99999999999999999999999999999\na 0 5\n",
     first_fit, "0 5\n",
     "heapfit: -:2: allocate: the size 18446744073709551616 is out of range (0 to "
     "18446744073709551615)" +
         skipped +
         "heapfit: -:3: allocate: the size -1 is out of range (0 to 18446744073709551615)" +
         skipped +
         "heapfit: -:4: resize: the size 999999999999999999999999... is out of range (0 to "
         "18446744073709551615)" +
         skipped,
     1},
    {"LargestThirtyTwoBitSizeFindsNoRoom",
     "0 2 2 1\na 0 4294967295\na 1 5\n",
     {"--replay", "--policy=F", "--heap-limit=4K"},
     "0 5\n",
     "heapfit: -:2: allocate: cannot allocate 4294967295 bytes for id 0: the heap cannot grow by "
     "4294967295 bytes and a header (limit 4096 bytes)\n",
     1},
    // A size beyond the limit fails as any other and leaves the id allocated
    // with no block; the operations after it run. 2^64 - 1 and 2^64 - 2 plus
    // a header must not wrap to a small request, nor round up to one (--align).
    {"SizesBeyondTheLimitFindNoRoom",
     "0 4 6 1\na 0 5368709120\na 1 18446744073709551615\nr 2 18446744073709551614\na 3 7\nf "
     "0\nf 1\n",
     {"--replay", "--policy=F", "--heap-limit=1G", "--align=16"},
     "0 16\n",
     "heapfit: -:2: allocate: cannot allocate 5368709120 bytes for id 0: the heap cannot grow by "
     "5368709120 bytes and a header (limit 1073741824 bytes)\n"
     "heapfit: -:3: allocate: cannot allocate 18446744073709551615 bytes for id 1: the heap "
     "cannot grow by 18446744073709551615 bytes rounded up to a multiple of 16 and a header "
     "(limit 1073741824 bytes)\n"
     "heapfit: -:4: resize: cannot resize id 2 to 18446744073709551614 bytes: the heap cannot "
     "grow by 18446744073709551614 bytes rounded up to a multiple of 16 and a header (limit "
     "1073741824 bytes)\n",
     1},
    // The heap's address space is only reserved: a block of 2^32 + 5 bytes
    // costs its header's page.
    {"SizeAboveThirtyTwoBitsIsPlaced",
     "0 2 3 1\na 0 4294967301\na 1 7\nf 1\n",
     {"--replay", "--policy=F", "--heap-limit=8G"},
     "0 4294967301\n",
     "",
     0},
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
    // Programs allocate 0 bytes; the heap gives no block, and the free that
    // follows frees a null pointer.
    {"ZeroBytesAllocateTheIdWithNoBlock", "0 2 5 1\na 0 0\nf 0\na 0 3\nr 1 0\nf 1\n", first_fit,
     "0 3\n", "", 0},
    {"ZeroBytesFreedTwiceIsADoubleFree", "0 1 3 1\na 0 0\nf 0\nf 0\n", first_fit, "",
     "heapfit: -:4: free: id 0 holds nothing (freed already, or never allocated)" + skipped, 1},
    // An allocation that finds no room is named once; its free is not a
    // second error.
    {"NoRoomThenItsFree",
     "0 2 3 1\na 0 9000\nf 0\na 1 5\n",
     {"--replay", "--policy=F", "--heap-limit=4K"},
     "0 5\n",
     "heapfit: -:2: allocate: cannot allocate 9000 bytes for id 0: the heap cannot grow by 9000 "
     "bytes and a header (limit 4096 bytes)\n",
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
    // -0 is 0, as a size and as an id (never the -1 of a null pointer).
    {"MinusZeroIsZero", "0 2 4 1\na 0 -0\nr 1 -0\nf -0\na 0 5\n", first_fit, "0 5\n", "", 0},
    // The heap size and the weight are any signed 64-bit number, the most
    // negative included; one below it is out of range.
    {"MostNegativeNumbersInTheHeader", "-9223372036854775808 1 1 -9223372036854775808\na 0 5\n",
     first_fit, "0 5\n", "", 0},
    {"HeaderBelowTheMostNegativeNumber", "0 1 1 -9223372036854775809\na 0 5\n", first_fit, "",
     "heapfit: -:1: the header's weight -9223372036854775809 is out of range" + header_help, 1},
    {"HeaderAboveTheLargestNumber", "9223372036854775808 1 1 1\na 0 5\n", first_fit, "",
     "heapfit: -:1: the header's heap size 9223372036854775808 is out of range" + header_help, 1},
    {"HeaderWithTheMostNegativeCount", "0 -9223372036854775808 0 1\n", first_fit, "",
     "heapfit: -:1: the header's number of ids -9223372036854775808 is out of range" + header_help,
     1},
    // The header's numbers each on a line of their own, CR LF line ends:
    // the usual layout of course traces.
    {"HeaderANumberALineWithCarriageReturns", "0\r\n1\r\n1\r\n1\r\na 0 5\r\n", first_fit, "0 5\n",
     "", 0},
    {"HeaderANumberALineNamesTheLineOfABadField", "0\r\nx\r\n0\r\n1\r\na 0 5\r\n", first_fit, "",
     "heapfit: -:2: the header's number of ids 'x' is not a number" + header_help, 1},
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
    // Ids near the top of the range, far beyond the ids used, are kept in a
    // map rather than a table as large as the largest id: the operations
    // are carried out (they were once skipped for want of memory, and before
    // that the table's growth threw and ended the run).
    {"IdsNearTheTopOfTheRangeAreKept",
     "0 9223372036854775807 4 1\na 0 5\na 9223372036854775806 10\nr 9223372036854775805 10\n"
     "f 9223372036854775806\n",
     first_fit, "0 5\n1 10\n0 10\n", "", 0},
    // A dense start, then a sparse id, then dense ids again, each kept in
    // its own slot: freeing 1 and the sparse id merges their blocks.
    {"DenseThenSparseThenDenseIds",
     "0 3000000000 6 1\na 0 1\na 1 2\na 2999999999 3\na 2 4\nf 1\nf 2999999999\n", first_fit,
     "0 1\n1 5\n0 4\n", "", 0},
    // An id past the table holds nothing: its free is refused without making
    // a slot for it (800 GB of them here, once a crash).
    // An f takes one number: after an id out of range, the next token is
    // the next operation's, on its own line or the same one.
    {"AFreeOutOfRangeTakesOnlyItsId", "0 2 4 1\nf 99\na 1 5\nf 7 a 0 6\n", first_fit, "0 5\n0 6\n",
     "heapfit: -:2: free: the id 99 is out of range (0 to 1, or -1); the operation is skipped\n"
     "heapfit: -:4: free: the id 7 is out of range (0 to 1, or -1); the operation is skipped\n",
     1},
    // An f out of range takes its id only: a number after it starts the
    // next operation, which is none, and its own numbers go with it.
    {"AFreeOutOfRangeLeavesTheNumbersAfterIt", "0 1 3 1\nf 99 5 6\na 0 7\n", first_fit, "0 7\n",
     "heapfit: -:2: free: the id 99 is out of range (0 to 0, or -1)" + skipped +
         "heapfit: -:2: unknown operation '5' (expected a, r or f)" + skipped,
     1},
    {"AFreeOutOfRangeBeforeMinusOne", "0 1 3 1\nf 99 -1 a 0 7\n", first_fit, "0 7\n",
     "heapfit: -:2: free: the id 99 is out of range (0 to 0, or -1)" + skipped +
         "heapfit: -:2: unknown operation '-1' (expected a, r or f)" + skipped,
     1},
    // An a out of range takes its size along, whatever it is.
    {"AnAllocateOutOfRangeTakesItsSize", "0 1 2 1\na 99 x 7 a 0 5\n", first_fit, "0 5\n",
     "heapfit: -:2: allocate: the id 99 is out of range (0 to 0)" + skipped, 1},
    {"AFreeOfAnIdPastTheTableMakesNoSlot", "0 100000000000 2 1\na 0 5\nf 99999999999\n", first_fit,
     "0 5\n",
     "heapfit: -:3: free: id 99999999999 holds nothing (freed already, or never allocated)" +
         skipped,
     1},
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

// A failure names the size the heap could not grow by as --align rounds
// it, under every alignment alike; a rounding that would pass 2^64 - 1 has
// no such size, and is named as the request and its rounding.
TEST(ReplayAlign, AFailureNamesTheRoundedSizeOrARoundingThatPassesTheLargest) {
  const struct {
    const char* align;
    char op;
    const char* size;
    std::string grow_by;
  } cases[] = {
      {"1", 'a', "18446744073709551615", "18446744073709551615 bytes"},
      {"2", 'a', "18446744073709551614", "18446744073709551614 bytes"},
      {"2", 'a', "18446744073709551615",
       "18446744073709551615 bytes rounded up to a multiple of 2"},
      {"16", 'a', "5368709121", "5368709136 bytes"},
      {"16", 'a', "18446744073709551516", "18446744073709551520 bytes"},
      {"16", 'r', "18446744073709551600", "18446744073709551600 bytes"},
      {"16", 'r', "18446744073709551601",
       "18446744073709551601 bytes rounded up to a multiple of 16"},
      {"4096", 'a', "5368709121", "5368713216 bytes"},
      {"4096", 'a', "18446744073709547520", "18446744073709547520 bytes"},
      {"4096", 'a', "18446744073709547521",
       "18446744073709547521 bytes rounded up to a multiple of 4096"},
      {"4096", 'r', "18446744073709551516",
       "18446744073709551516 bytes rounded up to a multiple of 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.align) + " " + c.size);
    const run_result r = run_heapfit(
        "0 1 1 1\n" + std::string(1, c.op) + " 0 " + c.size + "\n",
        {"--replay", "--policy=F", "--heap-limit=1G", std::string("--align=") + c.align});
    const std::string what =
        c.op == 'a' ? std::string("allocate: cannot allocate ") + c.size + " bytes for id 0"
                    : std::string("resize: cannot resize id 0 to ") + c.size + " bytes";
    EXPECT_EQ(r.err, "heapfit: -:2: " + what + ": the heap cannot grow by " + c.grow_by +
                         " and a header (limit 1073741824 bytes)\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_P(ReplayTest, OutputErrorsAndStatus) {
  const replay_case& c = GetParam();
  const run_result r = run_heapfit(c.trace, c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Traces, ReplayTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The generator's traces are valid: every operation is carried out, and the
// header agrees with the body.
TEST(GeneratedTraces, ReplayWithoutDiagnostics) {
  const std::string trace = generate_workload(workload_kind::trace, 'F', 3000, 5);
  for (const char* policy : {"--policy=F", "--policy=B", "--policy=W"}) {
    const run_result r = run_heapfit(trace, {"--replay", policy});
    EXPECT_EQ(r.err, "") << policy;
    EXPECT_EQ(r.status, 0) << policy;
    EXPECT_FALSE(r.out.empty());
  }
}

// ---- random replays in process, against a model of the ids ----

struct model {
  std::int64_t ids = 0;
  std::map<std::int64_t, std::uint32_t> live;  // each allocated id: the size last asked
  int errors = 0;
  std::uint64_t carried_out = 0;  // operations that reach the allocator and are not skipped
};

// A trace of valid and invalid operations, and what the model expects of it.
std::string random_trace(std::mt19937_64& rng, int operations, model& m) {
  auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  m.ids = 1 + below(40);
  std::ostringstream body;
  for (int i = 0; i < operations; ++i) {
    const std::int64_t id = below(m.ids);
    const auto size = static_cast<std::uint32_t>(below(8) == 0 ? below(3000) : below(200));
    const char* space = below(5) == 0 ? "\n" : " ";
    switch (below(20)) {
      case 0:  // out of range
        body << "a" << space << m.ids + below(3) << " 5\n";
        ++m.errors;
        continue;
      case 1:
        body << "q " << id << "\n";
        ++m.errors;
        continue;
      case 2:
        body << "f -1\n";
        ++m.carried_out;
        continue;
      case 3:
        body << "r " << id << " 18446744073709551616\n";  // 2^64
        ++m.errors;
        continue;
      default:
        break;
    }
    const std::int64_t kind = below(10);
    if (kind < 4) {
      body << "a " << id << space << size << "\n";
      if (m.live.count(id) != 0) {
        ++m.errors;
        continue;
      }
      ++m.carried_out;
      m.live[id] = size;  // allocated, with no block when the size is 0
    } else if (kind < 7) {
      body << "r" << space << id << " " << size << "\n";
      ++m.carried_out;
      m.live[id] = size;
    } else {
      body << "f " << id << "\n";
      if (m.live.erase(id) == 0) {
        ++m.errors;
      } else {
        ++m.carried_out;
      }
    }
  }
  return "0 " + std::to_string(m.ids) + " " + std::to_string(operations) + " 1\n" + body.str();
}

// The heap's invariants, the free index among them, after every operation.
struct invariant_observer : alloc_observer {
  std::string first_failure;
  std::uint64_t operations = 0;
  void on_alloc_event(const alloc_event& e) override {
    if (e.kind != alloc_event_kind::command_end) return;
    ++operations;
    if (!first_failure.empty()) return;
    const std::string problem = check_heap();
    if (!problem.empty()) {
      first_failure =
          "after the operation at line " + std::to_string(command_line(e)) + ": " + problem;
    }
  }
};

class RandomReplay : public ::testing::TestWithParam<char> {};

TEST_P(RandomReplay, MatchesTheModelWithASoundHeapAfterEveryOperation) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  set_index_verification(true);
  for (int round = 0; round < 20; ++round) {
    model m;
    const std::string trace = random_trace(rng, 400, m);
    SCOPED_TRACE(trace);
    std::string errors;
    invariant_observer invariants;
    metrics_observer metrics;
    const std::size_t disagreements = index_disagreements();
    int status;
    int error_count;
    {
      output_buffer errors_out(&errors);
      diagnostics diag("-", errors_out);
      script_reader in(trace);
      run_settings settings;
      settings.policy = GetParam();
      settings.replay = true;
      status = run_in_process(in, diag, settings, {&invariants, &metrics});
      error_count = diag.errors();
    }
    ASSERT_EQ(invariants.first_failure, "");
    EXPECT_EQ(index_disagreements(), disagreements) << "a placement the walk would not make";
    EXPECT_EQ(error_count, m.errors) << errors;
    EXPECT_EQ(status, m.errors > 0 ? 1 : 0);

    // Each id holds a block exactly when the model says it is live, of at
    // least the size last asked; the heap's blocks in use are those blocks.
    std::uint64_t in_use = 0;
    for (const block_view& b : heap_view()) in_use += b.free ? 0 : 1;
    std::uint64_t held = 0;
    std::uint64_t live_bytes = 0;
    for (std::int64_t id = 0; id < m.ids; ++id) {
      void* block = static_cast<std::size_t>(id) < arr1.size() ? arr1[id] : nullptr;
      const auto it = m.live.find(id);
      const bool holds = it != m.live.end() && (it->second != 0 || block != nullptr);
      ASSERT_EQ(block != nullptr, it != m.live.end() && holds) << "id " << id;
      if (it != m.live.end()) live_bytes += it->second;
      if (block == nullptr) continue;
      ++held;
      EXPECT_GE(meta_size(meta_of_payload(block)), it->second) << "id " << id;
    }
    EXPECT_EQ(in_use, held);
    EXPECT_LE(arr1.size(), static_cast<std::size_t>(m.ids)) << "the table outgrew the header";
    const heap_metrics figures = metrics.finish();
    EXPECT_EQ(figures.commands, m.carried_out);
    EXPECT_EQ(figures.live_final, live_bytes);
  }
  set_index_verification(false);
  alloc_reset();
}

INSTANTIATE_TEST_SUITE_P(Policies, RandomReplay, ::testing::Values('F', 'B', 'W'));

// A trace replayed in process under `policy`, with the invariant walk after
// every operation and the index checked against the walk at every placement
// (set_index_verification must be on).
struct checked_replay {
  std::string first_failure;  // of the invariant walk
  std::uint64_t operations = 0;
  std::size_t disagreements = 0;  // placements the walk would not make
  std::string errors;
  int status = 0;
};
checked_replay replay_checked(const std::string& trace, char policy, const std::string& name) {
  checked_replay r;
  invariant_observer invariants;
  const std::size_t disagreements = index_disagreements();
  run_settings settings;
  settings.policy = policy;
  settings.replay = true;
  r.status = run_in_process(trace, r.errors, settings, {&invariants}, name);
  r.first_failure = invariants.first_failure;
  r.operations = invariants.operations;
  r.disagreements = index_disagreements() - disagreements;
  return r;
}

// The traces recorded from real programs replay without an error under every
// policy, each placement the one the list walk would make and the heap sound
// after every operation.
TEST(RecordedTraces, ReplayAsTheWalkWouldUnderEveryPolicy) {
  const std::filesystem::path dir = std::filesystem::path(HEAPFIT_EXAMPLES) / "traces";
  std::vector<std::filesystem::path> traces;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() == ".hft") traces.push_back(file.path());
  }
  ASSERT_FALSE(traces.empty()) << "no traces in " << dir;
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  set_index_verification(true);
  for (const auto& path : traces) {
    std::ifstream file(path, std::ios::binary);
    const std::string trace((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    for (const char policy : {'F', 'B', 'W'}) {
      SCOPED_TRACE(path.filename().string() + " under " + policy);
      const checked_replay r = replay_checked(trace, policy, path.string());
      EXPECT_EQ(r.first_failure, "");
      EXPECT_GT(r.operations, 0u);
      EXPECT_EQ(r.disagreements, 0u) << "a placement the walk would not make";
      EXPECT_EQ(r.errors, "");
      EXPECT_EQ(r.status, 0);
    }
  }
  set_index_verification(false);
  alloc_reset();
}

// Past a few tens of MiB of heap the replay looks ahead for the ids that
// resizes and frees name; a generated trace on such a heap, with frees of
// ids far past the last among its operations, still replays as the walk
// would, with a sound heap after every operation.
TEST(GeneratedTraces, ReplayAsTheWalkWouldWhileLookingAhead) {
  const std::string generated = generate_workload(workload_kind::trace, 'F', 8000, 3);
  // One more id, allocated first with a block big enough to start the
  // look-ahead; the header counts it and its operation.
  std::istringstream header(generated.substr(0, generated.find('\n')));
  std::int64_t heap_size, ids, operations, weight;
  header >> heap_size >> ids >> operations >> weight;
  std::string trace = std::to_string(heap_size) + " " + std::to_string(ids + 1) + " " +
                      std::to_string(operations + 1) + " " + std::to_string(weight) + "\na " +
                      std::to_string(ids) + " 40000000\n";
  int bad = 0;
  std::size_t at = generated.find('\n') + 1;
  for (std::size_t n = 0; at < generated.size(); ++n) {
    const std::size_t end = generated.find('\n', at) + 1;
    trace.append(generated, at, end - at);
    if (n % 97 == 0) {
      trace += n % 2 == 0 ? "f 4000000000\n" : "r 99999999 8\n";
      ++bad;
    }
    at = end;
  }
  ASSERT_TRUE(break_reserve(std::size_t{256} << 20));
  set_index_verification(true);
  for (const char policy : {'F', 'B', 'W'}) {
    SCOPED_TRACE(std::string("under ") + policy);
    const checked_replay r = replay_checked(trace, policy, "-");
    EXPECT_GT(break_peak(), std::size_t{40000000});
    EXPECT_EQ(r.first_failure, "");
    EXPECT_EQ(r.disagreements, 0u) << "a placement the walk would not make";
    EXPECT_EQ(static_cast<int>(std::count(r.errors.begin(), r.errors.end(), '\n')), bad + 1)
        << r.errors.substr(0, 500);  // the bad operations, and the header's count
  }
  set_index_verification(false);
  alloc_reset();
}

// ---- the views on a replay ----

// Two ids allocated, one moved, both kinds of free, a double free that is
// skipped, and a reuse of the freed blocks.
const std::string viewed_trace = "0 3 7 1\na 0 40\na 1 20\nr 1 100\nf 0\nf -1\nf 0\na 2 30\n";
const std::string viewed_error =
    "heapfit: -:7: free: id 0 holds nothing (freed already, or never allocated)" + skipped;

// "name value" for each metric line of --stats.
std::map<std::string, std::string> stats_lines(const std::string& out) {
  std::map<std::string, std::string> stats;
  std::istringstream in(out.substr(out.find("\nstats:\n") + 8));
  std::string name;
  std::string value;
  while (in >> name >> value) stats[name] = value;
  return stats;
}

TEST(ReplayViews, StatsCountEveryFreeAndTheLiveBytesPerId) {
  const run_result r = run_heapfit(viewed_trace, {"--replay", "--policy=B", "--stats"});
  EXPECT_EQ(r.out.substr(0, 12), "0 60\n0 100\n\n");
  EXPECT_EQ(r.err, viewed_error);
  EXPECT_EQ(r.status, 1);
  const auto stats = stats_lines(r.out);
  EXPECT_EQ(stats.at("commands"), "6") << "both frees and f -1, not the double free";
  EXPECT_EQ(stats.at("move"), "1");
  EXPECT_EQ(stats.at("reuse"), "1");
  EXPECT_EQ(stats.at("live_peak"), "140") << "40 + 100 before id 0 is freed";
  EXPECT_EQ(stats.at("live_final"), "130");
  EXPECT_EQ(stats.at("heap_peak"), "256");
}

// Ids far apart are kept in slots of a map; the live bytes still follow
// each id, and the run's memory its ids, not the largest of them.
TEST(ReplayViews, SparseIdsKeepTheirLiveBytes) {
  const std::string trace =
      "0 9000000000000 5 1\na 0 10\na 8999999999999 20\na 5000000000000 30\n"
      "f 8999999999999\nr 5000000000000 35\n";
  const run_result r = run_heapfit(trace, {"--replay", "--policy=F", "--stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto stats = stats_lines(r.out);
  EXPECT_EQ(stats.at("live_peak"), "60");
  EXPECT_EQ(stats.at("live_final"), "45") << "10 and 35, the freed id's 20 gone";
}

TEST(ReplayViews, ExplainEchoesEachOperationAsWritten) {
  const run_result r =
      run_heapfit(viewed_trace, {"--replay", "--policy=B", "--explain", "--no-picture"});
  EXPECT_EQ(r.out,
            "line 2: a 0 40\n"
            "  no free block: a new block at 0 for 40 bytes at the break, which rises to 72\n"
            "  id 0: the block at 0 (40 bytes)\n"
            "line 3: a 1 20\n"
            "  no free block: a new block at 72 for 20 bytes at the break, which rises to 124\n"
            "  id 1: the block at 72 (20 bytes)\n"
            "line 4: r 1 100\n"
            "  no free block: a new block at 124 for 100 bytes at the break, which rises to 256\n"
            "  moved 20 bytes from the block at 72 to the block at 124\n"
            "  released the block at 72 (20 bytes)\n"
            "  id 1: the block at 124 (100 bytes)\n"
            "line 5: f 0\n"
            "  released the block at 0 (40 bytes)\n"
            "  merged the free block at 72 (20 bytes) into the block at 0, which now records 60 "
            "bytes; the absorbed header's 32 bytes lie hidden in its space\n"
            "  id 0: holds nothing\n"
            "line 6: f -1\n"
            "  a null pointer: nothing to free\n"
            "line 7: f 0\n"
            "  skipped: id 0 holds nothing\n"
            "line 8: a 2 30\n"
            "  the block at 0 (60 bytes), the smallest free block of at least 30 bytes: handed out "
            "whole, as the 30 bytes over would not hold a header (32 bytes) and a byte more\n"
            "  id 2: the block at 0 (60 bytes)\n"
            "\n"
            "report:\n"
            "0 60\n"
            "0 100\n");
  EXPECT_EQ(r.err, viewed_error);
}

// The metrics table of --compare: each metric's three values.
std::map<std::string, std::vector<std::string>> compare_table(const std::string& out) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // the column heads
  while (std::getline(in, line) && !line.empty() && line.rfind("* marks", 0) != 0) {
    std::istringstream words(line.substr(1));
    std::string name;
    std::vector<std::string> values(3);
    words >> name >> values[0] >> values[1] >> values[2];
    rows[name] = values;
  }
  return rows;
}

TEST(ReplayViews, CompareHoldsTheThreeSingleReplays) {
  const std::string trace =
      temp_file("compared.rep", generate_workload(workload_kind::trace, 'F', 3000, 9));
  const run_result compared = run_heapfit("", {"--replay", "--compare", trace});
  ASSERT_EQ(compared.status, 0) << compared.err;
  const auto table = compare_table(compared.out);
  ASSERT_EQ(table.size(), 28u) << compared.out;
  const char* policies[] = {"--policy=F", "--policy=B", "--policy=W"};
  for (int run = 0; run < 3; ++run) {
    const run_result single = run_heapfit("", {"--replay", policies[run], "--stats", trace});
    ASSERT_EQ(single.status, 0) << single.err;
    for (const auto& [name, value] : stats_lines(single.out)) {
      if (name == "policy") continue;
      EXPECT_EQ(table.at(name)[run], value) << policies[run] << " " << name;
    }
  }
  EXPECT_NE(table.at("free_blocks_examined")[0], table.at("free_blocks_examined")[1])
      << "a trace on which the policies differ";
}

// Sizes past 32 bits, and past 2^63, show as the unsigned numbers they are
// in every view: 2^32 + 5 is placed (the heap's address space is only
// reserved), 2^64 - 1 fails without wrapping.
const std::string big_trace = "0 3 4 1\na 0 4294967301\na 1 18446744073709551615\na 2 7\nf 2\n";

TEST(ReplayViews, SizesPastThirtyTwoBitsShowExactly) {
  const std::vector<std::string> replay = {"--replay", "--policy=F", "--heap-limit=8G"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), replay.begin(), replay.end());
    return run_heapfit(big_trace, more);
  };
  const std::string failed =
      "heapfit: -:3: allocate: cannot allocate 18446744073709551615 bytes for id 1: the heap "
      "cannot grow by 18446744073709551615 bytes and a header (limit 8589934592 bytes)\n";
  const run_result text = with({"--explain", "--no-picture"});
  EXPECT_EQ(text.out,
            "line 2: a 0 4294967301\n"
            "  no free block: a new block at 0 for 4294967301 bytes at the break, which rises to "
            "4294967333\n"
            "  id 0: the block at 0 (4294967301 bytes)\n"
            "line 3: a 1 18446744073709551615\n"
            "  the request for 18446744073709551615 bytes failed: no free block, and the heap "
            "cannot grow by 18446744073709551615 bytes and a header (limit 8589934592 bytes)\n"
            "  id 1: holds nothing\n"
            "line 4: a 2 7\n"
            "  no free block: a new block at 4294967333 for 7 bytes at the break, which rises to "
            "4294967372\n"
            "  id 2: the block at 4294967333 (7 bytes)\n"
            "line 5: f 2\n"
            "  released the block at 4294967333 (7 bytes)\n"
            "  gave the free block at 4294967333 back to the break, which falls to 4294967333\n"
            "  id 2: holds nothing\n"
            "\n"
            "report:\n"
            "0 4294967301\n");
  EXPECT_EQ(text.err, failed);
  EXPECT_EQ(text.status, 1);

  // Read as text: a JSON parser may hold numbers as doubles, which would
  // hide a digit gone wrong.
  const run_result js = with({"--json", "--explain"});
  EXPECT_EQ(js.err, failed);
  for (const char* field : {R"("op":"allocate","entry":0,"size":4294967301,)",
                            R"({"kind":"grow","request":4294967301,)",
                            R"("op":"allocate","entry":1,"size":18446744073709551615,)",
                            R"({"kind":"fail","request":18446744073709551615,"reason":"no_room",)",
                            R"("live_peak":4294967308,)"}) {
    EXPECT_NE(js.out.find(field), std::string::npos) << field << " in\n" << js.out;
  }
  const std::string stats = with({"--stats"}).out;
  EXPECT_NE(stats.find("\n  live_peak                     4294967308\n"), std::string::npos)
      << stats;
}

// The policies first differ at a request past 32 bits: first and best fit
// reuse the freed block of exactly its size, worst fit splits the larger one.
TEST(ReplayViews, CompareNamesARequestPastThirtyTwoBits) {
  const std::string trace =
      "0 5 7 1\na 0 4294967301\na 1 16\na 2 8589934592\na 3 16\nf 0\nf 2\na 4 4294967301\n";
  const run_result r = run_heapfit(trace, {"--replay", "--compare", "--heap-limit=16G"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("The policies first chose differently at line 8, command 7 (a request of "
                       "4294967301 bytes):"),
            std::string::npos)
      << r.out;
  const run_result js = run_heapfit(trace, {"--replay", "--compare", "--json", "--heap-limit=16G"});
  EXPECT_NE(js.out.find(R"("kind":"split","block":4294967381,"block_size":8589934592,)"
                        R"("request":4294967301})"),
            std::string::npos)
      << js.out;
}

#ifdef HEAPFIT_HAVE_JSON_PARSER
using json = nlohmann::ordered_json;

TEST(ReplayViews, JsonStepsNameEachOperation) {
  const run_result r = run_heapfit(viewed_trace, {"--replay", "--policy=B", "--json", "--explain"});
  const json doc = json::parse(r.out);
  std::vector<std::string> steps;
  for (const json& step : doc.at("steps")) {
    steps.push_back(step.at("op").get<std::string>() + " " +
                    std::to_string(step.at("entry").get<int>()) + " " +
                    step.at("result").at("outcome").get<std::string>());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"allocate 0 done", "allocate 1 done", "resize 1 done",
                                             "release 0 done", "release -1 done",
                                             "release 0 skipped", "allocate 2 done"}));
  EXPECT_EQ(doc.at("steps")[2].at("size"), 100);
  EXPECT_EQ(doc.at("report"),
            json::parse(R"([{"free":0,"size":60,"text":""},{"free":0,"size":100,"text":""}])"));
  EXPECT_EQ(doc.at("stats").at("commands"), 6);
  EXPECT_EQ(doc.at("stats").at("live_final"), 130);
}

TEST(ReplayViews, CompareJsonHoldsEachSingleReplaysJson) {
  const std::string trace =
      temp_file("compared-json.rep", generate_workload(workload_kind::trace, 'F', 2000, 3));
  const json compared =
      json::parse(run_heapfit("", {"--replay", "--compare", "--json", trace}).out);
  const char* policies[] = {"--policy=F", "--policy=B", "--policy=W"};
  for (int run = 0; run < 3; ++run) {
    const json single =
        json::parse(run_heapfit("", {"--replay", policies[run], "--json", trace}).out);
    EXPECT_EQ(compared.at("runs")[run].at("report"), single.at("report")) << policies[run];
    EXPECT_EQ(compared.at("runs")[run].at("stats"), single.at("stats")) << policies[run];
  }
}
#else
TEST(ReplayViews, JsonStepsNameEachOperation) {
  GTEST_SKIP() << "no JSON parser: install nlohmann-json3-dev to read --json back";
}
#endif

}  // namespace

namespace {

// The program's full path found through PATH, or "" when there is none.
std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// The calls of the heap's memory the command loop's thread makes while
// heapfit replays `trace` (strace, which is not part of the build; "" when
// it cannot trace here).
std::string heap_calls_of(const std::string& strace, const std::string& trace) {
  const std::string log = temp_file("calls.log", "");
  run_options options;
  options.args = {"-o",           log,        "-e",         "trace=mprotect,madvise",
                  HEAPFIT_BINARY, "--replay", "--policy=F", trace};
  // LeakSanitizer cannot run under a tracer.
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  const run_result r = run_program(strace, "", options);
  if (r.status != 0) return "";
  std::ifstream in(log);
  std::string calls;
  for (std::string line; std::getline(in, line);) {
    calls += line.substr(0, line.find('(')) + "\n";
  }
  return calls;
}

}  // namespace

// A block freed and allocated again at the top of the heap, however large:
// after the first cycle the break asks the system nothing more, so a long
// loop makes exactly the calls a short one does.
TEST(TopOfHeapLoop, AsksTheSystemNothingMoreForMoreCycles) {
  const std::string strace = on_path("strace");
  if (strace.empty()) GTEST_SKIP() << "no strace to count the calls with";
  for (const char* size : {"5", "100000", "100000000"}) {
    SCOPED_TRACE(std::string("blocks of ") + size + " bytes");
    std::string calls[2];
    for (const int cycles : {20, 400}) {
      std::string trace = "0 1 " + std::to_string(2 * cycles) + " 1\n";
      for (int i = 0; i < cycles; ++i) trace += std::string("a 0 ") + size + "\nf 0\n";
      calls[cycles == 400] = heap_calls_of(strace, temp_file("loop.rep", trace));
    }
    if (calls[0].empty()) GTEST_SKIP() << "strace cannot trace heapfit here";
    EXPECT_EQ(calls[1], calls[0]);
  }
}
