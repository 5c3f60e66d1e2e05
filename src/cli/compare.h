// --compare: the script under first, best and worst fit, or under the
// configurations given, side by side.
#pragma once

#include <functional>
#include <string>

#include "cli/compare_run.h"
#include "cli/views_run.h"

// Runs the script read from `fd` (named `name` in diagnostics, "-" for
// standard input) under each of the compared runs (its policy and model;
// request.settings' model is not read), each in a process of its own and
// all at once, and writes to standard output their metrics side by side, the
// reports side by side when they are short, and the first command at which
// the runs chose differently (or, with request.json, one JSON document of
// the runs and that command). The runs' diagnostics go to standard error
// merged: a line every run has once, any other with its runs named.
// `reserve_heap` reserves a run's heap in its process; it says why when it
// cannot. Returns the exit status: the worst of the runs'.
int run_compare(int fd, const std::string& name, const view_request& request,
                const comparison& compared, const std::function<bool()>& reserve_heap);
