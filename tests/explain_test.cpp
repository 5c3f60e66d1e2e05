// The explanation through the real binary: stored stories of every kind of
// decision, and the views leave the report as the plain run prints it.
#include "views/explain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/same_bytes.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The output without the pictures' legend and the picture after each command.
std::string without_pictures(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("pictures: ") || line.starts_with("  heap |")) continue;
    kept += line + '\n';
  }
  return kept;
}

struct story {
  const char* name;
  std::string script;
  std::vector<std::string> args;  // besides --explain
  std::string expected;           // the stored explanation
  std::string report;             // the stored plain report, where there is one
  int status;
};

void PrintTo(const story& s, std::ostream* os) { *os << s.name; }

const std::string examples = HEAPFIT_EXAMPLES "/";
const std::string scripts = HEAPFIT_TEST_SCRIPTS "/";

const story stories[] = {
    {"Walkthrough",
     examples + "walkthrough.hf",
     {},
     scripts + "views-walkthrough.explain",
     examples + "walkthrough.report",
     0},
    // Grows with no free block, with too small ones and with enough bytes in
    // pieces; a release between two free blocks, a merge of the block after;
    // a block handed out whole, a split, a trim; a stay; fails for 0 bytes,
    // for no room with and without a block kept, for a negative size; a
    // resize of a null entry; a skipped resize; a text with a control byte.
    {"EveryDecision",
     scripts + "views-decisions.hf",
     {"--heap-limit=2K"},
     scripts + "views-decisions.explain",
     "",
     1},
    {"NoPolicy", scripts + "views-no-policy.hf", {}, scripts + "views-no-policy.explain", "", 1},
    // Each policy's reason for the block it chose.
    {"BestFit",
     examples + "best-fit.hf",
     {},
     scripts + "views-best-fit.explain",
     examples + "best-fit.report",
     0},
    {"WorstFit",
     examples + "worst-fit.hf",
     {},
     scripts + "views-worst-fit.explain",
     examples + "worst-fit.report",
     0},
};

run_result run(const story& s, std::vector<std::string> views) {
  std::vector<std::string> args = s.args;
  args.insert(args.end(), views.begin(), views.end());
  args.push_back(s.script);
  return run_heapfit("", args);
}

class ExplainTest : public ::testing::TestWithParam<story> {};

TEST_P(ExplainTest, TellsTheStoredStory) {
  const story& s = GetParam();
  const run_result r = run(s, {"--explain"});
  EXPECT_TRUE(same_bytes(r.out, read_file(s.expected))) << s.expected;
  EXPECT_EQ(r.status, s.status) << r.err;
}

