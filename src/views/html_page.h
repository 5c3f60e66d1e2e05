// The heap in a browser: one self-contained HTML page (its styles, script
// and data inline; it fetches nothing) that steps through a run command by
// command, draws the heap map, charts over time and the whole history.
//
// A page is written in three parts, so a run streams straight into it and
// nothing per command is held in memory:
//   write_page_head   the document's start, styles included;
//   page_recorder     one run's data, written while the run goes: its
//                     decisions as a compact binary stream (base64, in
//                     chunks), then, at finish, the run's summary as JSON;
//   write_page_tail   the script that replays the stream, and the end.
// A comparison writes the data of three runs between one head and one tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "heap/alloc.h"
#include "report/output_buffer.h"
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

// Bytes written in base64, in <script type="application/octet-stream">
// elements of a bounded size each.
class base64_chunks {
 public:
  base64_chunks(output_buffer& out, std::string attributes);
  void put(std::uint8_t byte) {
    raw_[raw_used_++] = byte;
    if (raw_used_ == sizeof raw_) encode();
  }
  void write(const void* data, std::size_t n);
  void finish();
  std::uint64_t bytes() const { return bytes_ + raw_used_; }

 private:
  void encode();

  output_buffer& out_;
  std::string attributes_;
  // Bytes wait here to be encoded a block at a time; a multiple of 3, so
  // only the last block ends in padding.
  std::uint8_t raw_[3 * 1024] = {};
  std::size_t raw_used_ = 0;
  std::size_t chunk_used_ = 0;  // base64 characters in the open chunk
  bool open_ = false;
  std::uint64_t bytes_ = 0;
};

// Records one run for the page: attach it as an observer for the run, then
// call finish once the run is over.
class page_recorder final : public alloc_observer {
 public:
  // `run` numbers the runs of one page; `policy` names this one's policy for
  // the page ("first", ...), or is empty to take the allocator's at finish.
  page_recorder(output_buffer& out, int run, std::string policy);
  void on_alloc_event(const alloc_event& e) override;
  // Writes the run's summary: metrics, charts, timeline, the heap's limit.
  void finish();

 private:
  void begin_step(const alloc_command* c, long line);
  void end_step(const alloc_command* c);
  void put_varint(std::uint64_t v);
  void put_signed(std::int64_t v) {
    put_varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void put_offset(std::size_t offset);
  void put_text(std::string_view text);
  void decision(std::uint8_t kind) { stream_.put(kind); }
  void record_point();
  void write_series(json_out& j) const;
  void write_timeline(json_out& j) const;
  std::string timeline_cells() const;

  output_buffer& out_;
  int run_;
  std::string policy_;
  base64_chunks stream_;
  metrics_observer metrics_;
  timeline_recorder timeline_;

  std::size_t last_offset_ = 0;
  long last_line_ = 0;
  std::int64_t next_entry_ = 0;
  bool in_step_ = false;
  bool placed_ = false;  // a block was handed out in this step
  std::uint64_t steps_ = 0;
  std::uint64_t text_kept_ = 0;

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
