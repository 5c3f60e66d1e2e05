// The command driver: runs a command script against the allocator and prints
// the heap report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/output_buffer.h"
#include "script/script_reader.h"

// Entry i holds the result of the i-th text or reserve command (null when the
// allocation failed); a resize replaces an entry in place.
extern std::vector<void*> arr1;
// The number of entries handed out, and so the index of the next one.
extern int temp;

enum exit_status { exit_ok = 0, exit_command_failed = 1, exit_not_run = 2 };

// Where diagnostics go: one line each, "heapfit: NAME:LINE: message".
class diagnostics {
 public:
  diagnostics(std::string script_name, output_buffer& out)
      : name_(std::move(script_name)), out_(out) {}
  void error(long line, const std::string& message);
  void warning(long line, const std::string& message);
  int errors() const { return errors_; }

 private:
  void emit(long line, const char* kind, const std::string& message);
  std::string name_;
  output_buffer& out_;
  int errors_ = 0;
};

// Runs the whole script from a fresh allocator state and writes the heap
// report to `report`. Returns the exit status: 0 when every command was
// carried out as written, 1 when a command was skipped or failed, 2 when the
// script could not be read.
int run_script(script_reader& in, output_buffer& report, diagnostics& diag);

// Writes `script` with its header's count replaced by the count that reads
// the whole script. Returns 0, or 1 when the header has no count to replace.
int recount_script(std::string_view script, output_buffer& out, diagnostics& diag);
