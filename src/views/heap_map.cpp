#include "views/heap_map.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

enum byte_kind { header_byte, used_byte, free_byte, kinds };
constexpr char mark[kinds] = {'H', '#', '.'};

}  // namespace

void write_heap_map(const heap_view& heap, output_buffer& out, std::size_t width,
                    std::size_t most_rows) {
  width = std::max<std::size_t>(width, 1);
  most_rows = std::max<std::size_t>(most_rows, 1);
  const std::uint64_t height = heap.height();
  std::uint64_t cell = 1;
  while (height > cell * width * most_rows) cell *= 2;
  const std::uint64_t cells = (height + cell - 1) / cell;

  out.write("\nmap: ");
  out.put_decimal(cell);
  out.write(cell == 1 ? " byte" : " bytes");
  out.write(" a character; 'H' header, '#' in use, '.' free (what most of a cell's bytes are)\n");
  if (cells == 0) {
    out.write("  (the heap is empty)\n");
    return;
  }
  std::vector<std::array<std::uint64_t, kinds>> counts(cells, {0, 0, 0});
  // Adds the bytes [from, to) of one kind to the cells they fall in.
  auto add = [&](std::uint64_t from, std::uint64_t to, byte_kind kind) {
    while (from < to) {
      const std::uint64_t i = from / cell;
      const std::uint64_t end = std::min((i + 1) * cell, to);
      counts[i][kind] += end - from;
      from = end;
    }
  };
  for (const block_view& b : heap) {
    add(b.offset, b.offset + H, header_byte);
    add(b.offset + H, b.offset + H + b.space, b.free ? free_byte : used_byte);
  }
  std::string row;
  for (std::uint64_t first = 0; first < cells; first += width) {
    row = "  ";
    std::string at = std::to_string(first * cell);
    row.append(at.size() < 10 ? 10 - at.size() : 0, ' ').append(at).append(" |");
    const std::uint64_t last = std::min<std::uint64_t>(first + width, cells);
    for (std::uint64_t i = first; i < last; ++i) {
      const auto& c = counts[i];
      int most = header_byte;
      for (int k = used_byte; k < kinds; ++k) {
        if (c[k] > c[most]) most = k;
      }
      row.push_back(mark[most]);
    }
    row += "|\n";
    out.write(row);
  }
}
