// The workload generator's command line, through the real binary: a good
// command line writes the script the library generates, a bad one names the
// argument at fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_binary.h"
#include "workload.h"

namespace {

using workload_run = run_result;

// Takes the arguments without the program name, so an empty list is a bare command line. The
// failed-write test builds its own options instead, because it has to change where standard output
// goes.
workload_run run_workload(const std::vector<std::string>& args) {
  run_options options;
  options.args = args;
  return run_program(HEAPFIT_WORKLOAD_BINARY, "", options);
}

const std::string try_help = "Try 'heapfit-workload --help' for more information.\n";

// One row is one test. `err` holds just the first line, with its newline, since the test appends
// `try_help` itself.
struct bad_case {
  // Becomes the last part of the test's name, so it must be unique in its table and hold nothing
  // but letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the first line; the pointer to --help follows it
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of `bad_case`.
// Without it a failure would print the row as raw bytes.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

// A number that is malformed and one that is too large get different messages:
// 18446744073709551616 is 2^64 and is answered with the limit, while the same digits followed by x
// are simply invalid. The count limit follows from two passes a command: 2 * 1073741823 =
// 2147483646 still fits under 2147483647, and 2 * 1073741824 = 2147483648 does not.
const bad_case bad_cases[] = {
    {"NoArguments", {}, "heapfit-workload: expected KIND POLICY COMMANDS [SEED]\n"},
    {"NoCount", {"churn", "B"}, "heapfit-workload: expected KIND POLICY COMMANDS [SEED]\n"},
    {"ArgumentAfterSeed",
     {"churn", "B", "10", "1", "2"},
     "heapfit-workload: expected KIND POLICY COMMANDS [SEED]\n"},
    {"HelpAmongOtherArguments",
     {"--help", "B", "10"},
     "heapfit-workload: unknown kind '--help' (expected growth, churn, text or trace)\n"},
    {"UnknownKind",
     {"x", "B", "10"},
     "heapfit-workload: unknown kind 'x' (expected growth, churn, text or trace)\n"},
    {"KindInCapitals",
     {"Churn", "B", "10"},
     "heapfit-workload: unknown kind 'Churn' (expected growth, churn, text or trace)\n"},
    {"EmptyKind",
     {"", "B", "10"},
     "heapfit-workload: unknown kind '' (expected growth, churn, text or trace)\n"},
    {"UnknownPolicy",
     {"churn", "q", "10"},
     "heapfit-workload: invalid policy 'q' (expected F, B or W)\n"},
    {"PolicyInLowerCase",
     {"churn", "b", "10"},
     "heapfit-workload: invalid policy 'b' (expected F, B or W)\n"},
    {"TwoPolicies",
     {"churn", "FB", "10"},
     "heapfit-workload: invalid policy 'FB' (expected F, B or W)\n"},
    {"CountWithSuffix", {"churn", "B", "12x"}, "heapfit-workload: invalid command count '12x'\n"},
    {"EmptyCount", {"churn", "B", ""}, "heapfit-workload: invalid command count ''\n"},
    {"NegativeCount", {"churn", "B", "-3"}, "heapfit-workload: invalid command count '-3'\n"},
    {"CountWithPlusSign", {"churn", "B", "+5"}, "heapfit-workload: invalid command count '+5'\n"},
    // A leading space must not let a minus sign through to wrap around.
    {"NegativeCountAfterSpace",
     {"churn", "B", " -5"},
     "heapfit-workload: invalid command count ' -5'\n"},
    {"CountInHex", {"churn", "B", "0x10"}, "heapfit-workload: invalid command count '0x10'\n"},
    // Two passes a command would take the header count past 2147483647.
    {"CountPastTheHeaderRange",
     {"churn", "B", "1073741824"},
     "heapfit-workload: invalid command count '1073741824' (at most 1073741823)\n"},
    {"CountPast64Bits",
     {"churn", "B", "18446744073709551616"},
     "heapfit-workload: invalid command count '18446744073709551616' (at most 1073741823)\n"},
    {"CountPast64BitsWithSuffix",
     {"churn", "B", "18446744073709551616x"},
     "heapfit-workload: invalid command count '18446744073709551616x'\n"},
    {"NegativeSeed", {"churn", "B", "10", "-3"}, "heapfit-workload: invalid seed '-3'\n"},
    {"SeedWithSuffix", {"churn", "B", "10", "7s"}, "heapfit-workload: invalid seed '7s'\n"},
    {"EmptySeed", {"churn", "B", "10", ""}, "heapfit-workload: invalid seed ''\n"},
    {"SeedPast64Bits",
     {"churn", "B", "10", "18446744073709551616"},
     "heapfit-workload: invalid seed '18446744073709551616' (at most 18446744073709551615)\n"},
    // Only the first bad argument is named.
    {"FirstBadArgumentNamed",
     {"x", "q", "12x", "-3"},
     "heapfit-workload: unknown kind 'x' (expected growth, churn, text or trace)\n"},
    {"BadSeedAfterGoodArguments",
     {"text", "W", "0", "1e3"},
     "heapfit-workload: invalid seed '1e3'\n"},
    // Control bytes of an argument reach the terminal escaped, never raw.
    {"ControlBytesInAKindAreEscaped",
     {"\x1b", "F", "10"},
     "heapfit-workload: unknown kind '\\x1b' (expected growth, churn, text or trace)\n"},
    {"ControlBytesInAPolicyAreEscaped",
     {"churn", "\x1b[2J\a", "10"},
     "heapfit-workload: invalid policy '\\x1b[2J\\x07' (expected F, B or W)\n"},
    {"ControlBytesInACountAreEscaped",
     {"churn", "B", "1\r\x7f"},
     "heapfit-workload: invalid command count '1\\x0d\\x7f'\n"},
};

class WorkloadCliBad : public testing::TestWithParam<bad_case> {};

TEST_P(WorkloadCliBad, NamesTheArgumentAndPointsToHelp) {
  const bad_case& c = GetParam();
  const workload_run run = run_workload(c.args);
  // Compares the whole of standard error, so a second complaint or a missing help line fails too.
  EXPECT_EQ(run.err, c.err + try_help);
  // A script redirected to a file must not begin with output from a rejected command line.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
}

// The lambda names each test after its row, as in
// Args/WorkloadCliBad.NamesTheArgumentAndPointsToHelp/NoCount; gtest would otherwise number them,
// and inserting a row would shift the numbers.
INSTANTIATE_TEST_SUITE_P(Args, WorkloadCliBad, testing::ValuesIn(bad_cases),
                         [](const testing::TestParamInfo<bad_case>& info) {
                           return std::string(info.param.name);
                         });

// `args` is the text given to the binary, and the last four fields are the values it must read
// from that text. They are written out by hand so that a parsing mistake shows: 0012 has to mean
// 12, where an octal reading would give 10.
struct good_case {
  const char* name;
  std::vector<std::string> args;
  workload_kind kind;
  char policy;
  std::uint64_t commands;
  // Holds 1 in rows that give no fourth argument, which pins the default.
  std::uint64_t seed;
};

void PrintTo(const good_case& c, std::ostream* os) { *os << c.name; }

const good_case good_cases[] = {
    {"SeedDefaultsToOne", {"churn", "B", "50"}, workload_kind::churn, 'B', 50, 1},
    {"GivenSeed", {"growth", "F", "40", "7"}, workload_kind::growth, 'F', 40, 7},
    {"TextUnderWorstFit", {"text", "W", "30", "2"}, workload_kind::text, 'W', 30, 2},
    {"NoCommands", {"churn", "F", "0"}, workload_kind::churn, 'F', 0, 1},
    {"LeadingZeros", {"growth", "B", "007", "0012"}, workload_kind::growth, 'B', 7, 12},
    {"LargestSeed",
     {"churn", "W", "20", "18446744073709551615"},
     workload_kind::churn,
     'W',
     20,
     18446744073709551615u},
};

class WorkloadCliGood : public testing::TestWithParam<good_case> {};

// The expected script comes from calling the library in the test process, so this checks how
// arguments are read and passed on, not what a script contains. It relies on equal arguments
// giving equal scripts in two separate processes.
TEST_P(WorkloadCliGood, WritesTheGeneratedScript) {
  const good_case& c = GetParam();
  const workload_run run = run_workload(c.args);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, generate_workload(c.kind, c.policy, c.commands, c.seed));
}

INSTANTIATE_TEST_SUITE_P(Args, WorkloadCliGood, testing::ValuesIn(good_cases),
                         [](const testing::TestParamInfo<good_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(WorkloadCli, HelpGoesToStandardOutput) {
  const workload_run run = run_workload({"--help"});
  // Searching backwards from position 0 can match only at the very start, so the result is 0 or
  // npos. The rest of the help text can change without breaking this.
  EXPECT_EQ(run.out.rfind("Usage: heapfit-workload KIND POLICY COMMANDS [SEED]\n", 0), 0u)
      << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// Neither the help nor a script counts as written when standard output
// cannot take it: the write error is said, exit status 2.
TEST(WorkloadCli, AFailedWriteOfTheHelpOrTheScriptIsAnError) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"churn", "B", "10"}}) {
    SCOPED_TRACE(args[0]);
    run_options full;
    full.args = args;
    // On Linux each write to this device fails with ENOSPC, the error named in the expected
    // message.
    full.stdout_path = "/dev/full";
    const workload_run to_full = run_program(HEAPFIT_WORKLOAD_BINARY, "", full);
    EXPECT_EQ(to_full.err, "heapfit-workload: write error: No space left on device\n");
    EXPECT_EQ(to_full.status, 2);

    run_options closed;
    // The shell takes the first word after the script as $0 and the rest as "$@", so the binary is
    // $0 and its arguments follow unsplit. `>&-` closes descriptor 1, and exec replaces the shell,
    // so the status seen is the binary's own.
    closed.args = {"-c", "exec \"$0\" \"$@\" >&-", HEAPFIT_WORKLOAD_BINARY};
    closed.args.insert(closed.args.end(), args.begin(), args.end());
    const workload_run to_closed = run_program("/bin/sh", "", closed);
    EXPECT_EQ(to_closed.err, "heapfit-workload: write error: Bad file descriptor\n");
    EXPECT_EQ(to_closed.status, 2);
  }
}

}  // namespace
