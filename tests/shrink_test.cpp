#include "shrink.h"

#include <gtest/gtest.h>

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

double metric_of(const std::string& script, char policy, const std::string& metric) {
  metrics_observer observer;
  add_alloc_observer(&observer);
  std::string errors;
  {
    output_buffer errors_out(&errors);
    diagnostics diag("-", errors_out);
    script_reader in(script);
    run_settings settings;
    settings.policy = policy;
    run_commands(in, diag, settings);
  }
  remove_alloc_observer(&observer);
  double value = 0;
  EXPECT_TRUE(metric_value(observer.finish(), metric, value)) << metric;
  return value;
}

bool holds(const std::string& script, char better, char worse, const std::string& metric) {
  const double b = metric_of(script, better, metric);
  const double w = metric_of(script, worse, metric);
  return metric == "utilization" ? b > w : b < w;
}

// The property holds on `script`, and is lost when any one command goes.
void expect_one_minimal(const std::string& script, char better, char worse,
                        const std::string& metric) {
  ASSERT_TRUE(holds(script, better, worse, metric)) << script;
  const std::vector<line_command> commands = read_lines(script);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_FALSE(holds(write_lines(without(commands, i)), better, worse, metric))
        << "command " << i + 1 << " can go from\n"
        << script;
  }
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
};

TEST(ShrinkCli, UsageErrorsExitTwo) {
  for (const usage_case& c : usage_cases) {
    const cli_run run = run_shrink(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
