// One run of a script with the views the command line asks for.
#pragma once

#include <cstddef>

#include "report/output_buffer.h"
#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/script_reader.h"

struct view_request {
  bool explain = false;
  bool stats = false;
  bool map = false;  // the final heap in rows of characters, after the report
  bool json = false;
  std::size_t picture_width = 64;  // of --explain; 0 for none
  run_settings settings;
};

// Runs the script and writes to `out` what the request asks for: the report
// alone, or the explanation, the report and the metrics as text, or one JSON
// document. Returns the run's exit status.
int run_with_views(script_reader& in, output_buffer& out, diagnostics& diag,
                   const view_request& request);
