#include "shrink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/driver.h"
#include "script/in_process_run.h"
#include "support/run_binary.h"
#include "views/metrics.h"
#include "workload.h"

namespace {

// The tests read the shrinker's output with their own plain reading of one
// command a line, and remove commands with their own renumbering, so a fault
// in the library's cannot hide itself.
struct line_command {
  char kind;
  long index = 0;
  long size = 0;
  std::string text;
};

std::vector<line_command> read_lines(const std::string& script) {
  std::vector<line_command> result;
  std::istringstream in(script);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    line_command c;
    c.kind = line.at(0);
    std::istringstream fields(line.substr(1));
    if (c.kind == 's') c.text = line.substr(1);
    if (c.kind == 'r') fields >> c.size;
    if (c.kind == 'f') fields >> c.index >> c.size;
    result.push_back(c);
  }
  return result;
}

std::vector<line_command> without(const std::vector<line_command>& commands, std::size_t gone) {
  long gone_entry = -1;
  long entries = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].kind == 'f') continue;
    if (i == gone) gone_entry = entries;
    ++entries;
  }
  std::vector<line_command> result;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i == gone) continue;
    line_command c = commands[i];
    if (c.kind == 'f' && gone_entry >= 0) {
      if (c.index == gone_entry) continue;
      if (c.index > gone_entry) --c.index;
    }
    result.push_back(c);
  }
  return result;
}

// A generous count: a larger count than needed runs the same commands.
std::string write_lines(const std::vector<line_command>& commands) {
  std::string body;
  for (const line_command& c : commands) {
    body += c.kind;
    if (c.kind == 's') body += c.text;
    if (c.kind == 'r') body += ' ' + std::to_string(c.size);
    if (c.kind == 'f') body += ' ' + std::to_string(c.index) + ' ' + std::to_string(c.size);
    body += '\n';
  }
  return std::to_string(2 * commands.size() + 1) + " F\n" + body;
}

// A run of a script, or with `replay` a trace, under a model.
double metric_of(const std::string& input, char policy, const std::string& metric,
                 bool replay = false, const heap_model& model = {}) {
  metrics_observer observer;
  std::string errors;
  run_settings settings;
  settings.policy = policy;
  settings.replay = replay;
  settings.model = model;
  run_in_process(input, errors, settings, {&observer});
  double value = 0;
  EXPECT_TRUE(metric_value(observer.finish(), metric, value)) << metric;
  return value;
}

bool holds(const std::string& input, char better, char worse, const std::string& metric,
           bool replay = false, const heap_model& model = {}) {
  const double b = metric_of(input, better, metric, replay, model);
  const double w = metric_of(input, worse, metric, replay, model);
  return metric == "utilization" ? b > w : b < w;
}

// The property holds on `script`, and is lost when any one command goes.
void expect_one_minimal(const std::string& script, char better, char worse,
                        const std::string& metric, const heap_model& model = {}) {
  ASSERT_TRUE(holds(script, better, worse, metric, false, model)) << script;
  const std::vector<line_command> commands = read_lines(script);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_FALSE(holds(write_lines(without(commands, i)), better, worse, metric, false, model))
        << "command " << i + 1 << " can go from\n"
        << script;
  }
}

// Traces, read and cut with the tests' own plain code: tokens one operation
// a line, and an allocation's dependents found by scanning its id forward.
struct trace_line {
  char kind;
  long long id = 0;
  unsigned long long size = 0;
};
struct plain_trace {
  long long heap_size = 0;
  long long ids = 0;
  long long operations = 0;
  long long weight = 0;
  std::vector<trace_line> lines;
};

plain_trace read_trace(const std::string& text) {
  plain_trace t;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::istringstream(line) >> t.heap_size >> t.ids >> t.operations >> t.weight;
  while (std::getline(in, line)) {
    trace_line op;
    std::istringstream fields(line);
    fields >> op.kind >> op.id;
    if (op.kind != 'f') fields >> op.size;
    t.lines.push_back(op);
  }
  return t;
}

// Ids keep their numbers; the header gives as many as the highest needs.
std::string write_trace(const plain_trace& t) {
  long long ids = 0;
  std::string body;
  for (const trace_line& op : t.lines) {
    ids = std::max(ids, op.id + 1);
    body += op.kind + (' ' + std::to_string(op.id));
    if (op.kind != 'f') body += ' ' + std::to_string(op.size);
    body += '\n';
  }
  return std::to_string(t.heap_size) + ' ' + std::to_string(ids) + ' ' +
         std::to_string(t.lines.size()) + ' ' + std::to_string(t.weight) + '\n' + body;
}

// Without operation `gone`; when it allocates its id (an `a`, or an `r` of
// an id that holds nothing), without that id's later resizes and its free.
plain_trace without_operation(const plain_trace& t, std::size_t gone) {
  const trace_line& op = t.lines[gone];
  bool id_held = false;
  for (std::size_t i = 0; i < gone; ++i) {
    if (t.lines[i].id != op.id) continue;
    if (t.lines[i].kind == 'f')
      id_held = false;
    else
      id_held = true;
  }
  const bool allocates = op.id != -1 && op.kind != 'f' && !id_held;
  plain_trace result = t;
  result.lines.clear();
  bool taking = allocates;
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    if (i == gone) continue;
    const trace_line& later = t.lines[i];
    if (i > gone && taking && later.id == op.id && later.kind != 'a') {
      if (later.kind == 'f') taking = false;
      continue;
    }
    result.lines.push_back(later);
  }
  return result;
}

