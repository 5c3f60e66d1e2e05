// The command line of heapfit: GNU-style options and at most one operand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "heap/alloc.h"

// What the command line asks for.
struct options {
  std::optional<std::string> script;      // none, or "-": standard input
  std::optional<std::size_t> heap_limit;  // none: the default reservation
  bool recount = false;
  char policy = 0;  // 'F', 'B' or 'W' from --policy; 0: the script's letter
  bool explain = false;
  bool stats = false;
  bool json = false;
  bool compare = false;
  bool replay = false;              // the input is an allocation trace
  bool picture = true;              // the heap picture after each explained command
  bool map = false;                 // the final heap drawn after the report
  std::optional<std::string> html;  // the page to write
  std::optional<std::string> svg;   // the picture to write
  heap_model model;                 // --merge and --align
  bool system = false;              // --system: the C library's allocator beside the policies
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

// The model settings' values, shared with the other programs that run the
// heap: a merge rule's name, and an alignment, a power of two from 1 to
// largest_align. Each returns an error message, or "" when the value is good.
std::string parse_merge_rule(std::string_view value, merge_rule& rule);
std::string parse_alignment(std::string_view value, std::size_t& align);

// The text --help prints.
std::string_view usage_text();
