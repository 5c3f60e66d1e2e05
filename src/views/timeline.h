// The heap's whole history, for a picture with the step across and the
// address up. Step 0 is the heap before the first command, step k the heap
// after the k-th command (the k-th command_begin the recorder hears).
//
// A block's history is a run of segments: a segment is a maximal run of
// steps in which the block at one offset keeps the same extent (its header
// and its space, up to the next header or the break) and the same state. A
// segment opened by command k starts at k; one ended by command m ends at m;
// those still open at finish() end at steps() + 1, so the final heap covers
// [steps(), steps() + 1).
//
// Two records are kept. The exact segments, up to a limit, after which they
// are dropped and exact() turns false. And always a raster of cells, each
// columns of steps_per_column() steps by bytes_per_row() bytes, holding the
// byte-steps in use (headers count as in use) and free below the break; at
// most most_columns by most_rows cells, both scales powers of two that
// double as the history or the heap outgrows them.
//
// Attach the recorder to an empty heap before the first command, and call
// finish() once after the last; the raster and the segments are then
// complete. A decision costs a few additions to the raster, and while the
// segments are kept a lookup in a table of the blocks; never a walk.
//
// Mappings (heap_model::mmap_threshold) have no heap address and stay out of
// the segments and the raster: each is kept apart, in the order they were
// made, with the steps it was held, under the same limit; and each column
// keeps the most bytes mapped after any command of its steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "heap/alloc.h"
#include "heap/big_table.h"

struct timeline_segment {
  std::uint64_t start;   // the first step it covers
  std::uint64_t end;     // one past the last step it covers
  std::uint64_t offset;  // of the block's header, in bytes from the heap's start
  std::uint64_t extent;  // H + the block's space
  bool free;
};

// A mapping held from step `start` (the command that made it) to `end` (the
// one that gave it back, or steps() + 1 when it is held at the end).
struct timeline_mapping {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t length;  // the mapping's bytes
  std::uint64_t size;    // the request it serves, after the alignment
};

class timeline_recorder final : public alloc_observer {
 public:
  static constexpr std::size_t most_columns = 1024;
  static constexpr std::size_t most_rows = 512;

  explicit timeline_recorder(std::size_t max_segments = 20000);
  void on_alloc_event(const alloc_event& e) override;
  // Closes every open segment at steps() + 1; later decisions are ignored.
  void finish();

  std::uint64_t steps() const { return steps_; }  // commands heard
  // The highest the break has been, in bytes.
  std::uint64_t peak_height() const { return peak_; }

  // Whether segments() holds every segment of the run: false as soon as the
  // segments closed and open outnumber the limit.
  bool exact() const { return exact_; }
  // After finish(), when exact(): every segment, by offset, then start.
  const std::vector<timeline_segment>& segments() const { return segments_; }
  // While exact() and before finish(): the blocks as they stand after the
  // last command heard, by offset, each with the step its segment started
  // and an end of steps() + 1.
  std::vector<timeline_segment> open_segments() const;

  // Whether mappings() holds every mapping of the run: false as soon as the
  // mappings made outnumber the limit.
  bool mappings_exact() const { return mappings_exact_; }
  // After finish(), when mappings_exact(): every mapping held after at
  // least one command, in the order they were made.
  const std::vector<timeline_mapping>& mappings() const { return mappings_; }
  // While mappings_exact() and before finish(): the mappings held after the
  // last command heard, in the order made, each ending at steps() + 1.
  std::vector<timeline_mapping> open_mappings() const;
  // The most bytes held in mappings at any moment, and after any command of
  // a column's steps.
  std::uint64_t mapped_peak() const { return mapped_peak_; }
  std::uint64_t column_mapped(std::size_t column) const;

