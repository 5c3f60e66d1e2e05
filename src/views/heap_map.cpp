/*
 * Draws the heap as rows of characters, each standing for a cell of bytes and showing the kind
 * that most of them are. The counts come either from one walk over all blocks or from the keeper,
 * which follows events and touches only the cells they change. The keeper holds a table for each
 * cell size from 1 byte up to the current one, doubling each time, so a shrinking heap returns to
 * smaller cells without a walk. It starts out empty, so it must hear every change from an empty
 * heap on.
 */
#include "views/heap_map.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Indexed by byte_kind, so the order must match that enum.
constexpr char mark[byte_kinds] = {'H', '#', '.'};

// The cell that the walk's rule gives a heap of `height` bytes.
std::uint64_t cell_for(std::uint64_t height, std::size_t width, std::size_t most_rows) {
  // Cells double until the heap fits: with 64 columns and 4 rows, 1000 bytes need cells of 4, as
  // 256 cells of 2 cover only 512.
  std::uint64_t cell = 1;
  while (height > cell * width * most_rows) cell *= 2;
  return cell;
}

// Adds the bytes [from, to) of one kind to the cells they fall in.
void add_bytes(std::vector<heap_map_keeper::cell_counts>& counts, std::uint64_t cell,
               std::uint64_t from, std::uint64_t to, int kind, bool add) {
  // The run is cut at cell borders: with cells of 4, bytes 6 to 13 add 2 to cell 1, 4 to cell 2
  // and 1 to cell 3.
  while (from < to) {
    const std::uint64_t i = from / cell;
    const std::uint64_t end = std::min((i + 1) * cell, to);
    if (add) {
      counts[i][kind] += end - from;
    } else {
      counts[i][kind] -= end - from;
    }
    from = end;
  }
}

// The counts of the heap's blocks below `height`, in cells of `cell` bytes.
std::vector<heap_map_keeper::cell_counts> walk_counts(const heap_view& heap, std::uint64_t cell,
                                                      std::uint64_t height) {
  // Rounded up, so a part cell at the end counts: 9 bytes in cells of 4 take 3.
  std::vector<heap_map_keeper::cell_counts> counts((height + cell - 1) / cell, {0, 0, 0});
  for (const block_view& b : heap) {
    if (b.offset >= height) break;
    add_bytes(counts, cell, b.offset, b.offset + H, header_byte, true);
    add_bytes(counts, cell, b.offset + H, b.offset + H + b.space, b.free ? free_byte : used_byte,
              true);
  }
  return counts;
}

void write_cells(const std::vector<heap_map_keeper::cell_counts>& counts, std::uint64_t cell,
                 std::size_t width, output_buffer& out) {
  const std::uint64_t cells = counts.size();
  out.write("\nmap: ");
  out.put_decimal(cell);
  out.write(cell == 1 ? " byte" : " bytes");
  out.write(" a character; 'H' header, '#' in use, '.' free (what most of a cell's bytes are)\n");
  if (cells == 0) {
    out.write("  (the heap is empty)\n");
    return;
  }
  std::string row;
  for (std::uint64_t first = 0; first < cells; first += width) {
    row = "  ";
    std::string at = std::to_string(first * cell);
    row.append(at.size() < 10 ? 10 - at.size() : 0, ' ').append(at).append(" |");
    const std::uint64_t last = std::min<std::uint64_t>(first + width, cells);
    for (std::uint64_t i = first; i < last; ++i) {
      const auto& c = counts[i];
      // Only a larger count displaces the kind before it, so a tie of 2 header and 2 used bytes
      // shows 'H'.
      int most = header_byte;
      for (int k = used_byte; k < byte_kinds; ++k) {
        if (c[k] > c[most]) most = k;
      }
      row.push_back(mark[most]);
    }
    row += "|\n";
    out.write(row);
  }
}

}  // namespace

void write_heap_map(const heap_view& heap, output_buffer& out, std::size_t width,
                    std::size_t most_rows) {
  // A width or row count of 0 would keep cell_for doubling without end for a heap that is not
  // empty.
  width = std::max<std::size_t>(width, 1);
  most_rows = std::max<std::size_t>(most_rows, 1);
  const std::uint64_t cell = cell_for(heap.height(), width, most_rows);
  write_cells(walk_counts(heap, cell, heap.height()), cell, width, out);
}

heap_map_keeper::heap_map_keeper(std::size_t width, std::size_t most_rows)
    : width_(std::max<std::size_t>(width, 1)),
      most_rows_(std::max<std::size_t>(most_rows, 1)),
      levels_(1) {}

void heap_map_keeper::write(output_buffer& out) const {
  write_cells(levels_.back(), std::uint64_t{1} << (levels_.size() - 1), width_, out);
}

void heap_map_keeper::fit(std::uint64_t height) {
  const std::uint64_t most_cells = width_ * most_rows_;
  // Dropping the larger tables is enough when the heap shrinks, as change() keeps the smaller ones
  // current as far as they reach.
  const std::uint64_t cell = cell_for(height, width_, most_rows_);
  while ((std::uint64_t{1} << (levels_.size() - 1)) > cell) levels_.pop_back();
  while ((std::uint64_t{1} << (levels_.size() - 1)) < cell) {
    // The map's cells join in pairs; the old cells stay, as many as a map
    // of them holds.
    std::vector<cell_counts>& old = levels_.back();
    // An odd last cell is carried over alone: 5 cells join into 3.
    std::vector<cell_counts> joined((old.size() + 1) / 2, {0, 0, 0});
    for (std::size_t i = 0; i < old.size(); ++i) {
      for (int k = 0; k < byte_kinds; ++k) joined[i / 2][k] += old[i][k];
    }
    // Padding to full reach gives change() room for bytes that appear later in this table's range.
    old.resize(most_cells, {0, 0, 0});
    levels_.push_back(std::move(joined));
  }
  // Cells above the break count nothing, so the map's own may end anywhere.
  levels_.back().resize((height + cell - 1) / cell, {0, 0, 0});
}

void heap_map_keeper::change(std::uint64_t from, std::uint64_t to, int kind, bool add) {
  const std::uint64_t most_cells = width_ * most_rows_;
  const std::size_t top = levels_.size() - 1;
  add_bytes(levels_[top], std::uint64_t{1} << top, from, to, kind, add);
  // The smaller cells, from the largest down, as far as they reach.
  for (std::size_t j = top; j-- > 0;) {
    const std::uint64_t reach = (std::uint64_t{1} << j) * most_cells;
    // Each smaller table reaches half as far, so once one is out of reach the rest are too.
    if (from >= reach) break;
    add_bytes(levels_[j], std::uint64_t{1} << j, from, std::min(to, reach), kind, add);
  }
}

void heap_map_keeper::on_event(const alloc_event& e) {
  // Tables must be fitted before a grow's bytes are added and after a trim's are taken off;
  // otherwise the counts would fall in cells that do not exist.
  const auto fit_to = [this](std::uint64_t height) { fit(height); };
  visit_byte_changes(
      e, fit_to,
      [this](std::uint64_t from, std::uint64_t to, byte_kind was, byte_kind now) {
        // no_byte has no counter, so gained bytes are only added and returned ones only taken off.
        if (was != no_byte) change(from, to, was, false);
        if (now != no_byte) change(from, to, now, true);
      },
      fit_to);
}