// The trace has the property; no operation can go, with what it takes
// along, and no size can be one less.
void expect_trace_one_minimal(const std::string& trace, char better, char worse,
                              const std::string& metric, const heap_model& model = {}) {
  ASSERT_TRUE(holds(trace, better, worse, metric, true, model)) << trace;
  const plain_trace t = read_trace(trace);
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    EXPECT_FALSE(holds(write_trace(without_operation(t, i)), better, worse, metric, true, model))
        << "operation " << i + 1 << " can go from\n"
        << trace;
    if (t.lines[i].kind == 'f' || t.lines[i].size == 0) continue;
    plain_trace smaller = t;
    --smaller.lines[i].size;
    EXPECT_FALSE(holds(write_trace(smaller), better, worse, metric, true, model))
        << "operation " << i + 1 << "'s size can be one less in\n"
        << trace;
  }
}

// The header counts the ids and operations, the ids run 0, 1, ... in the
// order they first appear, and the first and last numbers are the input's.
void expect_trace_header(const std::string& trace, const std::string& input) {
  const plain_trace in = read_trace(input);
  const plain_trace out = read_trace(trace);
  EXPECT_EQ(out.heap_size, in.heap_size) << trace;
  EXPECT_EQ(out.weight, in.weight) << trace;
  EXPECT_EQ(out.operations, static_cast<long long>(out.lines.size())) << trace;
  long long next_id = 0;
  for (const trace_line& op : out.lines) {
    if (op.id == next_id) ++next_id;
    EXPECT_LT(op.id, next_id) << "ids out of order in\n" << trace;
  }
  EXPECT_EQ(out.ids, next_id) << trace;
}

shrink_goal goal_for(char better, char worse, const char* metric) {
  shrink_goal goal;
  goal.better = better;
  goal.worse = worse;
  goal.metric = find_metric(metric);
  return goal;
}

const char pairs[][2] = {{'F', 'B'}, {'B', 'F'}, {'F', 'W'}, {'W', 'F'}, {'B', 'W'}, {'W', 'B'}};

struct workload_case {
  const char* metric;
  std::size_t heap_limit;  // fail needs a heap that runs out
  std::uint64_t commands;
  std::uint64_t seed;
};

const workload_case workload_cases[] = {
    {"heap_peak", std::size_t{64} << 20, 300, 1},
    {"heap_peak", std::size_t{64} << 20, 2000, 7},
    {"fail", 16 << 10, 300, 3},
    {"fail", 16 << 10, 2000, 3},
};

TEST(Shrink, GeneratedWorkloadsShrinkToOneMinimalScripts) {
  int with_property[2] = {0, 0};
  for (const workload_case& w : workload_cases) {
    ASSERT_TRUE(break_reserve(w.heap_limit));
    const std::string script = generate_workload(workload_kind::churn, 'F', w.commands, w.seed);
    const command_list parsed = *parse_commands(script);
    for (const auto& pair : pairs) {
      SCOPED_TRACE(std::string(w.metric) + " " + pair[0] + ">" + pair[1] + " " +
                   std::to_string(w.commands));
      if (!holds(script, pair[0], pair[1], w.metric)) continue;
      ++with_property[std::string(w.metric) == "fail"];
      const shrink_goal goal = goal_for(pair[0], pair[1], w.metric);
      const command_list small = shrink(parsed, goal);
      EXPECT_LT(small.size(), parsed.size());
      expect_one_minimal(render_script(small, pair[0]), pair[0], pair[1], w.metric);
    }
  }
  // Without a case that has the property the checks above check nothing.
  EXPECT_GT(with_property[0], 0);
  EXPECT_GT(with_property[1], 0);
}

TEST(Shrink, HeaderCountReadsTheWholeScript) {
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  const std::string script = generate_workload(workload_kind::churn, 'F', 300, 1);
  const command_list small = shrink(*parse_commands(script), goal_for('B', 'F', "heap_peak"));
  const std::string out = render_script(small, 'B');
  std::string recounted;
  std::string errors;
  {
    output_buffer recounted_out(&recounted);
    output_buffer errors_out(&errors);
    diagnostics diag("-", errors_out);
    EXPECT_EQ(recount_script(out, recounted_out, diag), 0);
  }
  EXPECT_EQ(out, recounted);
}

// Removing a text or reserve takes its resizes along and renumbers the rest.
TEST(Shrink, RemovingAnEntryRenumbersLaterResizes) {
  const command_list commands = *parse_commands("9 F\nr 10\ns ab\nf 0 20\nf 1 30\nr 5\nf 2 40\n");
  const command_list rest = remove_commands(commands, {0});
  EXPECT_EQ(render_script(rest, 'F'), "7 F\ns ab\nf 0 30\nr 5\nf 1 40\n");
  EXPECT_EQ(render_script(remove_commands(commands, {1, 2}), 'F'), "6 F\nr 10\nr 5\nf 1 40\n");
}

// An allocation takes its resizes and free along, up to that free: the id's
// next allocation stays, as does an `a` of an id still held (the replay
// skips it) and a free of a null pointer.
TEST(Shrink, RemovingAnAllocationTakesItsResizesAndFree) {
  std::string problem;
  const operation_trace trace = *parse_trace(
      "100 9 10 7\na 3 10\nr 3 20\nf -1\na 3 5\nr 3 30\nf 3\nr 3 40\nf 3\na 8 1\nf 8\n", problem);
  EXPECT_EQ(render_trace(remove_operations(trace, {0})),
            "100 2 6 7\nf -1\na 0 5\nr 0 40\nf 0\na 1 1\nf 1\n");
  EXPECT_EQ(render_trace(remove_operations(trace, {6})),
            "100 2 8 7\na 0 10\nr 0 20\nf -1\na 0 5\nr 0 30\nf 0\na 1 1\nf 1\n");
  // A free that goes leaves its id held to the next free.
  EXPECT_EQ(render_trace(remove_operations(remove_operations(trace, {5}), {0})),
            "100 2 4 7\nf -1\na 0 5\na 1 1\nf 1\n");
  EXPECT_EQ(render_trace(remove_operations(trace, {1, 2, 8})),
            "100 1 6 7\na 0 10\na 0 5\nr 0 30\nf 0\nr 0 40\nf 0\n");
}

