#include "cli/options.h"

#include <getopt.h>

#include <string>

#include "cli/size_option.h"

namespace {

// Values above every character, so a '?' from getopt_long tells an error of
// a long option (optopt one of these, or 0) from an unknown short one.
enum : int {
  opt_heap_limit = 256,
  opt_recount,
  opt_help,
  opt_version,
  opt_policy,
  opt_explain,
  opt_stats,
  opt_json,
  opt_compare,
  opt_no_picture,
  opt_map,
  opt_replay,
  opt_html,
  opt_svg,
  opt_merge,
  opt_align,
  opt_system,
};

const option long_options[] = {
    {"heap-limit", required_argument, nullptr, opt_heap_limit},
    {"recount", no_argument, nullptr, opt_recount},
    {"policy", required_argument, nullptr, opt_policy},
    {"explain", no_argument, nullptr, opt_explain},
    {"stats", no_argument, nullptr, opt_stats},
    {"json", no_argument, nullptr, opt_json},
    {"compare", no_argument, nullptr, opt_compare},
    {"no-picture", no_argument, nullptr, opt_no_picture},
    {"map", no_argument, nullptr, opt_map},
    {"replay", no_argument, nullptr, opt_replay},
    {"html", required_argument, nullptr, opt_html},
    {"svg", required_argument, nullptr, opt_svg},
    {"merge", required_argument, nullptr, opt_merge},
    {"align", required_argument, nullptr, opt_align},
    {"system", no_argument, nullptr, opt_system},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

const option* option_with_value(int value) {
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (o->val == value) return o;
  }
  return nullptr;
}

// The message for a long option getopt_long refused without naming an
// option: either no option starts with its name, or more than one does.
std::string unknown_long_option(std::string_view arg) {
  const std::string_view text = arg.substr(2);
  const std::string_view name = text.substr(0, text.find('='));
  std::string possibilities;
  int matches = 0;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (std::string_view(o->name).starts_with(name)) {
      possibilities += " '--" + std::string(o->name) + "'";
      ++matches;
    }
  }
  if (matches > 1) {
    return "option '" + std::string(arg) + "' is ambiguous; possibilities:" + possibilities;
  }
  return "unrecognized option '" + std::string(arg) + "'";
}

// F, B or W for a policy's letter or name; 0 for anything else.
char policy_letter(std::string_view value) {
  if (value == "F" || value == "first") return 'F';
  if (value == "B" || value == "best") return 'B';
  if (value == "W" || value == "worst") return 'W';
  return 0;
}

parsed_options usage_error(std::string message) {
  parsed_options result;
  result.action = option_action::usage_error;
  result.error = std::move(message);
  return result;
}

}  // namespace

std::string parse_merge_rule(std::string_view value, merge_rule& rule) {
  if (value == "recorded") {
    rule = merge_rule::recorded;
  } else if (value == "whole") {
    rule = merge_rule::whole;
  } else {
    return "invalid merge rule '" + std::string(value) + "' (expected recorded or whole)";
  }
  return {};
}

std::string parse_alignment(std::string_view value, std::size_t& align) {
  std::size_t n = 0;
  bool digits = !value.empty() && value.size() <= 4;
  for (const char c : value) {
    if (c < '0' || c > '9') digits = false;
    if (digits) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!digits || n == 0 || n > largest_align || (n & (n - 1)) != 0) {
    return "invalid alignment '" + std::string(value) + "' (expected a power of two from 1 to " +
           std::to_string(largest_align) + ": 1, 2, 4, ... 4096)";
  }
  align = n;
  return {};
}

