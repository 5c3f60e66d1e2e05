// The heap report: one line per block of the block list, in address order.
//
// A free block is "1 SIZE", a block in use "0 SIZE" followed directly by its
// text; each line ends in '\n'. SIZE is the recorded size in decimal.
//
// Under a mapping threshold the mapped entries follow the heap's blocks,
// oldest mapping first, each "m SIZE" followed directly by its text: SIZE
// the request after the alignment (its mapping holds SIZE and a header,
// rounded up to 4096 bytes). Without one, no such line is ever written.
#pragma once

#include "heap/heap_view.h"
#include "report/output_buffer.h"

void write_report(const heap_view& heap, output_buffer& report);
// The mapped entries' lines alone.
void write_mapped_entries(output_buffer& report);

// The report of the heap as it is now.
void write_report(output_buffer& report);
