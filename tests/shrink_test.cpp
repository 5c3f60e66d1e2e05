#include "shrink.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/driver.h"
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
  {
    const observing listening(&observer);
    output_buffer errors_out(&errors);
    diagnostics diag("-", errors_out);
    script_reader in(input);
    run_settings settings;
    settings.policy = policy;
    settings.replay = replay;
    settings.model = model;
    run_commands(in, diag, settings);
  }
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
  EXPECT_NE(run.out.find("* heap_peak"), std::string::npos) << run.out;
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

// Each property holds only under its model: first fit keeps a lower peak
// than worst fit once requests round up to 16 bytes, worst fit than first
// fit once a merged block records its whole space.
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
  };
  for (const auto& c : cases) {
    const cli_run run = run_shrink(c.args, c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "heapfit-shrink: " + c.name +
                           ": this looks like an allocation trace; did you mean --replay?\n");
  }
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
};

// The model options' errors are heapfit's own, word for word.
TEST(ShrinkCli, ModelOptionErrorsAreHeapfits) {
  for (const char* bad : {"--merge=all", "--merge=", "--align=0", "--align=3", "--align=8192",
                          "--align=16K", "--align=-4"}) {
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

}  // namespace
