// The heap in a browser: one self-contained HTML page (its styles, script
// and data inline; it fetches nothing) that steps through a run command by
// command, draws the heap map, charts over time and the whole history.
//
// A page is written in three parts, so a run streams straight into it and
// nothing per command is held in memory:
//   write_page_head   the document's start, styles included;
//   page_recorder     one run's data, written while the run goes: the
//                     commands as one compact binary stream and its
//                     decisions as another (each base64, in chunks), then,
//                     at finish, the run's summary as JSON;
//   write_page_tail   the script that replays the streams, and the end.
// A comparison writes the data of three runs between one head and one tail,
// with one copy of the commands, which are the same in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "heap/alloc.h"
#include "report/output_buffer.h"
#include "script/command.h"
#include "views/json_writer.h"
#include "views/metrics.h"
#include "views/timeline.h"

void write_page_head(output_buffer& out, std::string_view title);
void write_page_tail(output_buffer& out);

// The bytes of texts a run's page keeps: the first bytes of each, up to a
// budget for the whole run; texts past the budget show their length only.
inline constexpr std::size_t page_text_bytes = 48;
inline constexpr std::size_t page_text_budget = std::size_t{4} << 20;
// The points each chart keeps; a longer run is drawn from the lowest, the
// highest and the last value of runs of steps.
inline constexpr std::size_t page_series_points = 4096;

// The steps a page holds in full (maps and stories), from 1; the charts and
// the history cover every step whatever the window.
struct page_steps {
  std::uint64_t first = 1;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
};

// A page larger than this is still written, with a warning that says how to
// make a smaller one.
inline constexpr std::uint64_t page_warning_bytes = 200000000;

// Bytes written in base64, in <script type="application/octet-stream">
// elements of a bounded size each. Every element is whole when written, so
// two streams may share one file, their elements interleaved; the page
// joins each stream's elements in document order.
class base64_chunks {
 public:
  base64_chunks(output_buffer& out, std::string attributes);
  void put(std::uint8_t byte) {
    raw_[raw_used_++] = byte;
    if (raw_used_ == raw_.size()) encode();
  }
  void write(const void* data, std::size_t n);
  void finish() { encode(); }
  std::uint64_t bytes() const { return bytes_ + raw_used_; }

 private:
  void encode();

  output_buffer& out_;
  std::string attributes_;
  // Bytes wait here to be encoded an element at a time; a multiple of 3, so
  // only a stream's last element ends in padding.
  std::vector<std::uint8_t> raw_;
  std::size_t raw_used_ = 0;
  std::uint64_t bytes_ = 0;
};

// Records one run for the page: attach it as an observer for the run, then
// call finish once the run is over.
class page_recorder final : public alloc_observer {
 public:
  // `run` numbers the runs of one page; `policy` names this one's policy for
  // the page ("first", ...), or is empty to take the allocator's at finish.
  // The commands go to `commands` (which may be `out`), or nowhere when it
  // is null: the runs of a comparison share one copy.
  page_recorder(output_buffer& out, output_buffer* commands, int run, std::string policy,
                page_steps steps = {});
  // Names the run on the page by `label` (a configuration of a
  // comparison) in place of its policy; empty for none.
  void set_label(std::string label) { label_ = std::move(label); }
  void on_alloc_event(const alloc_event& e) override;
  // Writes the run's summary: metrics, charts, timeline, the heap's limit.
  void finish();

 private:
  // A step's bytes wait here until it ends, so that its last decision can
  // say that the step ends there.
  struct step_bytes {
    std::string bytes;
    void put(std::uint8_t byte) { bytes.push_back(static_cast<char>(byte)); }
    void write(const void* data, std::size_t n) { bytes.append(static_cast<const char*>(data), n); }
  };

  void begin_step(const alloc_command* c, long line);
  void end_step(const alloc_command* c);
  template <class Sink>
  static void put_varint(Sink& to, std::uint64_t v) {
    while (v >= 0x80) {
      to.put(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    to.put(static_cast<std::uint8_t>(v));
  }
  template <class Sink>
  static void put_signed(Sink& to, std::int64_t v) {
    put_varint(to, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void put_varint(std::uint64_t v) { put_varint(step_, v); }
  void put_signed(std::int64_t v) { put_signed(step_, v); }
  void put_size(bool traced, std::int64_t size);
  void put_offset(std::size_t offset);
  template <class Sink>
  static void put_text(Sink& to, std::uint64_t& kept_so_far, std::string_view text);
  // A decision's first byte, kept where the step's end can still mark it.
  void decision(std::uint8_t kind) {
    last_decision_ = step_.bytes.size();
    step_.put(kind);
  }
  void record_decision(const alloc_event& e);
  static std::int64_t request_difference(const alloc_event& e);
  void placement(const alloc_event& e, std::uint8_t kind);
  void put_search_start(const alloc_event& e);
  void in_place_resize(const alloc_event& e, std::uint8_t kind, bool new_text);
  void mapping_decision(const alloc_event& e);
  void put_mapping(const meta_struct* m);
  void track_mapping(const alloc_event& e);
  void flush_step();
  void track_before_window(const alloc_event& e);
  void write_window_start();
  void record_point();
  void write_series(json_out& j) const;
  void write_timeline(json_out& j) const;
  std::string timeline_cells() const;

  output_buffer& out_;
  int run_;
  std::string policy_;
  std::string label_;
  page_steps window_;
  std::optional<base64_chunks> commands_;
  base64_chunks stream_;
  metrics_observer metrics_;
  timeline_recorder timeline_;

  std::size_t last_offset_ = 0;
  long last_line_ = 0;
  std::int64_t next_entry_ = 0;
  bool in_step_ = false;
  bool holding_ = false;  // this step lies in the window
  bool window_started_ = false;
  bool traced_run_ = false;  // a trace's sizes are unsigned
  bool placed_ = false;      // a block was handed out in this step
  std::uint64_t steps_ = 0;
  step_bytes step_;
  static constexpr std::size_t no_decision = std::numeric_limits<std::size_t>::max();
  std::size_t last_decision_ = no_decision;
  // The free blocks as the decision being recorded found them, which the
  // page's model counts too (best and worst fit examine all of them).
  std::uint64_t free_blocks_before_ = 0;
  std::uint64_t command_text_kept_ = 0;
  std::uint64_t text_kept_ = 0;
  // The block a move left, as the page keeps its text: when the new block
  // holds the same, the page is told so in a byte.
  bool moved_ = false;
  std::size_t moved_length_ = 0;
  std::string moved_start_;

  // Before the window, what the page's model would hold and the heap does
  // not: each block in use's entry and size asked, live bytes and the peaks.
  struct held_block {
    std::int64_t entry;
    std::int64_t asked;
  };
  std::unordered_map<std::size_t, held_block> in_use_;
  // Under a mapping threshold, each mapping held by its header: its number
  // in the order the mappings were made, which names it to the page, and
  // (before the window) what its entry asked.
  struct held_mapping {
    std::uint64_t number;
    held_block held;
  };
  std::unordered_map<const meta_struct*, held_mapping> mappings_;
  std::uint64_t mappings_made_ = 0;
  std::uint64_t live_ = 0;
  std::uint64_t peak_live_ = 0;
  std::uint64_t peak_break_ = 0;

  // The charts: one point per `per_point_` steps, each the lowest, highest
  // and last value of its steps.
  struct series_point {
    double low[5];
    double high[5];
    double last[5];
  };
  std::vector<series_point> points_;
  std::uint64_t per_point_ = 1;
  std::uint64_t in_point_ = 0;
};
