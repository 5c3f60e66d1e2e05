// The command line of heapfit: GNU-style options and at most one operand.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/compared_config.h"
#include "heap/alloc.h"

// What the command line asks for.
struct options {
  std::optional<std::string> script;      // none, or "-": standard input
  std::optional<std::size_t> heap_limit;  // none: the default reservation
  bool recount = false;
  char policy = 0;  // 'F', 'B', 'W' or 'N' from --policy; 0: the script's letter
  bool explain = false;
  bool stats = false;
  bool json = false;
  bool compare = false;
  // --compare=CONFIG,...: the configurations compared; empty for plain
  // --compare, the three policies.
  std::vector<compared_config> configs;
  bool replay = false;              // the input is an allocation trace
  bool script_forced = false;       // --script: a script, even one that looks like a trace
  bool picture = true;              // the heap picture after each explained command
  bool map = false;                 // the final heap drawn after the report
  std::optional<std::string> html;  // the page to write
  // --html-steps: the first and last step the page holds in full.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> html_steps;
  std::optional<std::string> svg;  // the picture to write
  heap_model model;                // --model and the settings beside it
  bool system = false;             // --system: the C library's allocator beside the policies
};

enum class option_action {
  run,          // run (or recount) the script the options name
  help,         // print the usage and exit
  version,      // print the version and exit
  usage_error,  // print the error and a pointer to --help, and exit 2
};

struct parsed_options {
  option_action action = option_action::run;
  options opts;       // what was read, complete only when action is run
  std::string error;  // for usage_error: the message, without the program name
};

// Reads the options with getopt_long: long options may be abbreviated while
// the abbreviation is unambiguous, options and operands may come in any order
// (unless POSIXLY_CORRECT is set), "--" ends the options and "-" is the
// standard-input operand. The first of --help, --version or a usage error
// wins over anything after it. getopt's state is reset first and its own
// messages are off, so this may be called more than once in a process; argv
// may be permuted.
parsed_options parse_options(int argc, char** argv);

// The options heapfit and heapfit-shrink share, each defined once: its
// getopt_long entry, and how its value reads. Codes lie above every
// character, so a '?' from getopt_long tells a long option's error from a
// short one's; each program numbers its own options from first_own_option.
enum shared_option_code : int {
  opt_heap_limit = 256,
  opt_policy,
  opt_replay,
  opt_script,
  opt_merge,
  opt_align,
  opt_mmap_threshold,
  opt_resize,
  opt_model,
  opt_order,
  opt_coalesce,
  opt_help,
  opt_version,
  first_own_option,
};
inline constexpr option shared_options[] = {
    {"heap-limit", required_argument, nullptr, opt_heap_limit},
    {"policy", required_argument, nullptr, opt_policy},
    {"replay", no_argument, nullptr, opt_replay},
    {"script", no_argument, nullptr, opt_script},
    {"merge", required_argument, nullptr, opt_merge},
    {"align", required_argument, nullptr, opt_align},
    {"mmap-threshold", required_argument, nullptr, opt_mmap_threshold},
    {"resize", required_argument, nullptr, opt_resize},
    {"model", required_argument, nullptr, opt_model},
    {"order", required_argument, nullptr, opt_order},
    {"coalesce", required_argument, nullptr, opt_coalesce},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
};
constexpr option shared_option(shared_option_code code) {
  return shared_options[code - opt_heap_limit];
}

// The values of the shared options. Each returns the usage error, or ""
// when the value is good. A policy is F, B, W or N by its letter or its
// name (first, best, worst, next); a heap limit a size as parse_size reads it; a merge
// rule recorded or whole; an alignment a power of two from 1 to largest_align;
// a resize rule move or in-place.
std::string parse_policy(std::string_view value, char& letter);
std::string parse_heap_limit(std::string_view value, std::size_t& limit);
std::string parse_merge_rule(std::string_view value, merge_rule& rule);
std::string parse_alignment(std::string_view value, std::size_t& align);
// A mapping threshold: a size as parse_size_64 reads it, not 0.
std::string parse_mmap_threshold(std::string_view value, std::uint64_t& threshold);
std::string parse_resize_rule(std::string_view value, resize_rule& rule);
// A free list's order: address, lifo, fifo or size.
std::string parse_list_order(std::string_view value, list_order& order);
// A coalescing rule: immediate, deferred or never.
std::string parse_coalesce_rule(std::string_view value, coalesce_rule& rule);

// The model settings of a command line. --model names a model (libc), and
// --merge, --align, --resize, --mmap-threshold, --order and --coalesce each
// set one part of it, overriding the named model's part whether they come
// before it or after.
// A later value of one part's option replaces an earlier one; --model may
// be given once.
class model_options {
 public:
  // Reads the value of option `code` (opt_model or one part's option): the
  // usage error, or "" when it reads.
  std::string read(int code, std::string_view value);
  // The settings in effect: the named model's, with the parts given beside
  // it; the defaults where neither says.
  heap_model model() const;
  static constexpr unsigned part(int code) { return 1u << (code - opt_merge); }
  // Whether `code` is an option read takes: --model or one of its parts.
  static bool is_setting(int code);

 private:
  heap_model own_;      // the parts given as options of their own
  unsigned given_ = 0;  // which those are
  const heap_model* named_ = nullptr;
};

// The model settings given on a command line, in the order given: each
// option's code and value.
using given_settings = std::vector<std::pair<int, std::string>>;

// Reads one configuration: a policy letter (one parse_policy takes)
// followed by ":NAME=VALUE" settings, each NAME at most once, NAME the long
// name of an option model_options::read takes. Its model is what `outside`
// (the settings given beside the option) and its own settings make when
// read as one command line, an own setting replacing the outside ones of
// its option. Its label is its letter and its own settings as given, less
// those that change nothing. The usage error, naming `option`, or "" when
// it reads.
std::string parse_configuration(std::string_view entry, const given_settings& outside,
                                std::string_view option, compared_config& config);
// Reads the value of --compare: two to six configurations separated by
// commas.
std::string parse_configurations(std::string_view list, const given_settings& outside,
                                 std::vector<compared_config>& configs);

// The text --help prints.
std::string_view usage_text();