// Holes of 500, 700, 650 and 900 bytes in address order, the 700 one holding
// a 600-byte request and a 100-byte block with its header: first fit then
// places 600, 650, 900, 500 and 100, best fit has no room left for the 100.
std::string textbook_script() {
  const auto hole = std::to_string(700 + H);
  return "34 F\n"
         "r 500\nr 1\nr " +
         hole +
         "\nr 1\nr 650\nr 1\nr 900\nr 1\n"
         "f 0 1000\nf 2 1000\nf 4 1000\nf 6 1000\n"
         "r 600\nr 650\nr 900\nr 500\nr 100\n";
}

TEST(Shrink, TextbookHolesKeepTheirPoint) {
  // The heap the holes need, then less room than the last request and a header.
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  std::string setup = textbook_script();
  setup.resize(setup.find("r 600"));
  metric_of(setup, 'F', "fail");
  const std::size_t height = heap_view().height();
  ASSERT_TRUE(break_reserve(height + 100 + H - 1));

  const std::string script = textbook_script();
  EXPECT_EQ(metric_of(script, 'F', "fail"), 0);
  EXPECT_EQ(metric_of(script, 'B', "fail"), 1);
  const command_list small = shrink(*parse_commands(script), goal_for('F', 'B', "fail"));
  expect_one_minimal(render_script(small, 'F'), 'F', 'B', "fail");
}

using cli_run = run_result;

// heapfit-shrink is built beside heapfit-workload.
std::string shrink_binary() {
  const std::string workload = HEAPFIT_WORKLOAD_BINARY;
  return workload.substr(0, workload.rfind('/') + 1) + "heapfit-shrink";
}

cli_run run_shrink(const std::vector<std::string>& args, const std::string& input = "") {
  run_options options;
  options.args = args;
  return run_program(shrink_binary(), input, options);
}

