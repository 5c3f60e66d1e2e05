// heapfit-shrink: prints a 1-minimal script (or, with --replay, allocation
// trace) on which the --better policy's metric is strictly better than the
// --worse policy's.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/size_option.h"
#include "heap/program_break.h"
#include "script/command_reader.h"
#include "script/trace_reader.h"
#include "shrink.h"
#include "views/metrics.h"

namespace {

enum : int {
  opt_better = 256,
  opt_worse,
  opt_metric,
  opt_heap_limit,
  opt_search,
  opt_seed,
  opt_max_tries,
  opt_explain,
  opt_replay,
  opt_merge,
  opt_align,
  opt_help,
};

const option long_options[] = {
    {"better", required_argument, nullptr, opt_better},
    {"worse", required_argument, nullptr, opt_worse},
    {"metric", required_argument, nullptr, opt_metric},
    {"heap-limit", required_argument, nullptr, opt_heap_limit},
    {"search", no_argument, nullptr, opt_search},
    {"seed", required_argument, nullptr, opt_seed},
    {"max-tries", required_argument, nullptr, opt_max_tries},
    {"explain", no_argument, nullptr, opt_explain},
    {"replay", no_argument, nullptr, opt_replay},
    {"merge", required_argument, nullptr, opt_merge},
    {"align", required_argument, nullptr, opt_align},
    {"help", no_argument, nullptr, opt_help},
    {nullptr, 0, nullptr, 0},
};

const char shrink_usage_text[] =
    "Usage: heapfit-shrink --better=POLICY --worse=POLICY [OPTION]... [SCRIPT]\n"
    "  or:  heapfit-shrink --replay --better=POLICY --worse=POLICY [OPTION]... [TRACE]\n"
    "Print a smallest script (with --replay, trace) on which the --better policy's\n"
    "metric is strictly better than the --worse policy's: removing any one\n"
    "command loses that. With no input file, or when it is -, read standard input.\n"
    "\n"
    "      --better=POLICY    F or first, B or best, W or worst\n"
    "      --worse=POLICY     another policy\n"
    "      --metric=NAME      the metric compared (default heap_peak)\n"
    "      --heap-limit=SIZE  how far the heap may grow (default 64M)\n"
    "      --merge=RULE       what a merged block records: recorded (default) or whole\n"
    "      --align=N          round every request up to a multiple of N, a power of\n"
    "                           two from 1 (default) to 4096\n"
    "      --replay           the input is an allocation trace; print a trace\n"
    "      --search           no script: try random ones until one has the property\n"
    "      --seed=N           the first seed of --search (default 1)\n"
    "      --max-tries=N      how many scripts --search tries (default 100000)\n"
    "      --explain          after the script, the model when not the default, both\n"
    "                           policies' metrics and the first command where they\n"
    "                           placed differently\n"
    "      --help             display this help and exit\n"
    "\n"
    "Exit status: 0 a script (or trace) was printed, 1 the input lacks the\n"
    "property or the search found none, 2 bad usage or unreadable input.\n";

std::string metric_list() {
  std::string list;
  for (const metric_direction& m : shrink_metrics()) {
    if (!list.empty()) list += ", ";
    list += m.name;
    list += m.lower_is_better ? " (lower is better)" : " (higher is better)";
  }
  return list;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "heapfit-shrink: %s\nTry 'heapfit-shrink --help' for more information.\n",
               what.c_str());
  return 2;
}

char policy_letter(std::string_view value) {
  if (value == "F" || value == "first") return 'F';
  if (value == "B" || value == "best") return 'B';
  if (value == "W" || value == "worst") return 'W';
  return 0;
}

const char* policy_title(char letter) {
  return letter == 'F' ? "first" : letter == 'B' ? "best" : "worst";
}

bool parse_number(const char* text, std::uint64_t& value) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

const char* kind_name(alloc_event_kind k) {
  switch (k) {
    case alloc_event_kind::grow:
      return "a new block at the break at";
    case alloc_event_kind::reuse:
      return "reused the free block at";
    case alloc_event_kind::split:
      return "split the free block at";
    case alloc_event_kind::stay:
      return "stayed in its block at";
    case alloc_event_kind::fail:
      return "failed";
    default:
      return "?";
  }
}

std::string describe(const std::optional<placement>& p) {
  if (!p) return "no decision";
  if (p->kind == alloc_event_kind::fail) return "failed";
  return std::string(kind_name(p->kind)) + ' ' + std::to_string(p->block);
}

