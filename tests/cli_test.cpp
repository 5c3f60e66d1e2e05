// Malformed scripts and the command line, through the real binary: standard
// output, standard error and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_binary.h"
#include "workload.h"

namespace {

struct cli_case {
  const char* name;
  std::vector<std::string> args;
  std::string script;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

const std::string try_help = "Try 'heapfit --help' for more information.\n";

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
    {"ReserveSizeAtTheLimitsOfTheRange",
     {"--heap-limit=4K"},
     "3 F\nr 2147483647\nr -2147483648\n",
     "",
     "heapfit: -:2: reserve: cannot reserve 2147483647 bytes: the heap cannot grow by 2147483647 "
     "bytes and a header (limit 4096 bytes)\n"
     "heapfit: -:3: reserve: cannot reserve -2147483648 bytes: a size cannot be negative\n",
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
     "heapfit: -:1: the command count is not a number; no command is run\n",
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
    {"ResizeOfNullEntryAllocates", {}, "3 F\ns\nf 0 7\n", "0 7\n", "", 0},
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
     0},
    {"UnknownCommandWarnsOncePerLine",
     {},
     "5 F\nxyz\ns a\n",
     "0 2 a\n",
     "heapfit: -:2: warning: unknown command 'x' ignored\n",
     0},
    {"ScriptLongerThanTheCount",
     {},
     "2 F\nr 10\nr 20\n",
     "0 10\n",
     "heapfit: -:3: warning: the command count is used up; the script from here on is not read\n",
     0},
    {"ScriptShorterThanTheCount",
     {},
     "9 F\ns a\n",
     "0 2 a\n",
     "heapfit: -:3: warning: the script ends before its command count is used up\n",
     0},
    {"ScriptFileNamedInDiagnostics", {"@script"}, "", "", "", 0},  // filled in by the test
    {"Help", {"--help"}, "", "", "", 0},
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
    {"HeapLimitWithoutValue",
     {"--heap-limit"},
     "",
     "",
     "heapfit: option '--heap-limit' requires an argument\n" + try_help,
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
    {"HeapLimitSeparateArgument",
     {"--heap-limit", "1K", "--", "-"},
     "1 F\ns in\n",
     "0 3 in\n",
     "",
     0},
};

class CliTest : public ::testing::TestWithParam<cli_case> {};

TEST_P(CliTest, OutputErrorsAndStatus) {
  cli_case c = GetParam();
  if (c.args == std::vector<std::string>{"@script"}) {
    const std::string path = temp_file("named.hf", "3 F\nr x\nr 4\n");
    c.args = {path};
    c.out = "0 4\n";
    c.err = "heapfit: " + path + ":2: reserve: the size is not a number; the command is skipped\n";
    c.status = 1;
  }
  const run_result r = run_heapfit(c.script, c.args);
  if (c.args == std::vector<std::string>{"--help"}) {
    EXPECT_EQ(r.out.rfind("Usage: heapfit [OPTION]... [SCRIPT]\n", 0), 0u) << r.out;
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Scripts, CliTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliOutput, FailedWriteOfTheReportIsAnError) {
  const std::string script = temp_file("full.hf", "1 F\ns report\n");
  const run_result r = run_heapfit("", {script}, "/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "heapfit: write error: No space left on device\n");
}

}  // namespace

namespace {

// The generator's header counts read every command and nothing more.
TEST(GeneratedScripts, RunWithoutDiagnostics) {
  for (workload_kind kind : {workload_kind::growth, workload_kind::churn, workload_kind::text}) {
    for (char policy : {'F', 'B', 'W'}) {
      const run_result r = run_heapfit(generate_workload(kind, policy, 3000, 11));
      EXPECT_EQ(r.err, "") << policy;
      EXPECT_EQ(r.status, 0) << policy;
      EXPECT_FALSE(r.out.empty());
    }
  }
}

}  // namespace
