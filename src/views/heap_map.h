// The heap as a few rows of characters, for a terminal: every byte below the
// break falls in a cell, and each cell shows what most of its bytes are.
#pragma once

#include <cstddef>

#include "heap/heap_view.h"
#include "report/output_buffer.h"

// Rows of `width` characters, a legend first; a cell holds a power of two
// bytes, the smallest that fits the heap in at most `most_rows` rows. Each row
// starts with the offset of its first byte.
void write_heap_map(const heap_view& heap, output_buffer& out, std::size_t width = 64,
                    std::size_t most_rows = 16);