TEST(ShrinkCli, SearchWithASeedFindsTheSameScriptEveryTime) {
  const std::vector<std::string> args = {"--search", "--seed=5", "--better=B", "--worse=F"};
  const cli_run first = run_shrink(args);
  const cli_run second = run_shrink(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(first.err, second.err);
  EXPECT_NE(first.err.find("found with seed"), std::string::npos) << first.err;
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  expect_one_minimal(first.out, 'B', 'F', "heap_peak");
}

TEST(ShrinkCli, ShrinksAScriptFromStandardInput) {
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  const cli_run run =
      run_shrink({"--better=first", "--worse=best", "--metric=fail"}, textbook_script());
  // Without a small heap the last request grows the heap under both.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("not strictly better"), std::string::npos) << run.err;
}

TEST(ShrinkCli, SearchThatFindsNothingSaysSo) {
  const cli_run run =
      run_shrink({"--search", "--max-tries=50", "--better=F", "--worse=B", "--metric=fail"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no script among 50 tries"), std::string::npos) << run.err;
}

TEST(ShrinkCli, ExplainShowsTheMetricsAndTheFirstDifference) {
  const cli_run run = run_shrink({"--search", "--better=B", "--worse=F", "--explain"});
  ASSERT_EQ(run.status, 0) << run.err;
  // '*' marks the rows that differ, as in heapfit --compare; '>' the metric
  // kept. The two runs move the same bytes, so their move rows agree.
  EXPECT_NE(run.out.find("*>heap_peak "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  move "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n* grow "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("* marks the rows where the policies differ, > the metric kept.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("first chose differently at command"), std::string::npos) << run.out;
}

struct trace_case {
  const char* metric;
  const char* heap_limit;  // fail needs a heap that runs out
  std::size_t heap_bytes;
  std::uint64_t operations;
  std::uint64_t seed;
};

const trace_case trace_cases[] = {
    {"heap_peak", "64M", std::size_t{64} << 20, 300, 7},
    {"heap_peak", "64M", std::size_t{64} << 20, 2000, 3},
    {"fail", "4K", 4 << 10, 200, 1},
    {"fail", "2K", 2 << 10, 200, 2},
};

TEST(ShrinkReplay, GeneratedTracesShrinkToOneMinimalTraces) {
  int with_property[2] = {0, 0};
  for (const trace_case& w : trace_cases) {
    const std::string trace = generate_workload(workload_kind::trace, 'F', w.operations, w.seed);
    const std::string file = temp_file("generated.rep", trace);
    for (const auto& pair : pairs) {
      SCOPED_TRACE(std::string(w.metric) + " " + pair[0] + ">" + pair[1] + " " +
                   std::to_string(w.operations));
      ASSERT_TRUE(break_reserve(w.heap_bytes));
      const bool has_property = holds(trace, pair[0], pair[1], w.metric, true);
      const cli_run run = run_shrink(
          {"--replay", std::string("--better=") + pair[0], std::string("--worse=") + pair[1],
           std::string("--metric=") + w.metric, std::string("--heap-limit=") + w.heap_limit, file});
      if (!has_property) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        continue;
      }
      ++with_property[std::string(w.metric) == "fail"];
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_LT(read_trace(run.out).lines.size(), w.operations);
      expect_trace_header(run.out, trace);
      expect_trace_one_minimal(run.out, pair[0], pair[1], w.metric);
    }
  }
  EXPECT_GT(with_property[0], 0);
  EXPECT_GT(with_property[1], 0);
}

// Best fit beats first fit on this one's peak; it is its own smallest trace.
const char best_over_first_trace[] =
    "0 5 8 1\na 0 0\na 1 2\na 2 1\na 3 1\nr 3 2\nf 1\na 4 1\nr 0 2\n";

TEST(ShrinkReplay, AnUnneededAllocationGoesWithItsResizesAndFree) {
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  expect_trace_one_minimal(best_over_first_trace, 'B', 'F', "heap_peak");
  // Where it came from: id 0's 57 bytes go down to 0, which still allocates.
  const cli_run from = run_shrink({"--replay", "--better=B", "--worse=F"},
                                  "7188 6 14 1\na 0 57\na 1 115\na 2 10\na 3 36\na 4 40\nr 4 "
                                  "46\nf 3\nf 1\na 5 56\nr 0 82\nr 2 4\nf 0\nr 4 52\nr 5 110\n");
  ASSERT_EQ(from.status, 0) << from.err;
  EXPECT_EQ(from.out, "7188 5 8 1" + std::string(best_over_first_trace).substr(7));
  // Ids spread out, a header that counts neither right, and first an
  // allocation, resized twice and freed, that the property does not need.
  const std::string noisy =
      "5000 99 123 2\n"
      "a 90 3\nr 90 9\nr 90 6\nf 90\n"
      "a 40 0\na 7 2\na 12 1\na 31 1\nr 31 2\nf 7\na 3 1\nr 40 2\n";
  ASSERT_TRUE(holds(noisy, 'B', 'F', "heap_peak", true));
  const cli_run run = run_shrink({"--replay", "--better=B", "--worse=F"}, noisy);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "5000 5 8 2" + std::string(best_over_first_trace).substr(7));
}

// A trace may begin with a free of an id that holds nothing yet (a recorder
// started late): the replay skips it, so it starts and ends no allocation.
// It goes alone, and the id's own allocation later keeps its free.
TEST(ShrinkReplay, AStrayFreeAtTheStartGoesAlone) {
  std::string problem;
  const operation_trace trace = *parse_trace("0 2 3 1\nf 0\na 0 5\nf 0\n", problem);
  EXPECT_EQ(render_trace(remove_operations(trace, {0})), "0 1 2 1\na 0 5\nf 0\n");
  EXPECT_EQ(render_trace(remove_operations(trace, {1})), "0 1 1 1\nf 0\n");
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  const std::string body = std::string(best_over_first_trace).substr(std::strlen("0 5 8 1\n"));
  for (const char* id : {"0", "1", "3", "9"}) {
    SCOPED_TRACE(id);
    const std::string stray = "0 10 9 1\nf " + std::string(id) + "\n" + body;
    ASSERT_TRUE(holds(stray, 'B', 'F', "heap_peak", true));
    const cli_run run = run_shrink({"--replay", "--better=B", "--worse=F"}, stray);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, best_over_first_trace);
  }
}

// Each property holds only under its model: first fit keeps a lower peak
// than worst fit once requests round up to 16 bytes, worst fit than first
// fit once a merged block records its whole space; best fit than first fit
// once a shrinking resize frees its tail (first fit splits the tail, best
// fit fills the exact hole after it, so only best fit has the tail whole
// for the last request), and once the request of 1000 bytes that fills the
// merged hole at the heap's start is mapped instead (the same, with that
// hole in the tail's place).
struct model_case {
  const char* option;
  heap_model model;
  char better;
  char worse;
  const char* trace;
};

const model_case model_cases[] = {
    {"--align=16",
     {merge_rule::recorded, 16},
     'F',
     'W',
     "0 7 10 1\na 0 15\na 1 21\na 2 33\na 3 3\nf 0\nf 2\na 4 15\na 5 48\na 6 54\nf 6\n"},
    {"--merge=whole",
     {merge_rule::whole, 1},
     'W',
     'F',
     "0 7 10 1\na 0 75\na 1 9\na 2 17\na 3 53\na 4 60\na 5 34\nr 2 37\nf 5\nr 1 13\na 6 46\n"},
    {"--resize=in-place",
     {merge_rule::recorded, 1, resize_rule::in_place},
     'B',
     'F',
     "0 6 8 1\na 0 400\na 1 10\na 2 100\na 3 10\nr 0 100\nf 2\na 4 90\na 5 250\n"},
    {"--mmap-threshold=1000",
     {merge_rule::recorded, 1, resize_rule::move, 1000},
     'B',
     'F',
     "0 8 11 1\na 0 600\na 1 468\na 2 10\na 3 100\na 4 10\nf 0\nf 1\nf 3\na 5 1000\na 6 90\n"
     "a 7 990\n"},
    // The named model reaches the runs as its four parts, and --explain
    // names it.
    {"--model=libc", libc_model, 'F', 'W',
     "0 7 10 1\na 0 15\na 1 21\na 2 33\na 3 3\nf 0\nf 2\na 4 15\na 5 48\na 6 54\nf 6\n"},
};

TEST(ShrinkReplay, ModelOptionsReachEveryRun) {
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  for (const model_case& c : model_cases) {
    SCOPED_TRACE(c.option);
    ASSERT_FALSE(holds(c.trace, c.better, c.worse, "heap_peak", true));
    ASSERT_TRUE(holds(c.trace, c.better, c.worse, "heap_peak", true, c.model));
    const std::vector<std::string> args = {"--replay", std::string("--better=") + c.better,
                                           std::string("--worse=") + c.worse};
    const cli_run plain = run_shrink(args, c.trace);
    EXPECT_EQ(plain.status, 1) << plain.err;
    EXPECT_NE(plain.err.find("not strictly better"), std::string::npos) << plain.err;

    std::vector<std::string> with_model = args;
    with_model.push_back(c.option);
    const cli_run run = run_shrink(with_model, c.trace);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_trace_header(run.out, c.trace);
    expect_trace_one_minimal(run.out, c.better, c.worse, "heap_peak", c.model);

    // --explain names the model the figures were measured on.
    with_model.push_back("--explain");
    const cli_run explained = run_shrink(with_model, c.trace);
    ASSERT_EQ(explained.status, 0) << explained.err;
    EXPECT_NE(explained.out.find("\n  model: " + model_text(c.model) + "\n  metric"),
              std::string::npos)
        << explained.out;
    EXPECT_NE(explained.out.find("first chose differently at operation"), std::string::npos)
        << explained.out;
  }
}

TEST(ShrinkCli, ExplainNamesNoModelWhenItIsTheDefault) {
  const cli_run run = run_shrink(
      {"--replay", "--better=B", "--worse=F", "--explain", "--merge=recorded", "--align=1"},
      best_over_first_trace);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("model"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("at operation 7 (line 8: a 4 1)"), std::string::npos) << run.out;
}

// A script's candidates run under the model too: seed 81's random script
// has best fit's peak below first fit's only when merges record whole.
TEST(ShrinkCli, ScriptCandidatesRunUnderTheModel) {
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  const heap_model whole{merge_rule::whole, 1};
  const std::string script = render_script(random_commands(81), 'B');
  ASSERT_FALSE(holds(script, 'B', 'F', "heap_peak"));
  ASSERT_TRUE(holds(script, 'B', 'F', "heap_peak", false, whole));
  EXPECT_EQ(run_shrink({"--better=B", "--worse=F"}, script).status, 1);
  const cli_run run = run_shrink({"--better=B", "--worse=F", "--merge=whole"}, script);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_one_minimal(run.out, 'B', 'F', "heap_peak", whole);
}

TEST(ShrinkCli, ATraceWithoutReplayIsRefusedWithAHint) {
  const std::string file = temp_file("given.rep", best_over_first_trace);
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string name;
  } cases[] = {
      {{"--better=B", "--worse=F", file}, "", file},
      {{"--better=B", "--worse=F"}, best_over_first_trace, "-"},
      // A header alone reads as a trace too.
      {{"--better=B", "--worse=F", "-"}, "0 0 0 1\n", "-"},
      // So does a header of a number a line, with CR LF line ends.
      {{"--better=B", "--worse=F"}, "0\r\n0\r\n0\r\n1\r\n", "-"},
      {{"--better=B", "--worse=F"}, "20000\n1\n2\n1\na 0 8\nf 0\n", "-"},
  };
  for (const auto& c : cases) {
    const cli_run run = run_shrink(c.args, c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "heapfit-shrink: " + c.name +
                           ": this looks like an allocation trace; did you mean --replay? "
                           "(--script reads it as a script)\n");
  }
}

// --script reads what looks like a trace as the script it is; with --replay
// it is a usage error.
TEST(ShrinkCli, TheScriptOptionShrinksWhatLooksLikeATrace) {
  // The textbook script behind a header whose letter is a digit: every
  // field of its first line is a number, as in a trace's header. The two
  // unknown commands and the two blanks after the letter take four passes.
  const std::string textbook = textbook_script();
  const std::string script = "38 0 0 1" + textbook.substr(textbook.find('\n'));
  EXPECT_EQ(run_shrink({"--better=F", "--worse=B"}, script).status, 2);
  const cli_run run = run_shrink({"--better=F", "--worse=B", "--script"}, script);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_one_minimal(run.out, 'F', 'B', "heap_peak");
  const cli_run refused = run_shrink({"--better=F", "--worse=B", "--script", "--replay"}, script);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err.rfind("heapfit-shrink: --script reads the input as a script; it cannot "
                              "be given with --replay\n",
                              0),
            0u)
      << refused.err;
}

TEST(ShrinkCli, AScriptThatStartsWithAResizeIsShrunk) {
  // Seed 258's script behind a resize of an entry that does not exist yet.
  const std::string script = "16 B\nf 0 9\nr 2\nr 648\nf 1 649\nf 0 649\nf 0 651\nr 1\nr 650\n";
  ASSERT_TRUE(break_reserve(std::size_t{64} << 20));
  ASSERT_TRUE(holds(script, 'B', 'F', "heap_peak"));
  const cli_run run = run_shrink({"--better=B", "--worse=F"}, script);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("f 0 9"), std::string::npos) << run.out;
  expect_one_minimal(run.out, 'B', 'F', "heap_peak");
}