// The report after the explanation, and before the metrics, is the plain
// run's, which is the stored report; the pictures leave nothing else out;
// diagnostics and exit status are the plain run's.
TEST_P(ExplainTest, ViewsLeaveTheReportAsItIs) {
  const story& s = GetParam();
  const run_result plain = run(s, {});
  if (!s.report.empty()) {
    EXPECT_TRUE(same_bytes(plain.out, read_file(s.report)));
  }

  const run_result explained = run(s, {"--explain"});
  EXPECT_TRUE(ends_with(explained.out, "\nreport:\n" + plain.out)) << explained.out;
  const run_result no_pictures = run(s, {"--explain", "--no-picture"});
  EXPECT_TRUE(same_bytes(no_pictures.out, without_pictures(explained.out)));
  EXPECT_EQ(no_pictures.out.find("heap |"), std::string::npos);
  EXPECT_EQ(no_pictures.out.find("pictures:"), std::string::npos);
  const run_result stats = run(s, {"--stats"});
  EXPECT_TRUE(stats.out.starts_with(plain.out + "\nstats:\n")) << stats.out;
  const run_result map = run(s, {"--map", "--stats"});
  EXPECT_TRUE(map.out.starts_with(plain.out + "\nmap: ")) << map.out;
  EXPECT_LT(map.out.find("\nmap: "), map.out.find("\nstats:\n"))
      << "the map comes before the stats";

  // With the map, each command ends with one in place of its picture, and
  // the last of them is the final heap's, as the map after the report.
  const run_result step_maps = run(s, {"--explain", "--map"});
  const std::size_t report_at = step_maps.out.find("\nreport:\n");
  ASSERT_NE(report_at, std::string::npos);
  const std::size_t map_at = plain.out.size();
  const std::string final_map = map.out.substr(map_at, map.out.find("\nstats:\n") - map_at);
  EXPECT_TRUE(ends_with(step_maps.out, "\nreport:\n" + plain.out + final_map)) << step_maps.out;
  EXPECT_TRUE(ends_with(step_maps.out.substr(0, report_at), final_map))
      << "the last step's map is the final one";
  // Taking every map out leaves the explanation without pictures.
  std::string story = step_maps.out.substr(0, report_at + 1);
  std::size_t maps = 0;
  for (std::size_t at; (at = story.find("\nmap: ")) != std::string::npos; ++maps) {
    std::size_t end = story.find('\n', at + 1);
    // The rows, each "OFFSET |cells|", or the line of an empty heap.
    const auto map_line = [&](std::size_t from) {
      const std::string line = story.substr(from, story.find('\n', from) - from);
      return line.find(" |") != std::string::npos || line == "  (the heap is empty)";
    };
    while (end + 1 < story.size() && map_line(end + 1)) end = story.find('\n', end + 1);
    story.erase(at, end + 1 - at);
  }
  const std::size_t plain_report_at = no_pictures.out.find("\nreport:\n");
  EXPECT_EQ(story, no_pictures.out.substr(0, plain_report_at + 1));
  std::size_t commands = 0;
  for (std::size_t at = 0; (at = story.find("line ", at)) != std::string::npos; at += 5) {
    if (at == 0 || story[at - 1] == '\n') ++commands;
  }
  EXPECT_EQ(maps, commands) << "one map a command";

  for (const run_result* r : {&explained, &no_pictures, &stats, &map, &step_maps}) {
    EXPECT_EQ(r->err, plain.err);
    EXPECT_EQ(r->status, plain.status);
  }
}

INSTANTIATE_TEST_SUITE_P(Stories, ExplainTest, ::testing::ValuesIn(stories),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A command is echoed so that its bytes can be told apart: a backslash is
// escaped like any other byte that is not plain.
TEST(CommandAsWritten, EscapesEveryByteThatIsNotPlain) {
  struct row {
    command_op op;
    std::int64_t entry;
    std::int64_t size;
    std::string text;
    std::string expected;
  };
  const std::vector<row> rows = {
      {command_op::text, 0, 6, " hello", "s hello"},
      {command_op::text, 0, 4, " a\tb", "s a\\x09b"},
      {command_op::text, 0, 8, " a\\x09b", "s a\\x5cx09b"},
      {command_op::text, 0, 3, std::string(" \0\xff", 3), "s \\x00\\xff"},
      {command_op::reserve, 3, -5, "", "r -5"},
      {command_op::resize, 2, 40, "", "f 2 40"},
  };
  for (const row& r : rows) {
    alloc_command c;
    c.op = r.op;
    c.entry = r.entry;
    c.size = r.size;
    c.text = r.text;
    EXPECT_EQ(command_as_written(c), r.expected);
  }
}

}  // namespace

