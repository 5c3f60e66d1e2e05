// The command driver: reads a command script, hands its commands to the
// executor, and prints the heap report.
#pragma once

#include <string_view>

#include "report/output_buffer.h"
#include "script/diagnostics.h"
#include "script/executor.h"
#include "script/script_reader.h"

// Runs the whole script from a fresh allocator state and writes the heap
// report to `report`. Returns the exit status: 0 when every command was
// carried out as written, 1 when a command was skipped or failed, 2 when the
// script could not be read.
int run_script(script_reader& in, output_buffer& report, diagnostics& diag);

// Writes `script` with its header's count replaced by the count that reads
// the whole script. Returns 0, or 1 when the header has no count to replace.
int recount_script(std::string_view script, output_buffer& out, diagnostics& diag);