TEST(ShrinkCli, ATraceThatCannotBeReadSaysWhy) {
  const cli_run run = run_shrink({"--replay", "--better=B", "--worse=F"}, "12 F\nr 10\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("heapfit-shrink: -:1: the header's number of ids 'F' is not a number", 0),
            0u)
      << run.err;
}

struct usage_case {
  std::vector<std::string> args;
  std::string message;
};

const usage_case usage_cases[] = {
    {{"--worse=B"}, "both --better and --worse"},
    {{"--better=F"}, "both --better and --worse"},
    {{"--better=F", "--worse=first"}, "different policies"},
    {{"--better=X", "--worse=B"}, "invalid policy 'X'"},
    {{"--better=F", "--worse=B", "--metric=live_peak"}, "valid metrics: heap_peak (lower"},
    {{"--better=F", "--worse=B", "--metric=nope"}, "utilization (higher is better)"},
    {{"--better=F", "--worse=B", "--heap-limit=lots"}, "invalid heap limit"},
    {{"--better=F", "--worse=B", "--seed=-1", "--search"}, "invalid seed"},
    {{"--better=F", "--worse=B", "--bogus"}, "unrecognized option"},
    {{"--better=F", "--worse=B", "a", "b"}, "extra operand"},
    {{"--better=F", "--worse=B", "--search", "--replay"}, "--search makes scripts"},
    {{"--better=F", "--worse=B", "--merge=all"}, "invalid merge rule 'all'"},
    {{"--better=F", "--worse=B", "--align=3"}, "invalid alignment '3'"},
    {{"--better=F", "--worse=B", "--align=8192"}, "invalid alignment '8192'"},
    {{"--better=F", "--worse=B", "--align"}, "unrecognized option or missing argument '--align'"},
    // Numbers are decimal digits that fit, nothing before or after them.
    {{"--better=F", "--worse=B", "--search", "--seed=1x"},
     "invalid seed '1x' (expected a number from 0 to 18446744073709551615)"},
    {{"--better=F", "--worse=B", "--search", "--seed="}, "invalid seed ''"},
    {{"--better=F", "--worse=B", "--search", "--seed=+1"}, "invalid seed '+1'"},
    {{"--better=F", "--worse=B", "--search", "--seed= 1"}, "invalid seed ' 1'"},
    {{"--better=F", "--worse=B", "--search", "--seed=18446744073709551616"},
     "invalid seed '18446744073709551616'"},
    {{"--better=F", "--worse=B", "--search", "--max-tries=-1"},
     "invalid number of tries '-1' (expected a number from 1 to 18446744073709551615)"},
    {{"--better=F", "--worse=B", "--search", "--max-tries=0"}, "invalid number of tries '0'"},
    {{"--better=F", "--worse=B", "--search", "--max-tries="}, "invalid number of tries ''"},
    {{"--better=F", "--worse=B", "--search", "--max-tries=5k"}, "invalid number of tries '5k'"},
    {{"--better=F", "--worse=B", "--search", "--max-tries=18446744073709551616"},
     "invalid number of tries '18446744073709551616'"},
    {{"--better=F", "--worse=B", "--heap-limit="}, "invalid heap limit ''"},
    {{"--better=F", "--worse=B", "--heap-limit=-1"}, "invalid heap limit '-1'"},
    {{"--better=F", "--worse=B", "--heap-limit=17179869184G"}, "invalid heap limit '17179869184G'"},
};

