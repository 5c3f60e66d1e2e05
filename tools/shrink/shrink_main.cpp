// heapfit-shrink: prints a 1-minimal script (or, with --replay, allocation
// trace) on which the --better policy's metric is strictly better than the
// --worse policy's.
#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/size_option.h"
#include "heap/program_break.h"
#include "report/output_buffer.h"
#include "report/write_all.h"
#include "script/command_reader.h"
#include "script/diagnostics.h"
#include "script/trace_reader.h"
#include "shrink.h"
#include "views/metrics.h"

namespace {

enum : int {
  opt_better = first_own_option,
  opt_worse,
  opt_metric,
  opt_search,
  opt_seed,
  opt_max_tries,
  opt_explain,
};

const option long_options[] = {
    {"better", required_argument, nullptr, opt_better},
    {"worse", required_argument, nullptr, opt_worse},
    {"metric", required_argument, nullptr, opt_metric},
    shared_option(opt_heap_limit),
    {"search", no_argument, nullptr, opt_search},
    {"seed", required_argument, nullptr, opt_seed},
    {"max-tries", required_argument, nullptr, opt_max_tries},
    {"explain", no_argument, nullptr, opt_explain},
    shared_option(opt_replay),
    shared_option(opt_script),
    shared_option(opt_merge),
    shared_option(opt_align),
    shared_option(opt_resize),
    shared_option(opt_mmap_threshold),
    shared_option(opt_model),
    shared_option(opt_order),
    shared_option(opt_coalesce),
    shared_option(opt_help),
    {nullptr, 0, nullptr, 0},
};

const char shrink_usage_text[] =
    "Usage: heapfit-shrink --better=POLICY --worse=POLICY [OPTION]... [SCRIPT]\n"
    "  or:  heapfit-shrink --replay --better=POLICY --worse=POLICY [OPTION]... [TRACE]\n"
    "Print a smallest script (with --replay, trace) on which the --better policy's\n"
    "metric is strictly better than the --worse policy's: removing any one\n"
    "command loses that. With no input file, or when it is -, read standard input.\n"
    "\n"
    "      --better=POLICY    F or first, B or best, W or worst, N or next; or a\n"
    "                           configuration, a letter with settings of its own,\n"
    "                           as --compare takes it, such as F:merge=whole\n"
    "      --worse=POLICY     another policy or configuration\n"
    "      --metric=NAME      the metric compared (default heap_peak)\n"
    "      --heap-limit=SIZE  how far the heap may grow (default 64M)\n"
    "      --merge=RULE       what a merged block records: recorded (default) or whole\n"
    "      --align=N          round every request up to a multiple of N, a power of\n"
    "                           two from 1 (default) to 4096\n"
    "      --resize=RULE      how a resize treats its block: move (default) or\n"
    "                           in-place\n"
    "      --mmap-threshold=SIZE  serve each request of at least SIZE bytes (after\n"
    "                           --align) by a mapping of its own (default: none)\n"
    "      --model=NAME       libc: the model settings that resemble the C library's\n"
    "                           allocator (--merge=whole --align=16\n"
    "                           --resize=in-place and a 128K mapping threshold);\n"
    "                           a setting given beside it overrides that part\n"
    "      --order=ORDER      the free list's order: address (default), lifo, fifo\n"
    "                           or size\n"
    "      --coalesce=RULE    when free neighbours merge: immediate (default),\n"
    "                           deferred or never\n"
    "      --replay           the input is an allocation trace; print a trace\n"
    "      --script           the input is a script, even one whose start looks like\n"
    "                           an allocation trace\n"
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

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// "1 try", "1,000 tries" (or "1000 tries" ungrouped).
std::string counted(std::uint64_t n, const char* one, const char* many, bool group = true) {
  return (group ? grouped(n) : std::to_string(n)) + ' ' + (n == 1 ? one : many);
}

// While a shrink or search runs, a status line on standard error when that
// is a terminal: rewritten in place with \r at most a few times a second,
// and erased before anything else is written to standard error or standard
// output, so the terminal ends as if it had never been there. Not a
// terminal: nothing is written at all.
class status_line final : public shrink_observer {
 public:
  status_line() : shown_(isatty(2) == 1), start_(clock::now()), next_(start_ + interval) {
    winsize size{};
    if (shown_ && ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) width_ = size.ws_col - 1u;
  }

