#include "shrink.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <unordered_map>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "script/command_reader.h"
#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/in_process_run.h"
#include "script/script_reader.h"
#include "script/trace_reader.h"

std::optional<command_list> parse_commands(std::string_view script) {
  script_reader in(script);
  command_reader reader(in);
  const script_header header = reader.read_header();
  if (header.count_status != script_reader::number_status::ok) return std::nullopt;
  command_list result;
  for (;;) {
    const command& c = reader.next();
    if (c.kind == command_kind::end) break;
    script_command sc;
    switch (c.kind) {
      case command_kind::text:
        sc.kind = 's';
        sc.text = std::string(c.text);
        break;
      case command_kind::reserve:
        sc.kind = 'r';
        sc.size = c.size;
        break;
      case command_kind::resize:
        sc.kind = 'f';
        sc.index = c.index;
        sc.size = c.size;
        break;
      default:
        continue;
    }
    result.push_back(std::move(sc));
  }
  return result;
}

std::string render_script(const command_list& commands, char letter) {
  std::string body;
  for (const script_command& c : commands) {
    body += c.kind;
    if (c.kind == 's') {
      body += c.text;
    } else if (c.kind == 'r') {
      body += ' ' + std::to_string(c.size);
    } else {
      body += ' ' + std::to_string(c.index) + ' ' + std::to_string(c.size);
    }
    body += '\n';
  }
  // The header's own line end is the first pass.
  const std::int64_t count = count_for_passes(count_command_passes(body) + 1);
  return std::to_string(count) + ' ' + letter + '\n' + body;
}

command_list remove_commands(const command_list& commands,
                             const std::vector<std::size_t>& positions) {
  // For each old entry number: removed, or how many removed entries lie below.
  std::vector<bool> entry_removed;
  std::size_t next = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].kind == 'f') continue;
    while (next < positions.size() && positions[next] < i) ++next;
    entry_removed.push_back(next < positions.size() && positions[next] == i);
  }
  std::vector<std::int64_t> removed_below(entry_removed.size() + 1, 0);
  for (std::size_t e = 0; e < entry_removed.size(); ++e) {
    removed_below[e + 1] = removed_below[e] + (entry_removed[e] ? 1 : 0);
  }
  command_list result;
  result.reserve(commands.size());
  next = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    while (next < positions.size() && positions[next] < i) ++next;
    if (next < positions.size() && positions[next] == i) continue;
    script_command c = commands[i];
    if (c.kind == 'f' && c.index >= 0) {
      const auto e = static_cast<std::size_t>(c.index);
      if (e < entry_removed.size()) {
        if (entry_removed[e]) continue;
        c.index -= static_cast<std::int32_t>(removed_below[e]);
      } else {
        // An entry never handed out: still none after the shift.
        c.index -= static_cast<std::int32_t>(removed_below.back());
      }
    }
    result.push_back(std::move(c));
  }
  return result;
}

std::optional<operation_trace> parse_trace(std::string_view trace, std::string& problem) {
  script_reader in(trace);
  trace_reader reader(in);
  const trace_header header = reader.read_header();
  if (!header.ok) {
    problem = std::to_string(header.line) + ": " + header.problem;
    return std::nullopt;
  }
  operation_trace result;
  result.heap_size = header.heap_size;
  result.weight = header.weight;
  for (;;) {
    const trace_op& op = reader.next();
    if (op.kind == trace_op_kind::end) break;
    trace_operation o;
    o.id = op.id;
    o.size = op.size;
    switch (op.kind) {
      case trace_op_kind::allocate:
        o.kind = 'a';
        break;
      case trace_op_kind::resize:
        o.kind = 'r';
        break;
      case trace_op_kind::release:
        o.kind = 'f';
        o.size = 0;
        break;
      default:
        continue;
    }
    result.operations.push_back(o);
  }
  return result;
}

std::string render_trace(const operation_trace& trace) {
  std::unordered_map<std::int64_t, std::int64_t> number_of;
  std::string body;
  for (const trace_operation& op : trace.operations) {
    std::int64_t id = op.id;
    if (id != -1)
      id = number_of.try_emplace(id, static_cast<std::int64_t>(number_of.size())).first->second;
    body += op.kind;
    body += ' ' + std::to_string(id);
    if (op.kind != 'f') body += ' ' + std::to_string(op.size);
    body += '\n';
  }
  return std::to_string(trace.heap_size) + ' ' + std::to_string(number_of.size()) + ' ' +
         std::to_string(trace.operations.size()) + ' ' + std::to_string(trace.weight) + '\n' + body;
}