// The model options' errors are heapfit's own, word for word.
TEST(ShrinkCli, ModelOptionErrorsAreHeapfits) {
  for (const char* bad :
       {"--merge=all", "--merge=", "--align=0", "--align=3", "--align=8192", "--align=16K",
        "--align=-4", "--resize=grow", "--mmap-threshold=0", "--mmap-threshold=big",
        "--mmap-threshold=-1", "--model=glibc", "--model="}) {
    const cli_run shrink = run_shrink({"--better=F", "--worse=B", bad});
    const run_result heapfit = run_heapfit("", {bad});
    EXPECT_EQ(shrink.status, 2) << bad;
    EXPECT_EQ(heapfit.status, 2) << bad;
    const std::string message = heapfit.err.substr(0, heapfit.err.find('\n'));
    ASSERT_EQ(message.rfind("heapfit: invalid ", 0), 0u) << heapfit.err;
    EXPECT_EQ(shrink.err.substr(0, shrink.err.find('\n')),
              "heapfit-shrink: " + message.substr(std::string("heapfit: ").size()));
  }
}

TEST(ShrinkCli, UsageErrorsExitTwo) {
  for (const usage_case& c : usage_cases) {
    const cli_run run = run_shrink(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// The seeds stop at the largest instead of wrapping around to 0, and the
// message counts the tries made. Under fail a 64M heap never runs out, so
// no seed has the property; from the largest seed, heap_peak would find
// one at seed 257 after a wrap.
TEST(ShrinkCli, SearchSeedsStopAtTheLargest) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--seed=18446744073709551615", "--metric=heap_peak"},
       "no script among 1 try (seeds 18446744073709551615 to 18446744073709551615)"},
      {{"--seed=18446744073709551613", "--max-tries=10", "--metric=fail"},
       "no script among 3 tries (seeds 18446744073709551613 to 18446744073709551615)"},
      {{"--seed=18446744073709551605", "--max-tries=10", "--metric=fail"},
       "no script among 10 tries (seeds 18446744073709551605 to 18446744073709551614)"},
      {{"--seed=18446744073709551606", "--max-tries=10", "--metric=fail"},
       "no script among 10 tries (seeds 18446744073709551606 to 18446744073709551615)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--search", "--better=B", "--worse=F"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const cli_run run = run_shrink(args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "heapfit-shrink: " + c.message + " has best fit better than first fit on " +
                           c.args.back().substr(9) + "\n");
  }
}

// An option given twice must read the same both times.
TEST(ShrinkCli, AnOptionGivenTwiceWithAnotherValueIsRefused) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--metric=heap_peak", "--metric=fail"}, "--metric given twice: heap_peak and fail"},
      {{"--met=fail", "--metric=heap_peak"}, "--metric given twice: fail and heap_peak"},
      {{"--better=W"}, "--better given twice: B and W"},
      {{"--worse=best"}, "--worse given twice: F and best"},
      {{"--heap-limit=4K", "--heap-limit=8K"}, "--heap-limit given twice: 4K and 8K"},
      {{"--seed=1", "--seed=2"}, "--seed given twice: 1 and 2"},
      {{"--max-tries=5", "--max-tries=6"}, "--max-tries given twice: 5 and 6"},
      {{"--merge=whole", "--merge=recorded"}, "--merge given twice: whole and recorded"},
      {{"--align=8", "--align=16"}, "--align given twice: 8 and 16"},
      {{"--mmap-threshold=1K", "--mmap-threshold=2K"}, "--mmap-threshold given twice: 1K and 2K"},
      {{"--seed=1", "--seed=01", "--seed=2"}, "--seed given twice: 1 and 2"},
      {{"--model=libc", "--model=libc"},
       "--model given twice (it names one model: libc; give a setting beside it to change one "
       "of its parts)"},
      {{"--align=8", "--model=libc", "--align=16"}, "--align given twice: 8 and 16"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"--replay", "--better=B", "--worse=F"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const cli_run run = run_shrink(args, best_over_first_trace);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "heapfit-shrink: " + c.message +
                           "\nTry 'heapfit-shrink --help' for more information.\n");
  }
  // The same value however it is written is harmless.
  const std::vector<std::string> plain = {"--replay", "--better=B", "--worse=F"};
  const cli_run expected = run_shrink(plain, best_over_first_trace);
  ASSERT_EQ(expected.status, 0) << expected.err;
  for (const std::vector<std::string>& again :
       std::vector<std::vector<std::string>>{{"--better=best"},
                                             {"--worse=F", "--worse=first"},
                                             {"--metric=heap_peak", "--metric=heap_peak"},
                                             {"--heap-limit=1M", "--heap-limit=1048576"},
                                             {"--seed=5", "--seed=05"},
                                             {"--merge=recorded", "--merge=recorded"},
                                             {"--align=1", "--align=1"}}) {
    std::vector<std::string> args = plain;
    args.insert(args.end(), again.begin(), again.end());
    const cli_run run = run_shrink(args, best_over_first_trace);
    EXPECT_EQ(run.status, 0) << again.back() << ": " << run.err;
    EXPECT_EQ(run.out, expected.out) << again.back();
    EXPECT_EQ(run.err, "") << again.back();
  }
}