  // What the shrink's line counts: the input's commands, or with `replay`
  // its operations.
  void begin_shrink(std::size_t total, bool replay) {
    total_ = total;
    replay_ = replay;
  }
  void on_candidate(std::size_t left, std::uint64_t passes) override {
    if (!due()) return;
    draw((replay_ ? counted(total_, "operation", "operations")
                  : counted(total_, "command", "commands")) +
         ", " + grouped(left) + " left after " + counted(passes, "pass", "passes"));
  }
  void on_try(std::uint64_t tries, std::uint64_t most) {
    if (!due()) return;
    draw("searching, " + grouped(tries) + " of " + counted(most, "try", "tries"));
  }

  // Takes the line off the terminal, if it is there.
  void erase() {
    if (drawn_ == 0) return;
    const std::string blank = '\r' + std::string(drawn_, ' ') + '\r';
    (void)write_all(2, blank.data(), blank.size());
    drawn_ = 0;
  }

 private:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds interval{250};

  bool due() {
    if (!shown_) return false;
    const clock::time_point now = clock::now();
    if (now < next_) return false;
    next_ = now + interval;
    return true;
  }

  // m:ss, or h:mm:ss from an hour on.
  std::string elapsed() const {
    const auto seconds = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start_).count());
    char text[48];
    if (seconds < 3600) {
      std::snprintf(text, sizeof text, "%llu:%02llu", seconds / 60, seconds % 60);
    } else {
      std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60,
                    seconds % 60);
    }
    return text;
  }

  // Kept within the terminal's width: a line that wraps cannot be rewritten
  // with \r.
  void draw(const std::string& status) {
    std::string text = "heapfit-shrink: " + status + ", " + elapsed();
    if (text.size() > width_) text.resize(width_);
    std::string line = '\r' + text;
    if (text.size() < drawn_) line.append(drawn_ - text.size(), ' ');
    (void)write_all(2, line.data(), line.size());
    drawn_ = std::max(drawn_, text.size());
  }

  bool shown_;
  clock::time_point start_;
  clock::time_point next_;
  std::size_t width_ = 79;
  std::size_t drawn_ = 0;  // the columns the line takes, 0 when none is shown
  std::size_t total_ = 0;
  bool replay_ = false;
};

status_line status;

// Diagnostics are best effort: when standard error cannot take them, there is
// nowhere left to report that.
void say(const std::string& text) {
  status.erase();
  (void)write_all(2, text.data(), text.size());
}

// Echoed input (names, values, tokens) goes through terminal_safe, so no
// control byte of it reaches the terminal raw.
int usage_error(const std::string& what) {
  say("heapfit-shrink: " + terminal_safe(what) +
      "\nTry 'heapfit-shrink --help' for more information.\n");
  return 2;
}

// Writes the result on standard output; a failed write fails the run.
int print_result(std::string_view text) {
  status.erase();
  output_buffer out(1);
  out.write(text);
  if (out.flush()) return 0;
  say(std::string("heapfit-shrink: write error: ") + std::strerror(out.error()) + "\n");
  return 2;
}

