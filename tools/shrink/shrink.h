// Finds a small script, or allocation trace, on which one placement policy
// does strictly better than another on a metric: the input is cut down
// command by command while the difference holds, then its numbers and texts
// are made small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heap/alloc.h"
#include "views/decision_record.h"
#include "views/metrics.h"

struct script_command {
  char kind = 'r';         // 's' text, 'r' reserve, 'f' resize
  std::int32_t index = 0;  // the entry a resize names
  std::int32_t size = 0;   // a reserve's or resize's size
  std::string text;        // a text's bytes, the space after `s` included
};
using command_list = std::vector<script_command>;

// The commands of a script, read with the script's own grammar; passes that
// start no command, and commands whose numbers do not parse, are dropped.
// Empty when the header's count does not parse.
std::optional<command_list> parse_commands(std::string_view script);
// The script, one command a line, with a header whose count reads all of it.
std::string render_script(const command_list& commands, char letter);

// The script without the commands at `positions` (ascending): a removed text
// or reserve takes its entry's resizes along, and later entry numbers shift
// down over the removed entries.
command_list remove_commands(const command_list& commands,
                             const std::vector<std::size_t>& positions);

// An allocation trace's operations, read with the trace grammar.
struct trace_operation {
  char kind = 'a';         // 'a' allocate, 'r' resize, 'f' free
  std::int64_t id = 0;     // -1 only in a free of a null pointer
  std::uint64_t size = 0;  // an allocation's or resize's size
};
struct operation_trace {
  // The header's first and last numbers, kept as the input had them.
  std::int64_t heap_size = 0;
  std::int64_t weight = 0;
  std::vector<trace_operation> operations;
  std::size_t size() const { return operations.size(); }
};

// The operations of a trace; those that cannot be read are dropped. Empty,
// with the header's line and problem in `problem`, when the header does not
// read.
std::optional<operation_trace> parse_trace(std::string_view trace, std::string& problem);
// The trace, one operation a line, its ids numbered 0, 1, ... in the order
// they first appear (a free of -1 stays -1), under a header that counts its
// ids and operations.
std::string render_trace(const operation_trace& trace);

// The trace without the operations at `positions` (ascending). An operation
// that starts an id's allocation (an `a`, or an `r` of an id that holds
// nothing) takes the rest of that allocation along: the id's later resizes
// and its free.
operation_trace remove_operations(const operation_trace& trace,
                                  const std::vector<std::size_t>& positions);

struct metric_direction {
  const char* name;
  bool lower_is_better;
};
const std::vector<metric_direction>& shrink_metrics();
const metric_direction* find_metric(std::string_view name);

struct shrink_goal {
  char better = 'F';
  char worse = 'B';
  const metric_direction* metric = nullptr;
  heap_model model;  // every run of both sides is under it, unless the side has its own
  // A side's own model, when it is a configuration such as B:merge=whole.
  std::optional<heap_model> better_model;
  std::optional<heap_model> worse_model;
  // How a configuration's side is named ("B:merge=whole"); empty for a
  // side that is a policy alone.
  std::string better_label;
  std::string worse_label;

  const heap_model& model_of(bool better_side) const {
    const std::optional<heap_model>& own = better_side ? better_model : worse_model;
    return own ? *own : model;
  }
};

struct policy_run {
  heap_metrics metrics;
  std::vector<decision> decisions;  // with record_decisions, in the order made
};

// Runs `input`, a script or with `replay` a trace, in process under `policy`
// and `model`. The heap must have been reserved (break_reserve) before the
// first run.
struct run_request {
  char policy = 'F';
  heap_model model;
  bool replay = false;
  bool record_decisions = false;
};
policy_run run_policy(const std::string& input, const run_request& request);

bool better_on(const command_list& commands, const shrink_goal& goal);
bool better_on(const operation_trace& trace, const shrink_goal& goal);

// Told how a shrink goes after each candidate run, so a caller can show
// progress. The runs dominate the time, so the calls are frequent and should
// be cheap.
class shrink_observer {
 public:
  virtual ~shrink_observer() = default;
  // `left`: the commands (or operations) of the smallest input with the
  // property so far; `passes`: the sweeps over it finished, each removing
  // chunks of one size or making values small.
  virtual void on_candidate(std::size_t left, std::uint64_t passes) = 0;
};

// A 1-minimal script with the property, from one that has it: no command can
// go, no size can be one less, no text one byte shorter.
command_list shrink(const command_list& commands, const shrink_goal& goal,
                    shrink_observer* observer = nullptr);
// A 1-minimal trace with the property, from one that has it: no operation
// can go (with what it takes along), no size can be one less.
operation_trace shrink(const operation_trace& trace, const shrink_goal& goal,
                       shrink_observer* observer = nullptr);

// A small random script of texts, reserves and resizes, sizes 1 to 1000.
command_list random_commands(std::uint64_t seed);
