// The numbers of a run, gathered from the allocator's decisions as they
// happen and from one look at the heap at the end. docs/metrics.md defines
// each of them exactly; the names here are the JSON keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/big_table.h"
#include "report/output_buffer.h"
#include "script/command.h"

struct heap_metrics {
  std::string policy = "none";
  heap_model model;  // the mechanism the figures were measured on
  std::uint64_t commands = 0;
  std::uint64_t grow = 0;
  std::uint64_t reuse = 0;
  std::uint64_t split = 0;
  std::uint64_t merge = 0;
  std::uint64_t coalesce_passes = 0;  // under the deferred rule, passes that looked for runs
  std::uint64_t trim = 0;
  std::uint64_t move = 0;
  std::uint64_t stay = 0;
  std::uint64_t shrink_in_place = 0;
  std::uint64_t grow_in_place = 0;
  std::uint64_t fail = 0;
  std::uint64_t heap_peak = 0;
  std::uint64_t heap_final = 0;
  std::uint64_t live_peak = 0;
  std::uint64_t live_final = 0;
  double utilization = 0;
  std::uint64_t blocks_final = 0;
  std::uint64_t free_blocks_final = 0;
  std::uint64_t free_bytes_final = 0;
  std::uint64_t largest_free_final = 0;
  double external_fragmentation_final = 0;
  std::uint64_t free_blocks_examined = 0;
  std::uint64_t grow_despite_free = 0;
  std::uint64_t hidden_bytes_final = 0;
  std::uint64_t hidden_bytes_peak = 0;
  // Under a mapping threshold only: the mappings' lengths, and the heap and
  // its mappings together.
  std::uint64_t mapped_peak = 0;
  std::uint64_t mapped_final = 0;
  std::uint64_t footprint_peak = 0;
  double footprint_utilization = 0;
};

// One metric by name, for tables, JSON and tools that pick a metric.
struct metric_field {
  const char* name;
  enum class kind { text, count, ratio } type;
  std::uint64_t count = 0;
  double ratio = 0;
  std::string text;
};
std::vector<metric_field> metric_fields(const heap_metrics& m);
// The value of a numeric metric as a double; false for an unknown name.
bool metric_value(const heap_metrics& m, const std::string& name, double& value);
const char* policy_name(int placement_mode);  // "first", "best", "worst", "next", "none"

// The free blocks and their recorded sizes added up, kept from the decisions.
class free_tally {
 public:
  void on_event(const alloc_event& e) {
    switch (e.kind) {
      case alloc_event_kind::release:
        ++blocks_;
        bytes_ += e.size;
        break;
      case alloc_event_kind::split:
        // The chosen block's record now holds the request; its remainder keeps
        // the rest less the remainder's header.
        bytes_ -= e.size + H;
        break;
      case alloc_event_kind::reuse:
      case alloc_event_kind::trim:
        --blocks_;
        bytes_ -= e.block_size;
        break;
      case alloc_event_kind::merge:
        // A merged block records the two sizes, and under the whole rule the
        // absorbed header's bytes too.
        --blocks_;
        bytes_ += e.size;
        break;
      case alloc_event_kind::shrink_in_place:
        // The cut-off tail, a new free block, comes as a released one does.
        ++blocks_;
        bytes_ += e.block_size - e.size - H;
        break;
      case alloc_event_kind::grow_in_place: {
        const in_place_growth g = growth_of(e);
        if (g.absorbs) {
          --blocks_;
          bytes_ -= meta_size(e.other);
        }
        if (g.rest != 0) {
          ++blocks_;
          bytes_ += g.rest;
        }
        break;
      }
      default:
        break;
    }
  }
  std::uint64_t blocks() const { return blocks_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t blocks_ = 0;
  std::uint64_t bytes_ = 0;
};

// Listens to one run, from its first command on.
class metrics_observer final : public alloc_observer {
 public:
  metrics_observer();
  void on_alloc_event(const alloc_event& e) override;
  void on_command_begin(const void* context) override { begin_command(command_of(context)); }
  void on_command_end(const void* context) override {
    const alloc_command& c = command_of(context);
    if (c.outcome != command_outcome::skipped) end_command(c);
  }
  // The metrics as they stand, the final ones those of the heap as it is now.
  heap_metrics finish() const;

  // Running values, as they stand after the last decision.
  std::uint64_t live_bytes() const { return live_; }
  std::uint64_t live_peak() const { return m_.live_peak; }
  // The most live bytes the heap's own blocks held after a command: the live
  // peak itself when nothing is mapped.
  std::uint64_t heap_live_peak() const { return heap_live_peak_; }
  std::uint64_t height() const { return height_; }
  std::uint64_t heap_peak() const { return m_.heap_peak; }
  const free_tally& free_blocks() const { return free_; }

 private:
  void begin_command(const alloc_command& c);
  void end_command(const alloc_command& c);
  void grow_asked(std::size_t entry);
  void count_mapped(std::size_t entry, const alloc_command& c, std::uint64_t was_asked);

  heap_metrics m_;
  free_tally free_;
  std::uint64_t live_ = 0;
  std::uint64_t height_;      // the break above the heap's start
  std::uint64_t blocks_ = 0;  // in the list, like the free tally counted from an empty heap
  std::uint64_t hidden_ = 0;  // bytes of block space beyond the recorded sizes
  std::uint64_t mapped_ = 0;  // the mappings' lengths
  // The live bytes of entries held by mappings, their most among the heap's
  // own live bytes, and which entries those are.
  std::uint64_t live_mapped_ = 0;
  std::uint64_t heap_live_peak_ = 0;
  std::vector<bool> entry_mapped_;
  // The bytes last asked for each entry that holds a block (0 for the rest).
  std::vector<std::uint64_t, big_table_allocator<std::uint64_t>> asked_;
};

class json_out;

// "merge whole, align 16"
std::string model_text(const heap_model& model);
// {"merge": "whole", "align": 16}
void write_model_json(const heap_model& model, json_out& j);
// A readable table, one metric a line, after a title line.
void write_stats_text(const heap_metrics& m, output_buffer& out);
// {"policy": "first", "commands": N, ...}
void write_stats_json(const heap_metrics& m, json_out& j);
