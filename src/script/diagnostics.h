// Where a script's diagnostics go: one line each,
// "heapfit: NAME:LINE: message", buffered, never on standard output.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "report/output_buffer.h"

// Text from the input as it may reach a terminal: control bytes (below 0x20,
// and 0x7f) are written as \xHH, so no escape sequence of a script or trace
// reaches the terminal raw.
std::string terminal_safe(std::string_view text);
// The same bytes as terminal_safe(text), written straight into `out`.
void write_terminal_safe(output_buffer& out, std::string_view text);
// Writes lines of a message to `fd` (standard error), control bytes other
// than the line ends escaped as terminal_safe does; best effort, as there is
// nowhere left to report a failure to write a diagnostic.
void say_lines(int fd, std::string_view lines);

enum exit_status { exit_ok = 0, exit_command_failed = 1, exit_not_run = 2 };

// Writes `text` (a usage or a version) to standard output and returns the
// exit status: exit_ok, or exit_not_run when the write failed, with
// "PROGRAM: write error: REASON" said on standard error.
int print_and_exit(std::string_view program, std::string_view text);

class diagnostics {
 public:
  diagnostics(std::string script_name, output_buffer& out)
      : name_(std::move(script_name)), out_(out) {}
  void error(long line, const std::string& message);
  void warning(long line, const std::string& message);
  // The message as pieces written one after another, so a frequent warning
  // builds no string of its own.
  void warning(long line, std::initializer_list<std::string_view> message);
  // A command failed for a cause already said once (no placement policy):
  // it counts as an error, with no line of its own.
  void count_failure() { ++errors_; }
  int errors() const { return errors_; }

 private:
  void emit(long line, const char* kind, std::initializer_list<std::string_view> message);
  std::string name_;
  output_buffer& out_;
  int errors_ = 0;
};
