// A one-line picture of the heap, one character per cell of bytes, kept up
// to date from the allocator's decisions so that drawing it costs the same
// however many blocks the heap holds.
//
// A cell covers a power-of-two number of bytes, the smallest for which the
// cells of the picture have covered the break so far; when the break
// outgrows them, pairs of cells join, and they never split again (a cell's
// count cannot be shared out without a walk). Each cell counts its free
// bytes (a free block's payload space; headers count as in use), which is
// all a character needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "heap/alloc.h"

class heap_picture {
 public:
  explicit heap_picture(std::size_t width);
  void on_event(const alloc_event& e);
  // '#' a cell all in use, '.' all free, ':' both; as many characters as
  // cells below the break.
  // The line stays valid until the next event.
  const std::string& draw() const { return line_; }
  std::uint64_t bytes_per_char() const { return cell_; }

 private:
  void free_range(std::uint64_t from, std::uint64_t to, bool add);
  void set_height(std::uint64_t height);
  // Redraws cells first to last (inclusive) where they lie below the break.
  void redraw(std::uint64_t first, std::uint64_t last);

  std::uint64_t cell_ = 1;
  int cell_shift_ = 0;  // cell_ is 1 << cell_shift_
  std::uint64_t height_ = 0;
  std::vector<std::uint64_t> free_;  // free bytes per cell
  std::string line_;                 // kept drawn: an event redraws only the cells it touched
};