operation_trace remove_operations(const operation_trace& trace,
                                  const std::vector<std::size_t>& positions) {
  const std::vector<trace_operation>& ops = trace.operations;
  // Each operation's allocation: the position of the operation that started
  // it, or its own position when it belongs to none or starts one. The id
  // holds something from its `a` (or an `r` that allocates it) to its `f`,
  // as the replay has it; an `a` of an id that holds something is skipped
  // there, so it starts nothing here.
  std::vector<std::size_t> start(ops.size());
  std::unordered_map<std::int64_t, std::size_t> held;  // id -> its allocation's start
  for (std::size_t i = 0; i < ops.size(); ++i) {
    start[i] = i;
    if (ops[i].id == -1) continue;
    const auto it = held.find(ops[i].id);
    if (it == held.end()) {
      if (ops[i].kind != 'f') held.emplace(ops[i].id, i);
    } else if (ops[i].kind != 'a') {
      start[i] = it->second;
      if (ops[i].kind == 'f') held.erase(it);
    }
  }
  std::vector<bool> removed(ops.size(), false);
  for (const std::size_t p : positions) removed[p] = true;
  operation_trace result;
  result.heap_size = trace.heap_size;
  result.weight = trace.weight;
  result.operations.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // start[i] <= i, so its mark is final by now.
    if (removed[i] || removed[start[i]]) continue;
    result.operations.push_back(ops[i]);
  }
  return result;
}

const std::vector<metric_direction>& shrink_metrics() {
  static const std::vector<metric_direction> metrics = {
      {"heap_peak", true},
      {"heap_final", true},
      {"fail", true},
      {"grow_despite_free", true},
      {"free_blocks_examined", true},
      {"external_fragmentation_final", true},
      {"utilization", false},
  };
  return metrics;
}

