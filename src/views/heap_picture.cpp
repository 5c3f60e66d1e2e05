/*
 * Turns allocator events into height changes and byte ranges that become free or stop being free.
 * The ranges adjust the per-cell counts, and each character is derived from its count and the
 * height. Joining cells redraws the whole line; other changes redraw just the cells they reach.
 */
#include "views/heap_picture.h"

#include <algorithm>

#include "heap/heap_view.h"
#include "views/byte_changes.h"

// An even number of cells, so that pairs join without a cell left over.
heap_picture::heap_picture(std::size_t width) : free_(width < 2 ? 2 : width & ~std::size_t{1}, 0) {}

void heap_picture::set_height(std::uint64_t height) {
  bool rescaled = false;
  while (height > cell_ * free_.size()) {
    const std::size_t n = free_.size();
    // Joining in place works because cell i is written only after its old count has been read.
    for (std::size_t i = 0; i < n / 2; ++i) free_[i] = free_[2 * i] + free_[2 * i + 1];
    for (std::size_t i = n / 2; i < n; ++i) free_[i] = 0;
    cell_ *= 2;
    ++cell_shift_;
    rescaled = true;
  }
  const std::uint64_t old_cells = line_.size();
  height_ = height;
  line_.resize(static_cast<std::size_t>((height_ + cell_ - 1) / cell_));
  if (rescaled) {
    redraw(0, line_.size());
  } else if (!line_.empty()) {
    // The old last cell may have been cut by the break.
    redraw(old_cells == 0 ? 0 : std::min<std::uint64_t>(old_cells, line_.size()) - 1,
           line_.size() - 1);
  }
}

void heap_picture::redraw(std::uint64_t first, std::uint64_t last) {
  const std::uint64_t n = line_.size();
  for (std::uint64_t i = first; i <= last && i < n; ++i) {
    // The last cell counts only up to the break: with 8-byte cells and height 20, cell 2 has 4
    // bytes, so 4 free ones draw '.'.
    const std::uint64_t bytes = i + 1 < n ? cell_ : height_ - i * cell_;
    line_[i] = free_[i] == 0 ? '#' : free_[i] >= bytes ? '.' : ':';
  }
}

void heap_picture::free_range(std::uint64_t from, std::uint64_t to, bool add) {
  if (from >= to) return;
  const std::uint64_t first = from >> cell_shift_;
  const std::uint64_t last = (to - 1) >> cell_shift_;
  const std::uint64_t cells = free_.size();
  // Bytes 6 to 20 in 8-byte cells change the counts by 2, 8 and 4.
  for (std::uint64_t i = first; i <= last && i < cells; ++i) {
    const std::uint64_t next = (i + 1) << cell_shift_;
    const std::uint64_t end = next < to ? next : to;
    if (add) {
      free_[i] += end - from;
    } else {
      // Counts are unsigned, so bytes taken out must have been added before, or the count wraps.
      free_[i] -= end - from;
    }
    from = end;
  }
  redraw(first, last);
}

void heap_picture::on_event(const alloc_event& e) {
  const auto height_to = [this](std::uint64_t height) { set_height(height); };
  visit_byte_changes(
      e, height_to,
      [this](std::uint64_t from, std::uint64_t to, byte_kind was, byte_kind now) {
        if (was == free_byte) free_range(from, to, false);
        if (now == free_byte) free_range(from, to, true);
      },
      height_to);
}