[[gnu::format(printf, 2, 3)]] void append_format(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out.append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

const char* policy_title(char letter) {
  return letter == 'F' ? "first" : letter == 'B' ? "best" : letter == 'N' ? "next" : "worst";
}

// A side as a table heads it: "first", or its configuration.
std::string side_heading(const shrink_goal& goal, bool better) {
  const std::string& label = better ? goal.better_label : goal.worse_label;
  return label.empty() ? policy_title(better ? goal.better : goal.worse) : label;
}

// A side as a sentence names it: "first fit", or its configuration.
std::string side_name(const shrink_goal& goal, bool better) {
  const std::string& label = better ? goal.better_label : goal.worse_label;
  return label.empty() ? side_heading(goal, better) + " fit" : label;
}

bool configured(const shrink_goal& goal) {
  return !goal.better_label.empty() || !goal.worse_label.empty();
}

// Decimal digits only: no sign, no space, nothing after them, and a value
// that fits.
bool parse_number(const char* text, std::uint64_t& value) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

const char* option_name(int code) {
  for (const option& o : long_options) {
    if (o.val == code) return o.name;
  }
  return "?";
}

// Each option with a value as first given, and as read. Given again, it
// must read the same (--better=B --better=best is harmless), or the run is
// refused rather than keep one of the two silently.
struct given_value {
  std::string text;
  std::string value;
};

// Empty, or the usage error when `option` was given before with a value
// that reads otherwise.
std::string note_value(std::map<int, given_value>& given, int option, std::string_view text,
                       std::string value) {
  const auto [it, first] = given.try_emplace(option, given_value{std::string(text), value});
  if (first || it->second.value == value) return "";
  return std::string("--") + option_name(option) + " given twice: " + it->second.text + " and " +
         std::string(text);
}

bool read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string describe(const decision& d) {
  switch (d.kind) {
    case decision_kind::grow:
      return "a new block at the break at " + std::to_string(d.block);
    case decision_kind::reuse:
      return "reused the free block at " + std::to_string(d.block);
    case decision_kind::split:
      return "split the free block at " + std::to_string(d.block);
    case decision_kind::stay:
      if (d.block == no_value) return "stayed in its mapping";
      return "stayed in its block at " + std::to_string(d.block);
    case decision_kind::map:
      return "served by a mapping of its own";
    case decision_kind::fail:
      return "failed";
    case decision_kind::none:
      break;
  }
  return "no decision";
}

bool default_model(const heap_model& model) {
  return model.merge == merge_rule::recorded && model.align == 1 &&
         model.resize == resize_rule::move && model.mmap_threshold == 0 && model.name == nullptr &&
         model.order == list_order::address && model.coalesce == coalesce_rule::immediate;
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

// What --explain adds after `input`, as printed: one command (or operation)
// a line after the header.
std::string explain(const std::string& input, bool replay, const shrink_goal& goal) {
  run_request request;
  request.replay = replay;
  request.record_decisions = true;
  request.policy = goal.better;
  request.model = goal.model_of(true);
  const policy_run better = run_policy(input, request);
  request.policy = goal.worse;
  request.model = goal.model_of(false);
  const policy_run worse = run_policy(input, request);
  const std::vector<std::string_view> lines = body_lines(input);
  std::string out;
  if (goal.model_of(true) == goal.model_of(false)) {
    if (!default_model(goal.model_of(true))) out += "\n  model: " + model_text(goal.model_of(true));
  } else {
    for (const bool side : {true, false}) {
      out += "\n  model of " + side_name(goal, side) + ": " + model_text(goal.model_of(side));
    }
  }
  append_format(out, "\n  %-30s %12s %12s\n", "metric", side_heading(goal, true).c_str(),
                side_heading(goal, false).c_str());
  const auto better_fields = metric_fields(better.metrics);
  const auto worse_fields = metric_fields(worse.metrics);
  for (std::size_t i = 0; i < better_fields.size(); ++i) {
    const metric_field& b = better_fields[i];
    const metric_field& w = worse_fields[i];
    if (b.type == metric_field::kind::text) continue;
    // '*' marks a row that differs, as in heapfit --compare; '>' the metric
    // the shrinking kept.
    const bool differs =
        b.type == metric_field::kind::count ? b.count != w.count : b.ratio != w.ratio;
    const char mark = differs ? '*' : ' ';
    const char chosen = std::string_view(b.name) == goal.metric->name ? '>' : ' ';
    if (b.type == metric_field::kind::count) {
      append_format(out, "%c%c%-30s %12llu %12llu\n", mark, chosen, b.name,
                    static_cast<unsigned long long>(b.count),
                    static_cast<unsigned long long>(w.count));
    } else {
      append_format(out, "%c%c%-30s %12.4f %12.4f\n", mark, chosen, b.name, b.ratio, w.ratio);
    }
  }
  const std::string sides = configured(goal) ? "configurations" : "policies";
  out += "* marks the rows where the " + sides + " differ, > the metric kept.\n";
  decisions_in_memory better_decisions(better.decisions);
  decisions_in_memory worse_decisions(worse.decisions);
  decision_source* const runs[] = {&better_decisions, &worse_decisions};
  first_difference d;
  if (!find_first_difference(runs, d) || !d.found) {
    out += "\nThe " + sides + " chose alike throughout.\n";
    return out;
  }
  const std::string line =
      d.command >= 1 && d.command <= lines.size() ? std::string(lines[d.command - 1]) : "?";
  out += "\nThe " + sides + " first chose differently at " + (replay ? "operation " : "command ") +
         std::to_string(d.command) + " (line " + std::to_string(d.command + 1) + ": " + line +
         "):\n";
  out += "  " + side_name(goal, true) + ": " + describe(d.choices[0]) + "\n  " +
         side_name(goal, false) + ": " + describe(d.choices[1]) + "\n";
  return out;
}

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// What the command line asks for.
struct shrink_request {
  shrink_goal goal;
  std::string metric = "heap_peak";
  std::size_t heap_limit = std::size_t{64} << 20;
  bool search = false;
  bool replay = false;
  bool script_forced = false;  // --script: a script, even one that looks like a trace
  bool explain = false;
  std::uint64_t seed = 1;
  std::uint64_t max_tries = 100000;
  const char* input = nullptr;  // the operand, or null for standard input
  model_options model;          // read into goal.model once all are read
  given_settings settings;      // the model settings as given, for the configurations
  // --better and --worse when given as configurations (with a ':'), read
  // once the settings beside them are; empty when given as a policy.
  std::string better_config;
  std::string worse_config;
};

// Reads option `c` into `r`: the usage error, or "" when it reads. `value`
// becomes the option's value as read, for a repeat to match.
std::string read_option(int c, char** argv, shrink_request& r, std::string& value) {
  std::string e;
  switch (c) {
    case opt_better:
    case opt_worse: {
      char& letter = c == opt_better ? r.goal.better : r.goal.worse;
      std::string& config = c == opt_better ? r.better_config : r.worse_config;
      config.clear();
      if (std::string_view(optarg).find(':') != std::string_view::npos) {
        // Read once every setting beside it is; a letter until then.
        config = value = optarg;
        letter = '?';
        return e;
      }
      e = parse_policy(optarg, letter);
      value = std::string(1, letter);
      return e;
    }
    case opt_metric:
      r.metric = value = optarg;
      return e;
    case opt_heap_limit:
      if (e = parse_heap_limit(optarg, r.heap_limit); !e.empty()) {
        return e + " (expected bytes, or a number with K, M or G, such as 64M)";
      }
      value = std::to_string(r.heap_limit);
      return e;
    case opt_seed:
      if (!parse_number(optarg, r.seed)) {
        return "invalid seed '" + std::string(optarg) + "' (expected a number from 0 to " +
               std::to_string(largest) + ")";
      }
      value = std::to_string(r.seed);
      return e;
    case opt_max_tries:
      if (!parse_number(optarg, r.max_tries) || r.max_tries == 0) {
        return "invalid number of tries '" + std::string(optarg) +
               "' (expected a number from 1 to " + std::to_string(largest) + ")";
      }
      value = std::to_string(r.max_tries);
      return e;
    case opt_merge:
    case opt_align:
    case opt_resize:
    case opt_mmap_threshold:
    case opt_order:
    case opt_coalesce:
    case opt_model: {
      e = r.model.read(c, optarg);
      if (e.empty()) r.settings.emplace_back(c, optarg);
      const heap_model m = r.model.model();
      value = c == opt_merge            ? std::to_string(static_cast<int>(m.merge))
              : c == opt_align          ? std::to_string(m.align)
              : c == opt_resize         ? std::to_string(static_cast<int>(m.resize))
              : c == opt_mmap_threshold ? std::to_string(m.mmap_threshold)
              : c == opt_order          ? std::to_string(static_cast<int>(m.order))
              : c == opt_coalesce       ? std::to_string(static_cast<int>(m.coalesce))
                                        : "";
      return e;
    }
    case opt_search:
      r.search = true;
      return e;
    case opt_explain:
      r.explain = true;
      return e;
    case opt_replay:
      r.replay = true;
      return e;
    case opt_script:
      r.script_forced = true;
      return e;
    default:
      if (optopt != 0 && optopt < opt_heap_limit) {
        return "invalid option -- '" + std::string(1, static_cast<char>(optopt)) + "'";
      }
      return "unrecognized option or missing argument '" + std::string(argv[optind - 1]) + "'";
  }
}

// The usage error of what the options ask for together, or "".
std::string unsound_request(const shrink_request& r, int operands) {
  if (r.goal.better == 0 || r.goal.worse == 0) {
    return "both --better and --worse are needed (F, B, W, first, best or worst)";
  }
  if (r.goal.better == r.goal.worse && r.goal.model_of(true) == r.goal.model_of(false)) {
    return configured(r.goal) ? "--better and --worse must name different configurations"
                              : "--better and --worse must name different policies";
  }
  if (r.goal.metric == nullptr) {
    return "unknown metric '" + r.metric + "'; valid metrics: " + metric_list();
  }
  if (r.search && r.replay) return "--search makes scripts; it takes no --replay";
  if (r.script_forced && r.replay) {
    return "--script reads the input as a script; it cannot be given with --replay";
  }
  if (r.search && operands > 0) return "--search takes no script";
  return {};
}

// Reads the command line into `r`; the exit status when that is all there is
// to do (--help, or a usage error).
std::optional<int> parse_command_line(int argc, char** argv, shrink_request& r) {
  r.goal.better = 0;
  r.goal.worse = 0;
  std::map<int, given_value> given;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "", long_options, nullptr);
    if (c == -1) break;
    if (c == opt_help) return print_and_exit("heapfit-shrink", shrink_usage_text);
    std::string value;
    if (std::string e = read_option(c, argv, r, value); !e.empty()) return usage_error(e);
    if (!value.empty()) {
      if (std::string e = note_value(given, c, optarg, value); !e.empty()) return usage_error(e);
    }
  }
  r.goal.model = r.model.model();
  for (const bool better : {true, false}) {
    const std::string& text = better ? r.better_config : r.worse_config;
    if (text.empty()) continue;
    compared_config config;
    if (std::string e =
            parse_configuration(text, r.settings, better ? "--better" : "--worse", config);
        !e.empty()) {
      return usage_error(e);
    }
    (better ? r.goal.better : r.goal.worse) = config.policy;
    // A configuration whose settings change nothing is its policy alone.
    if (config.label.size() == 1) continue;
    (better ? r.goal.better_model : r.goal.worse_model) = config.model;
    (better ? r.goal.better_label : r.goal.worse_label) = config.label;
  }
  // A side given as a configuration was checked with its own order.
  for (const bool better : {true, false}) {
    if ((better ? r.goal.better : r.goal.worse) != 'N') continue;
    if (!(better ? r.goal.better_label : r.goal.worse_label).empty()) continue;
    if (r.goal.model.order == list_order::address) continue;
    return usage_error(std::string("next fit searches the free list in address order; it cannot "
                                   "be given with --order=") +
                       list_order_name(r.goal.model.order));
  }
  r.goal.metric = find_metric(r.metric);
  if (std::string e = unsound_request(r, argc - optind); !e.empty()) return usage_error(e);
  if (optind + 1 < argc)
    return usage_error("extra operand '" + std::string(argv[optind + 1]) + "'");
  if (optind < argc) r.input = argv[optind];
  return std::nullopt;
}