// A result that cannot be written fails the run and says why, as heapfit
// does; a closed standard output is tried through the shell.
TEST(ShrinkCli, AWriteErrorIsSaid) {
  const std::string trace = temp_file("write-error.rep", best_over_first_trace);
  const std::vector<std::vector<std::string>> commands = {
      {"--replay", "--better=B", "--worse=F", trace},
      {"--replay", "--better=B", "--worse=F", "--explain", trace},
      {"--search", "--better=B", "--worse=F"},
      {"--help"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.back());
    run_options full;
    full.args = args;
    full.stdout_path = "/dev/full";
    const cli_run to_full = run_program(shrink_binary(), "", full);
    EXPECT_EQ(to_full.status, 2);
    const std::string no_space = "heapfit-shrink: write error: No space left on device\n";
    ASSERT_GE(to_full.err.size(), no_space.size()) << to_full.err;
    EXPECT_EQ(to_full.err.substr(to_full.err.size() - no_space.size()), no_space);

    run_options closed;
    closed.args = {"-c", "exec \"$0\" \"$@\" >&-", shrink_binary()};
    closed.args.insert(closed.args.end(), args.begin(), args.end());
    const cli_run to_closed = run_program("/bin/sh", "", closed);
    EXPECT_EQ(to_closed.status, 2);
    const std::string bad_fd = "heapfit-shrink: write error: Bad file descriptor\n";
    ASSERT_GE(to_closed.err.size(), bad_fd.size()) << to_closed.err;
    EXPECT_EQ(to_closed.err.substr(to_closed.err.size() - bad_fd.size()), bad_fd);
  }
}

// No control byte of the input reaches the terminal raw: names, values and
// tokens echoed in a diagnostic are written with \xHH.
TEST(ShrinkCli, EchoedInputIsTerminalSafe) {
  const std::string dir = temp_dir("names");
  const std::string escape_name = dir + "/a\x1b[2Jb";
  std::ofstream(escape_name) << best_over_first_trace;
  const std::string safe_name = dir + "/a\\x1b[2Jb";
  std::ofstream(dir + "/bell\a") << textbook_script();
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {{"--better=B", "--worse=F", dir + "/none\x1b"},
       "",
       "cannot read " + dir + "/none\\x1b: No such file or directory"},
      {{"--better=B", "--worse=F", escape_name},
       "",
       safe_name + ": this looks like an allocation trace"},
      {{"--better=F", "--worse=B", "--metric=fail", dir + "/bell\a"},
       "",
       dir + "/bell\\x07: first fit is not strictly better"},
      {{"--replay", "--better=B", "--worse=F"},
       "0 \x1b 1 1\na 0 1\n",
       "-:1: the header's number of ids '\\x1b' is not a number"},
      {{"--better=B", "--worse=F"}, "\r\x7f F\nr 1\n", "-: the header has no count"},
      {{"--better=\x1b[31m", "--worse=F"}, "", "invalid policy '\\x1b[31m'"},
      {{"--better=B", "--worse=F", "--metric=\x1b"}, "", "unknown metric '\\x1b'"},
      {{"--better=B", "--worse=F", "--metric=fail", "--metric=\x9b\x1b"},
       "",
       "--metric given twice: fail and \x9b\\x1b"},
      {{"--better=B", "--worse=F", "--heap-limit=\n"}, "", "invalid heap limit '\\x0a'"},
      {{"--better=B", "--worse=F", "--seed=\t", "--search"}, "", "invalid seed '\\x09'"},
      {{"--better=B", "--worse=F", "--max-tries=\x7f", "--search"},
       "",
       "invalid number of tries '\\x7f'"},
      {{"--better=B", "--worse=F", "--merge=\x1b"}, "", "invalid merge rule '\\x1b'"},
      {{"--better=B", "--worse=F", "--no\x1b"}, "", "unrecognized option or missing argument"},
      {{"--better=B", "--worse=F", "a", "b\x01"}, "", "extra operand 'b\\x01'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const cli_run run = run_shrink(c.args, c.input);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("heapfit-shrink: " + c.message), std::string::npos) << run.err;
    for (const char ch : run.err) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(ch == '\n' || (byte >= 0x20 && byte != 0x7f))
          << "a raw control byte " << static_cast<int>(byte) << " in\n"
          << run.err;
    }
  }
}

// A run with standard error on a pseudo-terminal: what reached the terminal,
// in raw mode so it reads byte for byte, and the exit status. Standard output
// goes to `stdout_path`; the terminal is `columns` wide.
struct terminal_run {
  std::string terminal;
  int status = -1;
  double seconds = 0;
};

