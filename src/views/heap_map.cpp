#include "views/heap_map.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using byte_kind = heap_map_keeper::byte_kind;
constexpr char mark[heap_map_keeper::kinds] = {'H', '#', '.'};

// The cell that the walk's rule gives a heap of `height` bytes.
std::uint64_t cell_for(std::uint64_t height, std::size_t width, std::size_t most_rows) {
  std::uint64_t cell = 1;
  while (height > cell * width * most_rows) cell *= 2;
  return cell;
}

// Adds the bytes [from, to) of one kind to the cells they fall in.
void add_bytes(std::vector<heap_map_keeper::cell_counts>& counts, std::uint64_t cell,
               std::uint64_t from, std::uint64_t to, int kind, bool add) {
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
  std::vector<heap_map_keeper::cell_counts> counts((height + cell - 1) / cell, {0, 0, 0});
  for (const block_view& b : heap) {
    if (b.offset >= height) break;
    add_bytes(counts, cell, b.offset, b.offset + H, heap_map_keeper::header_byte, true);
    add_bytes(counts, cell, b.offset + H, b.offset + H + b.space,
              b.free ? heap_map_keeper::free_byte : heap_map_keeper::used_byte, true);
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
      int most = heap_map_keeper::header_byte;
      for (int k = heap_map_keeper::used_byte; k < heap_map_keeper::kinds; ++k) {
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
  width = std::max<std::size_t>(width, 1);
  most_rows = std::max<std::size_t>(most_rows, 1);
  const std::uint64_t cell = cell_for(heap.height(), width, most_rows);
  write_cells(walk_counts(heap, cell, heap.height()), cell, width, out);
}

heap_map_keeper::heap_map_keeper(std::size_t width, std::size_t most_rows)
    : width_(std::max<std::size_t>(width, 1)), most_rows_(std::max<std::size_t>(most_rows, 1)) {}

void heap_map_keeper::write(output_buffer& out) const { write_cells(counts_, cell_, width_, out); }

void heap_map_keeper::move(std::uint64_t from, std::uint64_t to, int from_kind, int to_kind) {
  if (from_kind != kinds) add_bytes(counts_, cell_, from, to, from_kind, false);
  if (to_kind != kinds) add_bytes(counts_, cell_, from, to, to_kind, true);
}

void heap_map_keeper::fit(std::uint64_t height) {
  const std::uint64_t cell = cell_for(height, width_, most_rows_);
  if (cell < cell_) {
    cell_ = cell;
    height_ = height;
    counts_ = walk_counts(heap_view(), cell_, height_);
    return;
  }
  while (cell_ < cell) {
    const std::size_t n = counts_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 2 == 0) {
        counts_[i / 2] = counts_[i];
      } else {
        for (int k = 0; k < kinds; ++k) counts_[i / 2][k] += counts_[i][k];
      }
    }
    counts_.resize((n + 1) / 2);
    cell_ *= 2;
  }
  height_ = height;
  counts_.resize((height_ + cell_ - 1) / cell_, {0, 0, 0});
}

void heap_map_keeper::on_event(const alloc_event& e) {
  const heap_view heap;
  switch (e.kind) {
    case alloc_event_kind::grow: {
      const block_view b = heap.block(e.block);
      fit(heap.height());
      move(b.offset, b.offset + H, kinds, header_byte);
      move(b.offset + H, b.offset + H + b.space, kinds, used_byte);
      break;
    }
    case alloc_event_kind::release: {
      const block_view b = heap.block(e.block);
      move(b.offset + H, b.offset + H + b.space, used_byte, free_byte);
      break;
    }
    case alloc_event_kind::merge: {
      // The absorbed header becomes part of the free space.
      const std::uint64_t at = heap.offset(e.other);
      move(at, at + H, header_byte, free_byte);
      break;
    }
    case alloc_event_kind::split: {
      // The chosen block's old space was free: now the request in use, then
      // the rest's header and its free space.
      const std::uint64_t start = heap.offset(e.block) + H;
      const std::uint64_t rest = heap.offset(e.other);
      move(start, rest, free_byte, used_byte);
      move(rest, rest + H, free_byte, header_byte);
      break;
    }
    case alloc_event_kind::reuse: {
      const block_view b = heap.block(e.block);
      move(b.offset + H, b.offset + H + b.space, free_byte, used_byte);
      break;
    }
    case alloc_event_kind::trim: {
      // A trimmed block is free, and last: its bytes leave with the break.
      const block_view b = heap.block(e.block);
      move(b.offset, b.offset + H, header_byte, kinds);
      move(b.offset + H, b.offset + H + b.space, free_byte, kinds);
      fit(b.offset);
      break;
    }
    default:
      break;
  }
}