int lacks_property(const std::string& name, const shrink_goal& goal) {
  say("heapfit-shrink: " + terminal_safe(name) + ": " + side_name(goal, true) +
      " is not strictly better than " + side_name(goal, false) + " on " + goal.metric->name + "\n");
  return 1;
}

// Prints the small script found from `commands`, which have the property.
int print_shrunk(const command_list& commands, const shrink_request& r) {
  status.begin_shrink(commands.size(), false);
  std::string small = render_script(shrink(commands, r.goal, &status), r.goal.better);
  if (r.explain) small += explain(small, false, r.goal);
  return print_result(small);
}

int print_shrunk(const operation_trace& trace, const shrink_request& r) {
  status.begin_shrink(trace.size(), true);
  std::string small = render_trace(shrink(trace, r.goal, &status));
  if (r.explain) small += explain(small, true, r.goal);
  return print_result(small);
}

// --search: one seed a try, from --seed up. The seeds stop at the largest
// rather than wrap around to 0: from near it fewer than --max-tries are tried.
int search(const shrink_request& r) {
  const std::uint64_t last_seed =
      r.max_tries - 1 > largest - r.seed ? largest : r.seed + (r.max_tries - 1);
  const std::uint64_t most = last_seed - r.seed + 1;  // at least 1, at most max_tries
  std::uint64_t tries = 0;
  for (std::uint64_t s = r.seed;; ++s) {
    status.on_try(tries, most);
    ++tries;
    const command_list commands = random_commands(s);
    if (better_on(commands, r.goal)) {
      say("heapfit-shrink: found with seed " + std::to_string(s) + " after " +
          counted(tries, "try", "tries", false) + "\n");
      return print_shrunk(commands, r);
    }
    if (s == last_seed) {
      say("heapfit-shrink: no script among " + counted(tries, "try", "tries", false) + " (seeds " +
          std::to_string(r.seed) + " to " + std::to_string(last_seed) + ") has " +
          side_name(r.goal, true) + " better than " + side_name(r.goal, false) + " on " +
          r.goal.metric->name + "\n");
      return 1;
    }
  }
}