terminal_run run_on_terminal(const std::vector<std::string>& args, const std::string& stdout_path,
                             unsigned short columns = 100) {
  terminal_run result;
  int controller = -1;
  int terminal = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&controller, &terminal, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return result;
  }
  termios mode{};
  tcgetattr(terminal, &mode);
  cfmakeraw(&mode);
  tcsetattr(terminal, TCSANOW, &mode);
  std::vector<std::string> argv_strings = {shrink_binary()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(terminal, 2) < 0) {
      _exit(127);
    }
    close(controller);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(terminal);
  // Read until the child has closed its side (EIO), or a minute is up.
  const auto deadline = start + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    pollfd ready{controller, POLLIN, 0};
    if (poll(&ready, 1, 100) < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "killed after a minute";
      break;
    }
    if ((ready.revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = read(controller, buffer, sizeof buffer);
    if (n <= 0) break;
    result.terminal.append(buffer, static_cast<std::size_t>(n));
  }
  close(controller);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The status lines a terminal got, each drawn from the start of the line
// with \r; the text after the last \r is returned in `rest`. Every line but
// blank ones (an erase) starts "heapfit-shrink: " and fits the 100 columns.
std::vector<std::string> status_lines(const std::string& terminal, std::string& rest) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < terminal.size()) {
    EXPECT_EQ(terminal[at], '\r') << "text outside a status line at " << at;
    const std::size_t next = terminal.find('\r', at + 1);
    if (next == std::string::npos) {
      rest = terminal.substr(at + 1);
      return lines;
    }
    lines.push_back(terminal.substr(at + 1, next - at - 1));
    at = next;
  }
  return lines;
}

// Long shrinks show how they go on a terminal, and nothing anywhere else. A
// trace of 10,000 operations takes over a second to shrink on fail, long
// enough for a few status lines.
TEST(ShrinkCli, ProgressIsShownOnATerminalOnly) {
  const std::string trace =
      temp_file("progress.rep", generate_workload(workload_kind::trace, 'F', 10000, 7));
  const std::vector<std::string> args = {"--replay",      "--better=B",       "--worse=F",
                                         "--metric=fail", "--heap-limit=64K", trace};
  const cli_run plain = run_shrink(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  const std::string out = temp_file("progress.out", "");
  const terminal_run run = run_on_terminal(args, out);
  ASSERT_EQ(run.status, 0) << run.terminal;
  EXPECT_EQ(file_text(out), plain.out);
  std::string rest;
  const std::vector<std::string> lines = status_lines(run.terminal, rest);
  EXPECT_EQ(rest, "") << "the status is erased, and nothing follows";
  ASSERT_GE(lines.size(), 2u) << run.terminal;
  const std::regex shape(
      // A line shorter than the one before is padded with blanks over it.
      "heapfit-shrink: 10,000 operations, [0-9,]+ left after [0-9,]+ pass(es)?, [0-9]+:[0-5][0-9] "
      "*");
  std::size_t widest = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
    EXPECT_LT(lines[i].size(), 100u);
    widest = std::max(widest, lines[i].size());
  }
  // The last is the erase: blanks over the widest line.
  EXPECT_EQ(lines.back(), std::string(widest, ' '));
  // At most a few updates a second, however fast the candidates run.
  EXPECT_LE(static_cast<double>(lines.size() - 1), 5 * run.seconds + 2) << run.terminal;
}

// A diagnostic after the status line starts on a blank line: the status is
// erased first. On a narrow terminal the line is cut short of the last
// column, where it would wrap and \r could no longer rewrite it.
TEST(ShrinkCli, TheStatusIsErasedBeforeADiagnostic) {
  const std::vector<std::string> args = {"--search", "--better=F", "--worse=B", "--metric=fail",
                                         "--max-tries=60000"};
  const cli_run plain = run_shrink(args);
  ASSERT_EQ(plain.status, 1);
  const std::string out = temp_file("erased.out", "");
  const terminal_run run = run_on_terminal(args, out, 40);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(file_text(out), "");
  std::string rest;
  const std::vector<std::string> lines = status_lines(run.terminal, rest);
  EXPECT_EQ(rest, plain.err);
  ASSERT_GE(lines.size(), 2u) << run.terminal;
  EXPECT_EQ(lines[0].rfind("heapfit-shrink: searching, ", 0), 0u) << lines[0];
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 39u) << lines[i];
  EXPECT_EQ(lines.back().find_first_not_of(' '), std::string::npos) << run.terminal;
  EXPECT_GE(lines.back().size(), lines[lines.size() - 2].size());
}

}  // namespace

namespace {

// --better and --worse take configurations as --compare does: the shrunk
// script still has the property between the two settings, and the sides
// are named by their configurations.
TEST(ShrinkConfigurations, KeepThePropertyBetweenTwoSettingsOfOnePolicy) {
  const std::string script = "6 F\nr 1\nr 40\nr 3\nf 0 0\nr 17\nr 2\n";
  const cli_run r =
      run_shrink({"--better=F", "--worse=F:align=16", "--metric=heap_peak", "--explain"}, script);
  ASSERT_EQ(r.status, 0) << r.err;
  // One byte asked is 1 byte under first fit, 16 under the alignment.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 1), "2 F\nr 1\n") << r.out;
  EXPECT_NE(r.out.find("  model of first fit: merge recorded, align 1\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  model of F:align=16: merge recorded, align 16\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("* marks the rows where the configurations differ"), std::string::npos)
      << r.out;
}

TEST(ShrinkConfigurations, RefuseTheSameConfigurationTwiceAndABadOne) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--better=F:align=8", "--worse=F:align=8"},
       "heapfit-shrink: --better and --worse must name different configurations\n"},
      {{"--better=F:align=3", "--worse=B"},
       "heapfit-shrink: configuration 'F:align=3' of --better: invalid alignment '3' (expected a "
       "power of two from 1 to 4096: 1, 2, 4, ... 4096)\n"},
      {{"--better=F", "--worse=B:merge=whole:merge=whole"},
       "heapfit-shrink: setting 'merge' given twice in configuration 'B:merge=whole:merge=whole' "
       "of --worse (each setting may be given once in a configuration)\n"},
  };
  for (const auto& c : cases) {
    const cli_run r = run_shrink(c.args, "2 F\nr 1\n");
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
  }
}

}  // namespace