const metric_direction* find_metric(std::string_view name) {
  for (const metric_direction& m : shrink_metrics()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

policy_run run_policy(const std::string& input, const run_request& request) {
  policy_run run;
  std::string errors;
  std::string records;
  metrics_observer metrics;
  {
    std::optional<output_buffer> records_out;
    std::optional<decision_recorder> recorder;
    if (request.record_decisions) recorder.emplace(records_out.emplace(&records));
    run_settings settings;
    settings.policy = request.policy;
    settings.replay = request.replay;
    settings.model = request.model;
    run_in_process(input, errors, settings, {&metrics, recorder ? &*recorder : nullptr});
  }
  run.decisions.resize(records.size() / sizeof(decision));
  if (!run.decisions.empty()) {
    std::memcpy(run.decisions.data(), records.data(), run.decisions.size() * sizeof(decision));
  }
  run.metrics = metrics.finish();
  return run;
}

namespace {

bool better_on_input(const std::string& input, bool replay, const shrink_goal& goal) {
  run_request request;
  request.replay = replay;
  double better = 0;
  double worse = 0;
  request.policy = goal.better;
  request.model = goal.model_of(true);
  metric_value(run_policy(input, request).metrics, goal.metric->name, better);
  request.policy = goal.worse;
  request.model = goal.model_of(false);
  metric_value(run_policy(input, request).metrics, goal.metric->name, worse);
  return goal.metric->lower_is_better ? better < worse : better > worse;
}

}  // namespace

bool better_on(const command_list& commands, const shrink_goal& goal) {
  return better_on_input(render_script(commands, goal.better), false, goal);
}

bool better_on(const operation_trace& trace, const shrink_goal& goal) {
  return better_on_input(render_trace(trace), true, goal);
}

namespace {

command_list without(const command_list& commands, const std::vector<std::size_t>& positions) {
  return remove_commands(commands, positions);
}
operation_trace without(const operation_trace& trace, const std::vector<std::size_t>& positions) {
  return remove_operations(trace, positions);
}

// The goal, and where each candidate's outcome is told.
struct shrink_search {
  const shrink_goal& goal;
  shrink_observer* observer;
  std::uint64_t passes = 0;

  // Whether `candidate` keeps the property; `current` is the input it was cut
  // from, still the smallest when it does not.
  template <class Input>
  bool keeps(const Input& candidate, const Input& current) {
    const bool kept = better_on(candidate, goal);
    if (observer != nullptr) observer->on_candidate((kept ? candidate : current).size(), passes);
    return kept;
  }
};

// Removes chunks of commands, halving the chunk size each time no chunk of
// the current size can go, down to single commands.
template <class Input>
Input remove_chunks(Input current, shrink_search& search) {
  std::size_t chunk = std::max<std::size_t>(current.size() / 2, 1);
  for (;;) {
    bool removed_any = false;
    // From the end, so a chunk that failed to go is not tried again after an
    // earlier removal shifted it.
    std::size_t end = current.size();
    while (end > 0) {
      const std::size_t begin = end > chunk ? end - chunk : 0;
      std::vector<std::size_t> positions;
      for (std::size_t i = begin; i < end; ++i) positions.push_back(i);
      Input candidate = without(current, positions);
      if (search.keeps(candidate, current)) {
        current = std::move(candidate);
        removed_any = true;
        end = std::min(begin, current.size());
      } else {
        end = begin;
      }
    }
    ++search.passes;
    if (chunk == 1) {
      if (!removed_any) return current;
    } else {
      chunk = std::max<std::size_t>(chunk / 2, 1);
    }
  }
}

// Lowers `value` toward `least` while `keeps` says the property holds at the
// lower value: halving, then by the largest step that still keeps it, then
// by smaller ones. Decrementing one at a time would take as many runs as the
// value. Ends with value - 1 failing, unless value is `least`.
template <class Keeps>
void lower_value(std::uint64_t value, std::uint64_t least, Keeps keeps) {
  while (value > least && value / 2 >= least && keeps(value / 2)) value /= 2;
  for (std::uint64_t step = value / 2; step >= 1; step /= 2) {
    while (value - least >= step && keeps(value - step)) value -= step;
  }
}

// Makes each size and text as small as the property allows.
bool shrink_values(command_list& current, shrink_search& search) {
  bool changed = false;
  const auto attempt = [&](std::size_t i, auto&& change) {
    command_list candidate = current;
    change(candidate[i]);
    if (!search.keeps(candidate, current)) return false;
    current = std::move(candidate);
    changed = true;
    return true;
  };
  for (std::size_t i = 0; i < current.size(); ++i) {
    script_command& c = current[i];
    if (c.kind == 's') {
      while (current[i].text.size() > 1 &&
             attempt(i, [](script_command& x) { x.text.resize(x.text.size() / 2); })) {
      }
      while (current[i].text.size() > 1 &&
             attempt(i, [](script_command& x) { x.text.pop_back(); })) {
      }
      continue;
    }
    // A script's sizes stay positive (a reserve of 0 is a null entry), and
    // one already below 1 is left as it is: it only ever comes down.
    if (current[i].size <= 1) continue;
    lower_value(static_cast<std::uint64_t>(current[i].size), 1, [&](std::uint64_t size) {
      return attempt(i, [size](script_command& x) { x.size = static_cast<std::int32_t>(size); });
    });
  }
  ++search.passes;
  return changed;
}

// Makes each size as small as the property allows; a trace's may be 0.
bool shrink_values(operation_trace& current, shrink_search& search) {
  bool changed = false;
  for (std::size_t i = 0; i < current.operations.size(); ++i) {
    if (current.operations[i].kind == 'f') continue;
    lower_value(current.operations[i].size, 0, [&](std::uint64_t size) {
      operation_trace candidate = current;
      candidate.operations[i].size = size;
      if (!search.keeps(candidate, current)) return false;
      current = std::move(candidate);
      changed = true;
      return true;
    });
  }
  ++search.passes;
  return changed;
}

template <class Input>
Input shrink_input(const Input& input, const shrink_goal& goal, shrink_observer* observer) {
  shrink_search search{goal, observer};
  Input current = remove_chunks(input, search);
  // A smaller value can make another command unneeded, and the other way round.
  while (shrink_values(current, search)) current = remove_chunks(std::move(current), search);
  return current;
}

}  // namespace

command_list shrink(const command_list& commands, const shrink_goal& goal,
                    shrink_observer* observer) {
  return shrink_input(commands, goal, observer);
}

operation_trace shrink(const operation_trace& trace, const shrink_goal& goal,
                       shrink_observer* observer) {
  return shrink_input(trace, goal, observer);
}

command_list random_commands(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto below = [&](std::uint64_t n) { return static_cast<std::int32_t>(rng() % n); };
  const int length = 2 + below(19);
  command_list result;
  std::int32_t entries = 0;
  for (int i = 0; i < length; ++i) {
    script_command c;
    const int pick = below(10);
    if (entries > 0 && pick < 5) {
      c.kind = 'f';
      c.index = below(static_cast<std::uint64_t>(entries));
      c.size = 1 + below(1000);
    } else if (pick < 8) {
      c.kind = 'r';
      c.size = 1 + below(1000);
      ++entries;
    } else {
      c.kind = 's';
      const int letters = 1 + below(12);
      // Sized once and filled: an assignment of a literal here trips a false
      // -Wrestrict in g++ 12 at -O3.
      c.text.assign(static_cast<std::size_t>(letters) + 1, ' ');
      for (int k = 1; k <= letters; ++k)
        c.text[static_cast<std::size_t>(k)] = static_cast<char>('a' + below(26));
      ++entries;
    }
    result.push_back(std::move(c));
  }
  return result;
}