namespace {

// Counts of bytes agree in number: 0 and 2 take "bytes", 1 takes "byte".
TEST(ExplainWords, ByteCountsAgreeInNumber) {
  const run_result r = run_heapfit("6 F\nr 1\nf 0 0\nf 0 1\n", {"--explain", "--no-picture"});
  EXPECT_NE(r.out.find("a new block at 0 for 1 byte at the break"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("already records 1 byte, enough for 0 bytes: it stays"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("already records 1 byte, enough for 1 byte: it stays"), std::string::npos)
      << r.out;
}

// A request that fails because the mappings hold the room the heap limit
// leaves says so: the limit bounds the heap and its mappings together. With
// nothing mapped the reason reads as it always has.
TEST(ExplainWords, NoRoomNamesTheMappedBytes) {
  const run_result mapped =
      run_heapfit("15 F\nr 10\nr 4000\nr 900\nr 900\nr 900\nr 900\nr 900\n",
                  {"--explain", "--no-picture", "--mmap-threshold=1000", "--heap-limit=8K"});
  EXPECT_NE(mapped.out.find("the request for 900 bytes failed: no free block, and the heap cannot "
                            "grow by 900 bytes and a header: the heap's 3770 bytes and its "
                            "mappings' 4096 bytes leave 326 bytes of the limit (8192 bytes)\n"),
            std::string::npos)
      << mapped.out;
  const run_result plain =
      run_heapfit("3 F\nr 10\nr 9000\n", {"--explain", "--no-picture", "--heap-limit=8K"});
  EXPECT_NE(plain.out.find("the request for 9000 bytes failed: no free block, and the heap cannot "
                           "grow by 9000 bytes and a header (limit 8192 bytes)\n"),
            std::string::npos)
      << plain.out;
}

}  // namespace

namespace {

// A split's and a merge's numbers, in words and in the JSON steps: the
// chosen block's size before the split, the request and the rest; the size a
// merged block records and the absorbed header's bytes it hides, under each
// merge rule. The JSON is read as bytes, so this holds without a parser.
struct decision_numbers {
  const char* name;
  std::string script;
  std::vector<std::string> args;
  std::vector<std::string> said;  // in this order in --explain --no-picture
  std::vector<std::string> json;  // in this order in --explain --json
};

void PrintTo(const decision_numbers& d, std::ostream* os) { *os << d.name; }

// r 10, r 20, r 30, r 1, then entries 0 and 2 moved away, then entry 1,
// whose released block lies between the two free ones: two merges.
const std::string between_two_free = "13 F\nr 10\nr 20\nr 30\nr 1\nf 0 100\nf 2 100\nf 1 100\n";

// A trace of four blocks of 100 bytes, at 0, 132, 264 and 396, the first
// three freed, then a request for 250 bytes.
const std::string four_freed_three =
    "0 6 9 1\na 1 100\na 2 100\na 3 100\na 4 100\nf 1\nf 2\nf 3\na 5 250\nf 4\n";

const decision_numbers decision_rows[] = {
    {"SplitOfAFreedBlock",
     "7 F\nr 100\nr 1\nf 0 200\nr 10\n",
     {},
     {"  the block at 0 (100 bytes), the lowest free block of at least 10 bytes: split; 10 bytes "
      "handed out, the rest a free block at 42 (58 bytes)\n"},
     {R"({"kind":"split","request":10,"block":0,"block_size":100,"examined":1,"rest":42,)"
      R"("rest_size":58})"}},
    // A header and one byte over the request: the least a split leaves.
    {"SplitLeavingOneByte",
     "7 F\nr 100\nr 1\nf 0 200\nr 67\n",
     {},
     {"  the block at 0 (100 bytes), the lowest free block of at least 67 bytes: split; 67 bytes "
      "handed out, the rest a free block at 99 (1 byte)\n"},
     {R"({"kind":"split","request":67,"block":0,"block_size":100,"examined":1,"rest":99,)"
      R"("rest_size":1})"}},
    {"MergesHideTheAbsorbedHeaders",
     between_two_free,
     {},
     {"  merged the free block at 42 (20 bytes) into the block at 0, which now records 30 bytes; "
      "the absorbed header's 32 bytes lie hidden in its space\n",
      "  merged the free block at 94 (30 bytes) into the block at 0, which now records 60 bytes; "
      "the absorbed header's 32 bytes lie hidden in its space\n"},
     {R"({"kind":"merge","block":0,"absorbed":42,"absorbed_size":20,"size":30,"hidden":32})",
      R"({"kind":"merge","block":0,"absorbed":94,"absorbed_size":30,"size":60,"hidden":32})"}},
    {"WholeMergesRecordTheAbsorbedHeaders",
     between_two_free,
     {"--merge=whole"},
     {"  merged the free block at 42 (20 bytes) into the block at 0, which now records 62 bytes, "
      "the absorbed header's 32 bytes included\n",
      "  merged the free block at 94 (30 bytes) into the block at 0, which now records 124 bytes, "
      "the absorbed header's 32 bytes included\n"},
     {R"({"kind":"merge","block":0,"absorbed":42,"absorbed_size":20,"size":62,"hidden":0})",
      R"({"kind":"merge","block":0,"absorbed":94,"absorbed_size":30,"size":124,"hidden":0})"}},
    // Deferred: 250 bytes fit none of three free blocks of 100; the pass
    // merges their one run and the search runs again, the split counting
    // the blocks both searches examined (3, then 1).
    {"DeferredPassTellsItsRunsAndBothSearches",
     four_freed_three,
     {"--replay", "--policy=F", "--coalesce=deferred"},
     {"  no free block of at least 250 bytes (3 free blocks, 300 bytes in all): a coalescing pass "
      "merged 1 run of adjacent free blocks and trimmed the free end of the heap, as follows; "
      "then the search ran again\n",
      "  merged the free block at 132 (100 bytes) into the block at 0, which now records 200 "
      "bytes; the absorbed header's 32 bytes lie hidden in its space\n",
      "  merged the free block at 264 (100 bytes) into the block at 0, which now records 300 "
      "bytes; the absorbed header's 32 bytes lie hidden in its space\n",
      "  the block at 0 (300 bytes), the lowest free block of at least 250 bytes: split; 250 "
      "bytes handed out, the rest a free block at 282 (18 bytes)\n"},
     {R"({"kind":"coalesce_pass","request":250,"runs":1,"examined":3,"free_blocks":3,)"
      R"("free_bytes":300})",
      R"({"kind":"merge","block":0,"absorbed":132,"absorbed_size":100,"size":200,"hidden":32})",
      R"({"kind":"merge","block":0,"absorbed":264,"absorbed_size":100,"size":300,"hidden":32})",
      R"({"kind":"split","request":250,"block":0,"block_size":300,"examined":4,"rest":282,)"
      R"("rest_size":18})"}},
    // The pass leaves the run at the top of the heap free: it goes back to
    // the break, and the heap grows from 132 with nothing free, so the grow
    // is not one despite free bytes.
    {"DeferredPassTrimsBeforeTheHeapGrows",
     "0 6 8 1\na 1 100\na 2 100\na 3 100\na 4 100\nf 2\nf 3\nf 4\na 5 500\n",
     {"--replay", "--policy=F", "--coalesce=deferred", "--stats"},
     {"  merged the free block at 396 (100 bytes) into the block at 132, which now records 300 "
      "bytes; the absorbed header's 32 bytes lie hidden in its space\n",
      "  gave the free block at 132 back to the break, which falls to 132\n",
      "  no free block: a new block at 132 for 500 bytes at the break, which rises to 664\n",
      "  coalesce_passes               1\n", "  grow_despite_free             0\n"},
     {R"({"kind":"trim","block":132,"break":132})",
      R"({"kind":"grow","request":500,"block":132,"examined":3,"free_blocks":0,)"}},
};

class DecisionNumbers : public ::testing::TestWithParam<decision_numbers> {};

// Each of `parts` in `text`, in order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    const std::size_t found = text.find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n"
                                        << text;
    if (found != std::string::npos) at = found + part.size();
  }
}

TEST_P(DecisionNumbers, AreTheStoredOnesInWordsAndInJson) {
  const decision_numbers& d = GetParam();
  std::vector<std::string> args = d.args;
  args.push_back("--explain");
  std::vector<std::string> text_args = args;
  text_args.push_back("--no-picture");
  const run_result text = run_heapfit(d.script, text_args);
  EXPECT_EQ(text.status, 0) << text.err;
  expect_in_order(text.out, d.said);
  args.push_back("--json");
  const run_result json = run_heapfit(d.script, args);
  EXPECT_EQ(json.status, 0) << json.err;
  expect_in_order(json.out, d.json);
}

INSTANTIATE_TEST_SUITE_P(Rows, DecisionNumbers, ::testing::ValuesIn(decision_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
