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
// drawing costs the cells and not the blocks. Only when the break falls far
// enough for cells of half the size to hold the heap is it read again from
// the heap view (a cell's bytes cannot be shared out between two halves).
// Listens from an empty heap on.
class heap_map_keeper {
 public:
  explicit heap_map_keeper(std::size_t width = 64, std::size_t most_rows = 16);
  void on_event(const alloc_event& e);
  // What write_heap_map writes for the heap as it is now.
  void write(output_buffer& out) const;

  using cell_counts = std::array<std::uint64_t, byte_kinds>;

 private:
  // Cells for a break at `height`: joined pairs as it rises, and read again
  // from the heap view below it when smaller cells would hold it.
  void fit(std::uint64_t height);

  std::size_t width_;
  std::size_t most_rows_;
  std::uint64_t cell_ = 1;
  std::uint64_t height_ = 0;
  std::vector<cell_counts> counts_;
};
