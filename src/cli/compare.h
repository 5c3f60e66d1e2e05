// --compare: the script under first, best and worst fit, side by side.
#pragma once

#include <functional>
#include <string>

#include "cli/views_run.h"

// Runs the script read from `fd` (named `name` in diagnostics, "-" for
// standard input) under the three policies, each in a process of its own,
// and writes their metrics side by side to standard output (or, with
// request.json, one JSON document of the three runs). `reserve_heap`
// reserves a run's heap in its process; it says why when it cannot. Returns
// the exit status: the worst of the three runs'.
int run_compare(int fd, const std::string& name, const view_request& request,
                const std::function<bool()>& reserve_heap);
