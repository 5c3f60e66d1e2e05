// What a comparison shows: the first command at which the runs' decisions
// differ, the metrics and reports side by side, and that command told.
#pragma once

#include <vector>

#include "cli/compare_run.h"
#include "report/output_buffer.h"
#include "views/json_writer.h"

// find_first_difference over the runs' record files. False when a file
// cannot be read or ends inside a record.
bool find_first_difference(const std::vector<int>& files, first_difference& found);
// The same over pipes the runs are still writing, read as the records come:
// a run ahead of the others waits on its full pipe, and the reading stops at
// the first difference (the caller then closes the pipes, and the runs stop
// recording). False when a read fails or a pipe ends inside a record.
bool find_first_difference_in_pipes(const std::vector<int>& pipes, first_difference& found);

// "metric first best worst" (or the configurations), then one row per
// metric, a row marked where the runs differ; with `system`, the system
// run's column beside them. `runs` holds one summary per compared run.
void write_metrics_table(const std::vector<run_summary>& runs, const comparison& compared,
                         output_buffer& out, const run_summary* system = nullptr);
// The reports side by side, a row per block index, a row marked where they
// differ; or a line saying why they are not shown.
void write_reports_side_by_side(const std::vector<run_summary>& runs, const comparison& compared,
                                output_buffer& out);
// The command at which the runs first chose differently, and what each chose.
void write_first_difference_text(const first_difference& d, const comparison& compared,
                                 output_buffer& out);
// {"command": N, "line": L, "choices": [...]}, or null; a choice names its
// run's policy, and its configuration when the runs are configurations.
void write_first_difference_json(const first_difference& d, const comparison& compared,
                                 json_out& j);