// The script or trace the operand names (standard input for none or "-").
int shrink_input(const shrink_request& r) {
  const bool from_stdin = r.input == nullptr || std::string_view(r.input) == "-";
  const std::string name = from_stdin ? "-" : r.input;
  const int fd = from_stdin ? 0 : open(r.input, O_RDONLY | O_CLOEXEC);
  std::string text;
  if (fd < 0 || !read_all(fd, text)) {
    say("heapfit-shrink: cannot read " + terminal_safe(name) + ": " + std::strerror(errno) + "\n");
    return 2;
  }
  if (!from_stdin) close(fd);
  if (r.replay) {
    std::string problem;
    const auto trace = parse_trace(text, problem);
    if (!trace) {
      say("heapfit-shrink: " + terminal_safe(name + ":" + problem) + "\n");
      return 2;
    }
    if (!better_on(*trace, r.goal)) return lacks_property(name, r.goal);
    return print_shrunk(*trace, r);
  }
  if (!r.script_forced && looks_like_trace(text)) {
    say("heapfit-shrink: " + terminal_safe(name) + ": " + std::string(trace_hint) + "\n");
    return 2;
  }
  const auto commands = parse_commands(text);
  if (!commands) {
    say("heapfit-shrink: " + terminal_safe(name) + ": the header has no count\n");
    return 2;
  }
  if (!better_on(*commands, r.goal)) return lacks_property(name, r.goal);
  return print_shrunk(*commands, r);
}

}  // namespace

int main(int argc, char** argv) {
  shrink_request request;
  if (const std::optional<int> done = parse_command_line(argc, argv, request)) return *done;
  if (!break_reserve(request.heap_limit)) {
    say("heapfit-shrink: cannot reserve " + std::to_string(request.heap_limit) +
        " bytes for the heap\n");
    return 2;
  }
  return request.search ? search(request) : shrink_input(request);
}
