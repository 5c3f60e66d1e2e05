// Walks the whole block list and checks every invariant the allocator keeps
// between operations, the free index included: it holds exactly the list's
// free blocks, under their sizes. Returns an empty string when all hold,
// otherwise a description of the first violation.
#pragma once

#include <string>

std::string check_heap();

// "F60 U10 F45 ..." — the block list in order, free or used, and sizes.
std::string heap_shape();
