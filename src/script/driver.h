// The command driver: reads a command script, hands its commands to the
// executor, and prints the heap report.
#pragma once

#include <string_view>

#include "heap/alloc.h"
#include "report/output_buffer.h"
#include "script/diagnostics.h"
#include "script/executor.h"
#include "script/script_reader.h"

struct run_settings {
  // 'F', 'B' or 'W' chooses the policy whatever the header's letter says
  // (the header is read as usual); 0 keeps the letter's choice.
  char policy = 0;
  // The input is an allocation trace, not a script; it needs a policy.
  bool replay = false;
  // How merges record and how requests are rounded; set after the reset.
  heap_model model;
};

// Runs the whole script from a fresh allocator state and leaves the heap as
// the commands left it, for the views to show. Returns the exit status as
// run_script does.
int run_commands(script_reader& in, diagnostics& diag, const run_settings& settings);

// Runs the whole script from a fresh allocator state and writes the heap
// report to `report`. Returns the exit status: 0 when every command was
// carried out as written, 1 when a command was skipped or failed, 2 when the
// script could not be read.
int run_script(script_reader& in, output_buffer& report, diagnostics& diag);

// Writes `script` with its header's count replaced by the count that reads
// the whole script. Returns 0, or 1 when the header has no count to replace.
int recount_script(std::string_view script, output_buffer& out, diagnostics& diag);
