// The heap as a few rows of characters, for a terminal: every byte below the
// break falls in a cell, and each cell shows what most of its bytes are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "report/output_buffer.h"
#include "views/byte_changes.h"

// Rows of `width` characters, a legend first; a cell holds a power of two
// bytes, the smallest that fits the heap in at most `most_rows` rows. Each row
// starts with the offset of its first byte.
void write_heap_map(const heap_view& heap, output_buffer& out, std::size_t width = 64,
                    std::size_t most_rows = 16);

// The same map kept up to date from the allocator's decisions, for a map
// after every command: a decision changes the cells its bytes fall in, so
// drawing costs the cells and not the blocks, and the heap is never walked.
// A cell's bytes cannot be shared out between its halves, so for a break
// that falls far enough for smaller cells, the counts in each smaller cell
// size are kept too, each for as many cells as one map holds: the bytes
// that cells of that size can ever show. Listens from an empty heap on.
class heap_map_keeper {
 public:
  explicit heap_map_keeper(std::size_t width = 64, std::size_t most_rows = 16);
  void on_event(const alloc_event& e);
  // What write_heap_map writes for the heap as it is now.
  void write(output_buffer& out) const;

  using cell_counts = std::array<std::uint64_t, byte_kinds>;

 private:
  // Cells for a break at `height`: pairs joined as it rises, the kept
  // smaller cells taken up as it falls.
  void fit(std::uint64_t height);
  void change(std::uint64_t from, std::uint64_t to, int kind, bool add);

  std::size_t width_;
  std::size_t most_rows_;
  // levels_[j] counts in cells of 2^j bytes; the last is the map's own,
  // covering the heap, and each before it the first width_ * most_rows_
  // cells of its size.
  std::vector<std::vector<cell_counts>> levels_;
};
