// The address space an allocator holds through mmap: the helper defines
// mmap, munmap and mremap itself, so a preloaded allocator's calls (through
// its PLT) land here, are counted, and go on to the kernel. The C library's
// own malloc calls its internal mmap and is never seen here.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes now mapped through the interposed calls, overlaps counted once:
// a range mapped again with MAP_FIXED, or unmapped twice, changes nothing.
std::uint64_t mapped_bytes();
// Whether the interposed calls have been used at all.
bool mapping_seen();

// Memory of the helper's own that no allocator sees: mapped straight with
// the system calls, past the interposed functions. Null when it cannot.
void* own_map(std::size_t bytes);
void* own_remap(void* old, std::size_t old_bytes, std::size_t new_bytes);
