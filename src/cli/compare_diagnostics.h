// The diagnostics of the compared runs as one stream: the runs read the same
// script, so most of their lines are the same.
#pragma once

#include <string>
#include <vector>

#include "cli/compare_run.h"
#include "report/output_buffer.h"

// Writes the lines of the runs' diagnostics files (one "heapfit: NAME:LINE:
// message" a line, in non-decreasing line order) to `out`, script line by
// script line: a line that every run has is written once; one that only
// some runs have is written with those runs' policies named after the
// location ("heapfit: NAME:LINE: best fit: message", or the configurations'
// labels). Each run's lines keep
// their order and none is left out. False when a file cannot be read.
bool merge_diagnostics(const std::vector<int>& files, const comparison& compared,
                       const std::string& name, output_buffer& out);
