// Finds a small script on which one placement policy does strictly better
// than another on a metric: the script is cut down command by command while
// the difference holds, then its numbers and texts are made small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

// One placement decision of a run.
struct placement {
  std::uint64_t command;
  alloc_event_kind kind;
  std::size_t block;  // offset from the heap's start
  bool operator==(const placement&) const = default;
};

struct policy_run {
  heap_metrics metrics;
  std::vector<placement> placements;
};

// Runs `script` in process under `policy`. The heap must have been reserved
// (break_reserve) before the first run.
policy_run run_policy(const std::string& script, char policy, bool record_placements = false);

bool better_on(const command_list& commands, const shrink_goal& goal);

// A 1-minimal script with the property, from one that has it.
command_list shrink(const command_list& commands, const shrink_goal& goal);

// A small random script of texts, reserves and resizes, sizes 1 to 1000.
command_list random_commands(std::uint64_t seed);
