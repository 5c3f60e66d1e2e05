// The invariant walk: the whole block list, checked against every invariant
// stated at the top of alloc.h, and the free index against the list (it
// holds exactly the list's free blocks, under their sizes). The tests run it
// after every operation; a build with HEAPFIT_CHECK runs it after every
// m_malloc, m_free and m_realloc of the program itself. A walk costs O(n)
// for n blocks.
#pragma once

#include <cstdint>
#include <string>

// Empty when every invariant holds, otherwise the first violation found,
// naming the invariant it breaks ("invariant 4, no two neighbouring blocks
// are both free: block 3").
std::string check_heap();

// Runs check_heap after `operation` ("m_malloc", "m_free" or "m_realloc")
// with its arguments (`payload` the pointer it was given, or null; `size` the
// request); when an invariant is broken, writes which and after what
// operation to standard error and aborts.
void check_heap_or_abort(const char* operation, const void* payload, std::uint64_t size);

// "F60 U10 F45 ... M200000" — the block list in order, free or used, and
// sizes, then the mappings held, oldest first.
std::string heap_shape();