  // The raster: column c holds the steps [c * steps_per_column(), (c + 1) *
  // steps_per_column()), row r the bytes [r * bytes_per_row(), (r + 1) *
  // bytes_per_row()). Each segment adds to each cell the area, in
  // byte-steps, of its overlap with the cell. The areas are complete after
  // finish(); until then an open segment counts as lasting for ever.
  std::size_t columns() const;  // the columns the steps 0 to steps() fill
  std::size_t rows() const;     // the rows the peak height fills
  std::uint64_t steps_per_column() const { return std::uint64_t{1} << column_shift_; }
  std::uint64_t bytes_per_row() const { return std::uint64_t{1} << row_shift_; }
  double used_area(std::size_t column, std::size_t row) const;
  double free_area(std::size_t column, std::size_t row) const;
  struct area {
    double used;
    double free;
  };
  // The areas of a column's cells, rows 0 to rows() - 1, as used_area() and
  // free_area() give them; valid until the next decision. For column <
  // columns().
  const area* column_areas(std::size_t column) const {
    return cells().data() + column * (grid_rows_ + 1);
  }
  // The highest break after any command of the column's steps.
  std::uint64_t column_break(std::size_t column) const;

 private:
  // A block with an open segment, keyed by offset in an open-addressing
  // table.
  struct slot {
    std::uint64_t offset;  // `vacant` when the slot is unused
    std::uint64_t start;   // of the block's open segment
    std::uint64_t extent;  // of the open segment, the top bit set for a free block
  };
  struct block_state {
    std::uint64_t extent;
    bool free;
    bool exists;
    friend bool operator==(const block_state&, const block_state&) = default;
  };
  // A block the current command touched: as it was, and as it is now.
  struct change {
    std::uint64_t offset;
    block_state before;
    block_state now;
  };

  change* touched(std::uint64_t offset);
  change& touch(std::uint64_t offset, block_state before);
  void settle();
  void close(std::uint64_t start, std::uint64_t end, std::uint64_t offset, std::uint64_t extent,
             bool free);
  void check_limit();
  void on_map(const alloc_event& e);
  void on_unmap(const alloc_event& e);

  std::size_t home(std::uint64_t offset) const;
  // The slot of a block; when it has none, a new one if `add`, otherwise the
  // table's size.
  std::size_t locate(std::uint64_t offset, bool add);
  void erase_at(std::size_t at);
  void rebuild_table(std::size_t size);

  void fit_columns();
  void fit_rows();
  void add_from(std::uint64_t step, std::uint64_t offset, std::uint64_t extent, bool free,
                double sign);
  [[gnu::noinline]] void add_across_rows(std::uint64_t step, std::uint64_t offset,
                                         std::uint64_t extent, bool free, double sign);
  void resize_grid(std::size_t columns, std::size_t rows);
  void merge_columns();
  void merge_rows();
  const std::vector<area, big_table_allocator<area>>& cells() const;

  std::size_t max_segments_;
  bool exact_ = true;
  bool finished_ = false;
  std::vector<timeline_segment> segments_;

  std::uint64_t steps_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t peak_ = 0;

  std::vector<slot, big_table_allocator<slot>> table_;
  std::size_t table_used_ = 0;
  std::vector<change> changes_;

  int column_shift_ = 0;  // log2 of the steps per column
  int row_shift_ = 0;     // log2 of the bytes per row
  // The raster as forward differences in both directions: a cell's areas are
  // the sums over every entry at or below its column and row. A segment adds
  // its area from its first step on when it opens and takes it away from its
  // end on when it closes, each time at the current column, so a few entries
  // near the present are all it touches. The grid holds one column and one
  // row beyond its capacity, where a segment's last differences fall;
  // nothing is ever dropped.
  std::size_t grid_columns_ = 0;  // capacity, without the extra one
  std::size_t grid_rows_ = 0;
  std::vector<area, big_table_allocator<area>> differences_;
  std::vector<std::uint64_t> column_breaks_;
  std::vector<std::uint64_t> column_mapped_;

  bool mappings_exact_ = true;
  std::vector<timeline_mapping> mappings_;
  // The mappings held, by header, to their place in mappings_.
  std::unordered_map<const void*, std::size_t> open_mappings_;
  std::uint64_t mapped_now_ = 0;
  std::uint64_t mapped_peak_ = 0;
  mutable std::vector<area, big_table_allocator<area>>
      cells_;  // the sums, made when first asked for
  mutable bool cells_valid_ = false;
};