parsed_options parse_options(int argc, char** argv) {
  parsed_options result;
  opterr = 0;
  optind = 0;  // 0, not 1: GNU getopt then forgets a half-read argument too
  for (;;) {
    const int c = getopt_long(argc, argv, "", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case opt_heap_limit: {
        const auto size = parse_size(optarg);
        if (!size) return usage_error("invalid heap limit '" + std::string(optarg) + "'");
        result.opts.heap_limit = *size;
        break;
      }
      case opt_recount:
        result.opts.recount = true;
        break;
      case opt_policy:
        result.opts.policy = policy_letter(optarg);
        if (result.opts.policy == 0) {
          return usage_error("invalid policy '" + std::string(optarg) +
                             "' (expected F, B, W, first, best or worst)");
        }
        break;
      case opt_explain:
        result.opts.explain = true;
        break;
      case opt_stats:
        result.opts.stats = true;
        break;
      case opt_json:
        result.opts.json = true;
        break;
      case opt_compare:
        result.opts.compare = true;
        break;
      case opt_no_picture:
        result.opts.picture = false;
        break;
      case opt_map:
        result.opts.map = true;
        break;
      case opt_replay:
        result.opts.replay = true;
        break;
      case opt_html:
      case opt_svg:
        if (*optarg == '\0') {
          return usage_error(std::string("option '--") + (c == opt_html ? "html" : "svg") +
                             "' needs a file name");
        }
        (c == opt_html ? result.opts.html : result.opts.svg) = optarg;
        break;
      case opt_merge:
        if (std::string e = parse_merge_rule(optarg, result.opts.model.merge); !e.empty()) {
          return usage_error(e);
        }
        break;
      case opt_align:
        if (std::string e = parse_alignment(optarg, result.opts.model.align); !e.empty()) {
          return usage_error(e);
        }
        break;
      case opt_system:
        result.opts.system = true;
        break;
      case opt_help:
        result.action = option_action::help;
        return result;
      case opt_version:
        result.action = option_action::version;
        return result;
      default:
        if (const option* o = option_with_value(optopt)) {
          const std::string name = std::string("--") + o->name;
          return usage_error(o->has_arg == required_argument
                                 ? "option '" + name + "' requires an argument"
                                 : "option '" + name + "' doesn't allow an argument");
        }
        if (optopt == 0) return usage_error(unknown_long_option(argv[optind - 1]));
        return usage_error("invalid option -- '" + std::string(1, static_cast<char>(optopt)) + "'");
    }
  }
  if (optind < argc) result.opts.script = argv[optind];
  if (optind + 1 < argc)
    return usage_error("extra operand '" + std::string(argv[optind + 1]) + "'");
  const options& o = result.opts;
  if (o.compare && o.policy != 0) {
    return usage_error("--compare runs every policy; it cannot be given with --policy");
  }
  if (o.compare && o.explain) {
    return usage_error("--explain follows one run; it cannot be given with --compare");
  }
  if (o.recount && o.replay) {
    return usage_error(
        "--recount counts a script's passes; a trace has none, so it cannot be "
        "given with --replay");
  }
  if (o.map && (o.json || o.compare)) {
    return usage_error("--map draws one run's heap as text; it cannot be given with " +
                       std::string(o.json ? "--json" : "--compare"));
  }
  if (o.svg && o.compare) {
    return usage_error("--svg draws one run; with --compare, --html shows the three");
  }
  if (o.html && o.svg && *o.html == *o.svg) {
    return usage_error("--html and --svg cannot write the same file");
  }
  if (o.recount &&
      (o.policy != 0 || o.explain || o.stats || o.json || o.compare || o.map || o.html || o.svg)) {
    return usage_error("--recount prints the script only; it takes no view and no --policy");
  }
  if (o.system && !(o.replay && o.compare)) {
    return usage_error(
        "--system replays a trace through the C library's allocator beside the three "
        "policies: it needs --replay and --compare");
  }
  if (o.replay && o.policy == 0 && !o.compare) {
    return usage_error("a trace has no placement letter: --replay needs --policy or --compare");
  }
  return result;
}

std::string_view usage_text() {
  return "Usage: heapfit [OPTION]... [SCRIPT]\n"
         "Run an allocator command script and print the heap report, one line per block.\n"
         "\n"
         "With no SCRIPT, or when SCRIPT is -, read standard input.\n"
         "\n"
         "      --heap-limit=SIZE  let the heap grow to at most SIZE bytes; a K, M or G\n"
         "                           suffix multiplies by 1024, 1024^2 or 1024^3\n"
         "                           (default: the machine's physical memory, or as\n"
         "                           much address space as the system grants)\n"
         "      --recount          print the script with its header's count set to the\n"
         "                           count that reads the whole script, and exit\n"
         "      --policy=POLICY    place by POLICY whatever the header's letter says:\n"
         "                           F or first, B or best, W or worst\n"
         "      --explain          before the report, tell each command's decisions,\n"
         "                           with a picture of the heap after each command\n"
         "      --no-picture       leave the pictures out of --explain\n"
         "      --map              after the report, draw the final heap in rows of\n"
         "                           characters: headers, bytes in use, free bytes\n"
         "                           (with --explain, also after each command)\n"
         "      --stats            after the report, print the run's metrics\n"
         "      --json             print one JSON document instead of the text: the\n"
         "                           report, the metrics and, with --explain, the steps\n"
         "      --compare          run the script under all three policies and show\n"
         "                           their metrics side by side (the letter is ignored)\n"
         "      --replay           read SCRIPT as an allocation trace (a ID SIZE,\n"
         "                           r ID SIZE, f ID); needs --policy or --compare\n"
         "      --merge=RULE       what a merged block records: recorded (default), only\n"
         "                           the payload sizes, or whole, all of its space\n"
         "      --align=N          round every request up to a multiple of N, a power\n"
         "                           of two from 1 (default) to 4096\n"
         "      --system           with --replay --compare, also replay the trace through\n"
         "                           the C library's malloc, realloc and free\n"
         "      --html=FILE        also write FILE: a page to open in a browser that\n"
         "                           steps through the run (with --compare, the three)\n"
         "      --svg=FILE         also write FILE: the final heap and its history as\n"
         "                           one SVG picture\n"
         "      --help             display this help and exit\n"
         "      --version          output version information and exit\n"
         "\n"
         "The script starts with a header line \"COUNT LETTER\": the number of passes of\n"
         "the command loop less one, and the placement policy (F first fit, B best fit,\n"
         "W worst fit). Then, one to a line:\n"
         "  s TEXT         store the rest of the line\n"
         "  r SIZE         reserve SIZE bytes\n"
         "  f INDEX SIZE   resize entry INDEX to hold SIZE bytes\n"
         "\n"
         "The report prints each block as \"FREE SIZE\", followed by the text of a block\n"
         "in use. Diagnostics go to standard error as \"heapfit: SCRIPT:LINE: message\".\n"
         "\n"
         "Exit status:\n"
         " 0  every command was carried out as written\n"
         " 1  a command was skipped or failed (the report is still printed)\n"
         " 2  the script could not be run (bad option, unreadable script, failed output)\n";
}
