// How far a trace's table of ids grows densely, one slot per id, before the
// ids past it are kept in a map: the policies' runs and the system run keep
// their ids alike, so a trace one of them can replay the other can too.
#pragma once

#include <cstdint>

// The ids below this bound, with `allocations` ids made allocated so far,
// are their own slots: twice the ids used and a little, so an honest dense
// trace never costs more than its ids' slots, and a sparse one (a few ids
// near 2^32) costs its ids, not its largest.
inline std::uint64_t dense_ids_bound(std::uint64_t allocations) {
  return 2 * allocations + (std::uint64_t{1} << 16);
}
