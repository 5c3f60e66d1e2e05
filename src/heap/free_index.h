// An index of the free blocks beside the block list, so that placement costs
// O(log F) for F free blocks instead of a walk of the whole list. It answers
// exactly as the walk does:
//   first fit: the lowest-address free block with size >= n;
//   best fit:  the smallest such size, ties to the lowest address;
//   worst fit: the largest size, ties to the lowest address (none when below n).
// Only the active policy's order is kept: a tree by address, each node knowing
// the largest size below it, for first fit; a tree by (size, address) for best
// and worst fit, whose largest entries lie along its right edge. The allocator
// reports every change to the set of free blocks and their sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct meta_struct;

// The order of the free list the policies search: by address; by when a
// block joined it (lifo: each at the front, fifo: each at the back); or by
// size, then address.
enum class list_order { address, lifo, fifo, size };
const char* list_order_name(list_order order);  // "address", "lifo", "fifo", "size"

// Starts an empty index for placement mode `mode` (1 first, 2 best, 3 worst
// or 4 next fit; any other mode keeps nothing and finds nothing) over a free
// list in `order`. The list order is a key per entry: the address; a join
// key (lifo and fifo), which the index gives a block as it is added, and a
// replaced block anew, kept beside the tree; or (size, address), under which
// first fit keeps the best-fit tree. Best and worst fit break ties of size
// by the key. Next fit keeps address order.
void free_index_reset(int mode, list_order order = list_order::address);
list_order free_index_order();
// The placement mode whose order the index keeps: 1, 2 or 3, or -1 when it
// keeps nothing.
int free_index_mode();
void free_index_add(meta_struct* block, std::size_t size);
// Removes the entry of `block` with `size` bytes.
void free_index_remove(meta_struct* block, std::size_t size);
// The free block `old_block` of `old_size` bytes is now `new_block` of
// `new_size` bytes, where no other free block lies between the two addresses
// (a split remainder, or a block grown by a merge).
void free_index_replace(meta_struct* old_block, std::size_t old_size, meta_struct* new_block,
                        std::size_t new_size);
// An entry is a block and its size together. Asked to remove or replace an
// entry it does not hold, the index changes nothing; builds that check misses
// (HEAPFIT_VERIFY_INDEX) name the entry on standard error and abort instead.
bool free_index_checks_misses();
meta_struct* free_index_find(std::size_t size);
// The block free_index_find(size) answers, taken in the same descent: when it
// holds more than `header` bytes beyond `size`, its entry becomes that of the
// rest, at `header` + `size` bytes past it with `header` + `size` bytes
// fewer (the allocator's split); otherwise the entry goes. Null, changing
// nothing, when no block fits.
meta_struct* free_index_take(std::size_t size, std::size_t header);
// Whether the index holds `block` with exactly `size` bytes; O(log F).
bool free_index_contains(const meta_struct* block, std::size_t size);
// The number of entries before `block` with `size` bytes in the index's
// order (by address under first fit; by size, then address, under best and
// worst fit); O(log F). For an entry the index does not hold, the number of
// entries ordered before that key; 0 when the index keeps nothing.
std::size_t free_index_rank(const meta_struct* block, std::size_t size);
// Under first fit: free_index_find(size), with free_index_rank of the answer
// in `rank` from the same descent (meaningless when there is no answer).
meta_struct* free_index_find_first_fit_ranked(std::size_t size, std::size_t& rank);
std::size_t free_index_count();
// The entry at `rank` in the index's order (by key under first and next fit,
// by size, then key, under best and worst fit), or null past the last.
meta_struct* free_index_select(std::size_t rank);
// The join key of `block` under lifo and fifo; false under other orders or
// for a block the index does not hold.
bool free_index_join_key(const meta_struct* block, std::uintptr_t& key);
// Whether the index keeps the join keys in order besides (O(log F) more a
// change under lifo and fifo), for free_index_first_joined; off at the start,
// and kept across resets.
void free_index_keep_join_order(bool keep);
// Under lifo and fifo with the join order kept: appends the first `n` free
// blocks in list order to `blocks`, in O(n + log F). False, appending
// nothing, otherwise.
bool free_index_first_joined(std::size_t n, std::vector<const meta_struct*>& blocks);
// Address order only (first fit by address, next fit): the entries below
// `address`, and the first entry at or above it with at least `size` bytes,
// with its rank, or null; O(log F).
std::size_t free_index_rank_of_address(std::uintptr_t address);
meta_struct* free_index_first_fit_from(std::uintptr_t address, std::size_t size, std::size_t& rank);
// The largest size the index holds, 0 when it holds none; O(log F).
std::size_t free_index_largest();
// Bytes the index holds in memory, its node storage included.
std::size_t free_index_bytes();
// Walks the whole index and checks its own bookkeeping: entries in strict
// order, every node's augmented data for its children, node fill, and the
// count and bytes it reports. Empty when all hold, otherwise the first
// problem.
std::string free_index_check();
// For the tests of free_index_check: adds `delta` to the count of entries
// that the node at height `h` (1 up to the root's) on the descent path to
// `block` with `size` bytes keeps for its child on that path. False, changing
// nothing, when the tree has no such node.
bool free_index_skew_count(const meta_struct* block, std::size_t size, int h, long delta);