bool default_model(const heap_model& model) {
  return model.merge == merge_rule::recorded && model.align == 1;
}

// The lines after the header of a printed script or trace, one command each.
std::vector<std::string_view> body_lines(std::string_view input) {
  std::vector<std::string_view> lines;
  std::size_t at = input.find('\n');
  while (at != std::string_view::npos && at + 1 < input.size()) {
    const std::size_t end = input.find('\n', at + 1);
    lines.push_back(input.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

// `input` as printed: one command (or operation) a line after the header.
void explain(const std::string& input, bool replay, const shrink_goal& goal) {
  run_request request;
  request.model = goal.model;
  request.replay = replay;
  request.record_placements = true;
  request.policy = goal.better;
  const policy_run better = run_policy(input, request);
  request.policy = goal.worse;
  const policy_run worse = run_policy(input, request);
  const std::vector<std::string_view> lines = body_lines(input);
  if (!default_model(goal.model)) std::printf("\n  model: %s", model_text(goal.model).c_str());
  std::printf("\n  %-30s %12s %12s\n", "metric", policy_title(goal.better),
              policy_title(goal.worse));
  const auto better_fields = metric_fields(better.metrics);
  const auto worse_fields = metric_fields(worse.metrics);
  for (std::size_t i = 0; i < better_fields.size(); ++i) {
    const metric_field& b = better_fields[i];
    const metric_field& w = worse_fields[i];
    if (b.type == metric_field::kind::text) continue;
    const char mark = std::string_view(b.name) == goal.metric->name ? '*' : ' ';
    if (b.type == metric_field::kind::count) {
      std::printf("%c %-30s %12llu %12llu\n", mark, b.name,
                  static_cast<unsigned long long>(b.count),
                  static_cast<unsigned long long>(w.count));
    } else {
      std::printf("%c %-30s %12.4f %12.4f\n", mark, b.name, b.ratio, w.ratio);
    }
  }
  const std::size_t n = std::max(better.placements.size(), worse.placements.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<placement> b;
    std::optional<placement> w;
    if (i < better.placements.size()) b = better.placements[i];
    if (i < worse.placements.size()) w = worse.placements[i];
    if (b && w && *b == *w) continue;
    const std::uint64_t number = b ? b->command : w->command;
    const std::string line =
        number >= 1 && number <= lines.size() ? std::string(lines[number - 1]) : "?";
    std::printf("\nThe policies first chose differently at %s %llu (line %llu: %s):\n",
                replay ? "operation" : "command", static_cast<unsigned long long>(number),
                static_cast<unsigned long long>(number + 1), line.c_str());
    std::printf("  %s fit: %s\n  %s fit: %s\n", policy_title(goal.better), describe(b).c_str(),
                policy_title(goal.worse), describe(w).c_str());
    return;
  }
  std::printf("\nThe policies chose alike throughout.\n");
}

}  // namespace

int main(int argc, char** argv) {
  shrink_goal goal;
  goal.better = 0;
  goal.worse = 0;
  std::string metric = "heap_peak";
  std::size_t heap_limit = std::size_t{64} << 20;
  bool search = false;
  bool replay = false;
  bool want_explain = false;
  std::uint64_t seed = 1;
  std::uint64_t max_tries = 100000;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case opt_better:
      case opt_worse: {
        const char letter = policy_letter(optarg);
        if (letter == 0) {
          return usage_error("invalid policy '" + std::string(optarg) +
                             "' (expected F, B, W, first, best or worst)");
        }
        (c == opt_better ? goal.better : goal.worse) = letter;
        break;
      }
      case opt_metric:
        metric = optarg;
        break;
      case opt_heap_limit: {
        const auto size = parse_size(optarg);
        if (!size) return usage_error("invalid heap limit '" + std::string(optarg) + "'");
        heap_limit = *size;
        break;
      }
      case opt_search:
        search = true;
        break;
      case opt_seed:
        if (!parse_number(optarg, seed)) {
          return usage_error("invalid seed '" + std::string(optarg) + "'");
        }
        break;
      case opt_max_tries:
        if (!parse_number(optarg, max_tries) || max_tries == 0) {
          return usage_error("invalid number of tries '" + std::string(optarg) + "'");
        }
        break;
      case opt_explain:
        want_explain = true;
        break;
      case opt_replay:
        replay = true;
        break;
      case opt_merge:
        if (std::string e = parse_merge_rule(optarg, goal.model.merge); !e.empty()) {
          return usage_error(e);
        }
        break;
      case opt_align:
        if (std::string e = parse_alignment(optarg, goal.model.align); !e.empty()) {
          return usage_error(e);
        }
        break;
      case opt_help:
        std::fputs(shrink_usage_text, stdout);
        return 0;
      default:
        if (optopt != 0 && optopt < 256) {
          return usage_error("invalid option -- '" + std::string(1, static_cast<char>(optopt)) +
                             "'");
        }
        return usage_error("unrecognized option or missing argument '" +
                           std::string(argv[optind - 1]) + "'");
    }
  }
  if (goal.better == 0 || goal.worse == 0) {
    return usage_error("both --better and --worse are needed (F, B, W, first, best or worst)");
  }
  if (goal.better == goal.worse) {
    return usage_error("--better and --worse must name different policies");
  }
  goal.metric = find_metric(metric);
  if (goal.metric == nullptr) {
    return usage_error("unknown metric '" + metric + "'; valid metrics: " + metric_list());
  }
  if (search && replay) return usage_error("--search makes scripts; it takes no --replay");
  if (search && optind < argc) return usage_error("--search takes no script");
  if (optind + 1 < argc)
    return usage_error("extra operand '" + std::string(argv[optind + 1]) + "'");
  if (!break_reserve(heap_limit)) {
    std::fprintf(stderr, "heapfit-shrink: cannot reserve %zu bytes for the heap\n", heap_limit);
    return 2;
  }

  const auto lacks_property = [&goal](const std::string& name) {
    std::fprintf(stderr, "heapfit-shrink: %s: %s fit is not strictly better than %s fit on %s\n",
                 name.c_str(), policy_title(goal.better), policy_title(goal.worse),
                 goal.metric->name);
    return 1;
  };
  command_list commands;
  if (search) {
    std::uint64_t tries = 0;
    for (;;) {
      if (tries == max_tries) {
        std::fprintf(stderr,
                     "heapfit-shrink: no script among %llu tries (seeds %llu to %llu) has %s fit "
                     "better than %s fit on %s\n",
                     static_cast<unsigned long long>(max_tries),
                     static_cast<unsigned long long>(seed),
                     static_cast<unsigned long long>(seed + max_tries - 1),
                     policy_title(goal.better), policy_title(goal.worse), goal.metric->name);
        return 1;
      }
      ++tries;
      commands = random_commands(seed);
      if (better_on(commands, goal)) break;
      ++seed;
    }
    std::fprintf(stderr, "heapfit-shrink: found with seed %llu after %llu tries\n",
                 static_cast<unsigned long long>(seed), static_cast<unsigned long long>(tries));
  } else {
    const bool from_stdin = optind == argc || std::string_view(argv[optind]) == "-";
    const std::string name = from_stdin ? "-" : argv[optind];
    const int fd = from_stdin ? 0 : open(argv[optind], O_RDONLY);
    std::string text;
    if (fd < 0 || !read_all(fd, text)) {
      std::fprintf(stderr, "heapfit-shrink: cannot read %s\n", name.c_str());
      return 2;
    }
    if (!from_stdin) close(fd);
    if (replay) {
      std::string problem;
      const auto trace = parse_trace(text, problem);
      if (!trace) {
        std::fprintf(stderr, "heapfit-shrink: %s:%s\n", name.c_str(), problem.c_str());
        return 2;
      }
      if (!better_on(*trace, goal)) return lacks_property(name);
      const std::string small = render_trace(shrink(*trace, goal));
      std::fputs(small.c_str(), stdout);
      if (want_explain) explain(small, true, goal);
      return std::fflush(stdout) == 0 ? 0 : 2;
    }
    if (looks_like_trace(text)) {
      std::fprintf(stderr,
                   "heapfit-shrink: %s: this looks like an allocation trace; did you mean "
                   "--replay?\n",
                   name.c_str());
      return 2;
    }
    auto parsed = parse_commands(text);
    if (!parsed) {
      std::fprintf(stderr, "heapfit-shrink: %s: the header has no count\n", name.c_str());
      return 2;
    }
    commands = std::move(*parsed);
    if (!better_on(commands, goal)) return lacks_property(name);
  }
  const std::string small = render_script(shrink(commands, goal), goal.better);
  std::fputs(small.c_str(), stdout);
  if (want_explain) explain(small, false, goal);
  return std::fflush(stdout) == 0 ? 0 : 2;
}
