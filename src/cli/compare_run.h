// One run of a comparison, made in a process of its own, and the files it
// leaves for the process that compares: its decisions, and its result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/compared_config.h"
#include "script/driver.h"
#include "views/decision_record.h"
#include "views/html_page.h"
#include "views/metrics.h"

// "first", "best" or "worst" for 'F', 'B' or 'W'.
const char* compared_policy_name(char policy);

// A set of runs, bit r for run r.
using run_set = unsigned;

// The runs of a comparison, in the order of every table and list: first,
// best and worst fit under one model, or the configurations given, each
// named by its label.
class comparison {
 public:
  explicit comparison(const heap_model& model = {});
  explicit comparison(std::vector<compared_config> configs);

  std::size_t size() const { return configs_.size(); }
  const compared_config& config(std::size_t run) const { return configs_[run]; }
  bool configured() const { return configured_; }
  run_set every_run() const { return (1u << size()) - 1; }
  // "first", "best", "worst", or the configuration's label.
  std::string name(std::size_t run) const;
  // The runs named as a list: "best fit", "first and worst fit"; "F and
  // B:merge=whole" for configurations.
  std::string list(run_set runs) const;
  // What the runs are, in a sentence: "policies" or "configurations".
  const char* kind() const { return configured_ ? "configurations" : "policies"; }

 private:
  std::vector<compared_config> configs_;
  bool configured_ = false;
};

// Reports with at most this many blocks are shown side by side.
inline constexpr std::size_t side_by_side_blocks = 40;
// The bytes of a block's text kept for showing it; longer texts are cut.
inline constexpr std::size_t shown_text_bytes = 64;

struct run_files {
  int diagnostics;
  int decisions;  // a file, or a pipe the comparison may close early
  int result;
  int page = -1;  // the run's data for a page, or -1 for none
  int run = 0;    // which of the compared runs this is
  // The run's configuration, named in its JSON and on the page; empty for
  // one of the three policies of plain --compare.
  std::string label;
  // The runs read the same commands: the first run's page data holds the
  // page's one copy of them.
  page_steps page_window;
};

// Runs the script read from `input` under `settings` (its policy 'F', 'B' or
// 'W'; a trace when it says replay) in a
// process that has not touched the allocator, and writes its diagnostics,
// decisions, result (and page data) to `files`: standard error becomes the diagnostics
// file, then the heap is reserved (2 when it cannot be). The result is the
// run's JSON object, or with `json` false what read_run_summary reads.
// Returns the run's exit status; a file write that fails is said on the
// real standard error and makes it 2.
int run_for_comparison(int input, const std::string& name, const run_settings& settings, bool json,
                       const run_files& files, const std::function<bool()>& reserve_heap);

struct shown_metric {
  std::string name;
  metric_field::kind type = metric_field::kind::count;
  std::uint64_t count = 0;
  double ratio = 0;
  std::string text;
  bool measured = true;  // false: a figure the run could not measure, shown blank
};

struct shown_block {
  std::uint64_t offset = 0;  // of its header, from the heap's start
  bool free = false;
  std::uint64_t size = 0;
  std::uint64_t text_length = 0;
  std::uint64_t text_hash = 0;
  std::string text_start;  // at most shown_text_bytes of the text
};

// What a text comparison needs of a run.
struct run_summary {
  std::vector<shown_metric> metrics;
  // The first blocks of the report, one more than side_by_side_blocks at
  // most, so a longer report shows as one.
  std::vector<shown_block> blocks;
};

// Reads a result written for a text comparison; false at a short or failed read.
bool read_run_summary(int fd, run_summary& summary);
