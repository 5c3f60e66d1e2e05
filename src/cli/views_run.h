// One run of a script with the views the command line asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "report/output_buffer.h"
#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/script_reader.h"
#include "views/html_page.h"

struct view_request {
  bool explain = false;
  bool stats = false;
  bool map = false;  // the final heap in rows of characters, after the report
  bool json = false;
  std::size_t picture_width = 64;  // of --explain; 0 for none
  run_settings settings;
  // With --compare of a trace: also its replay through the C library's
  // allocator (or LD_PRELOAD's), as a fourth column.
  bool system = false;
  // --heap-limit, which bounds the system run as it bounds the policies'
  // heap; none: the system run's default.
  std::optional<std::size_t> heap_limit;
  // --script: the input is read as a script even when it looks like a trace.
  bool script_forced = false;
  // Files written beside standard output, open for writing, or -1: the page
  // to open in a browser and the SVG picture; the paths name them in errors.
  int html_fd = -1;
  std::string html_path;
  page_steps html_steps;                                  // the steps the page holds in full
  std::uint64_t html_warning_bytes = page_warning_bytes;  // a larger page is warned of
  int svg_fd = -1;
  std::string svg_path;
  std::string title;  // of the page and the picture: the script's name
};

// Runs the script and writes to `out` what the request asks for: the report
// alone, or the explanation, the report and the metrics as text, or one JSON
// document. The page and the picture go to their files; a failed write of
// either is said on standard error and makes the status 2. Returns the run's
// exit status.
int run_with_views(script_reader& in, output_buffer& out, diagnostics& diag,
                   const view_request& request);

// Says on standard error, in one line, that the page at `path` is past
// `threshold` and how to make a smaller one; says nothing for a smaller page.
void warn_of_large_page(const std::string& path, std::uint64_t bytes, std::uint64_t threshold);

// What heapfit says when a trace is given to it as a script.
std::string trace_as_script_message(const std::string& name);
