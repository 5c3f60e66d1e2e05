// An index of the free blocks beside the block list, so that placement costs
// O(log F) for F free blocks instead of a walk of the whole list. It answers
// exactly as the walk does:
//   first fit: the lowest-address free block with size >= n;
//   best fit:  the smallest such size, ties to the lowest address;
//   worst fit: the largest size, ties to the lowest address (none when below n).
// The allocator tells it of every block that becomes free or stops being free,
// and of every size change, by removing and re-adding the block.
#pragma once

#include <cstddef>

struct meta_struct;

// Starts an empty index for placement mode `mode` (1, 2 or 3; any other mode
// keeps nothing and finds nothing).
void free_index_reset(int mode);
void free_index_add(meta_struct* block, std::size_t size);
void free_index_remove(meta_struct* block, std::size_t size);
meta_struct* free_index_find(std::size_t size);
std::size_t free_index_count();
