// The allocator's own program break: one page-aligned region of address space,
// reserved once, that grows and shrinks like a process's data segment.
//
// The C++ runtime moves the process's real break for its own heap, so the
// allocator cannot share it. This region behaves as the system break does:
//  - memory below the break reads as zero the first time it is touched;
//  - when the break is lowered, the bytes from the new break to the end of its
//    page keep their content, and whole pages above it read as zero if the
//    break rises over them again (the region knows what was written there
//    from the heap itself: break_note_written);
//  - memory above the break is inaccessible beyond the next multiple of the
//    open step, or, once the break has fallen, beyond the multiple after the
//    highest page it reached in its last moves (see below), so a stray
//    access faults. The default step of 2 MiB lets the system back the heap
//    with huge pages, which makes big heaps much faster; a step of one page
//    makes every whole page above the break fault (after a fall, once the
//    break has settled, every one but the page above the break's own).
// What the region asks of the system lags behind a falling break, so that a
// heap whose top block is freed and allocated again in a loop makes no
// system call each time, however large the block: a fall closes and gives
// back nothing, and the pages above the break stay open until the break has
// made between one and two times break_settle_moves moves (each call of
// break_sbrk that crosses a page, and each of break_brk) without rising over
// them again; only then are they given back and closed. Until then, what the
// heap wrote there (see break_note_written) is cleared when the break rises
// over it.
// Once the heap has grown past 32 MiB, a helper thread populates the few steps
// above the open end ahead of need (the kernel zeroes fresh pages, and that
// then happens on another core); those pages stay inaccessible and read as
// zero when the break rises over them.
//
// This is the only code in the program that talks to the operating system
// about heap memory; tests drive the heap through it deterministically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Reserves address space for a heap of at most `limit` bytes, releasing any
// earlier reservation (and so every block in it). Returns false when the
// system refuses the reservation, or when the limit rounded up to pages plus
// one open step does not fit the address space; the break then has no room
// at all.
inline constexpr std::size_t break_default_open_step = std::size_t{2} << 20;
bool break_reserve(std::size_t limit, std::size_t open_step = break_default_open_step);

// Lowers the break to the start of the region and gives every page back.
void break_reset();

// Extends the break by exactly `increment` bytes and returns the old break, or
// returns null and changes nothing when the region has no room for it.
// Reserves a default region first if none has been reserved.
void* break_sbrk(std::size_t increment);

// Sets the break to `address`, which lies within the region. Returns false,
// changing nothing, when the address is outside it or its pages cannot be made
// accessible. Lowering the break never fails.
bool break_brk(void* address);

void* break_base();         // start of the region (null before any reservation)
void* break_current();      // the current break
std::size_t break_limit();  // how far the break may grow beyond the base
// The most the heap has held since the reservation; inline, as a command
// loop asks it before every command.
namespace break_detail {
extern std::size_t peak_offset;
}
inline std::size_t break_peak() { return break_detail::peak_offset; }
std::size_t break_page_size();

// How far above the base the region's pages are populated ahead of the open
// end, by the helper that starts once the heap passes 32 MiB; the open end
// itself while there is no helper or it has nothing to do.
std::size_t break_populated_end();

// Mappings of their own, for requests served outside the heap: `length`
// bytes, a whole number of 4 KiB pages, page-aligned and reading as zero;
// null when the system refuses. They lie outside the break's region, so no
// move of the break reaches them, and break_unmap gives one back whole: to
// the system, or, for a small one while few are kept, to a cache that hands
// it out again, cleared, for a mapping of the same length (the cache is
// emptied at break_reset and break_reserve).
// Reserves a default region first if none has been reserved, so that the
// heap limit the caller checks a mapping against is the one the heap has.
void* break_map(std::size_t length);
void break_unmap(void* mapping, std::size_t length);

// The default limit: the machine's physical memory.
std::size_t break_default_limit();

// The heap's writes below the break, other than its block headers, are told
// to the region: `n` bytes from `p`, which lie below the break, may now
// hold something other than zero. The region keeps the highest address
// written, and when the break rises over pages below it that lay below the
// break before, clears them; it need clear nothing above it, however far
// the break had fallen. The allocator tells none of its header writes: it
// clears every header before the break falls over it. break_copy tells its
// own writes.
inline constexpr std::size_t break_settle_moves = 64;
namespace break_detail {
extern std::uintptr_t written_end;
}  // namespace break_detail
inline void break_note_written(const void* p, std::size_t n) {
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + n;
  if (end > break_detail::written_end) break_detail::written_end = end;
}

// The system calls the region has made for the break's own moves and copies
// since the process started (the helper's calls are not counted), so that
// tests can check how often a pattern of moves asks the system.
struct break_call_counts {
  std::size_t protect = 0;  // mprotect: pages opened or closed
  std::size_t advise = 0;   // madvise: pages given back
  std::size_t query = 0;    // mincore and page-table reads, by break_copy
};
break_call_counts break_calls();

namespace break_detail {
// n rounded up to a multiple of `unit` (not zero) in `out`; false, leaving
// `out` alone, when the result does not fit a size_t. Both forms of the
// break round with it.
inline bool round_up(std::size_t n, std::size_t unit, std::size_t& out) {
  const std::size_t rest = n % unit;
  if (rest == 0) {
    out = n;
    return true;
  }
  if (n > SIZE_MAX - (unit - rest)) return false;
  out = n + (unit - rest);
  return true;
}
extern std::size_t copy_query_min;
void copy_by_pages(void* destination, const void* source, std::size_t n);
}  // namespace break_detail

// Copies n bytes between two ranges below the break that do not overlap, as
// memcpy does, and tells the region the bytes it wrote. A copy of at least
// break_copy_query_min() bytes first asks the system which pages of both
// ranges have ever been written: a source page that never was (or was given
// back) reads as zero, so it is not read, and the destination's bytes over
// it are cleared only where the destination's page may hold something.
// Copies are plain memcpy below that size, and wherever the system cannot
// tell.
inline void break_copy(void* destination, const void* source, std::size_t n) {
  if (n < break_detail::copy_query_min) {
    std::memcpy(destination, source, n);
    break_note_written(destination, n);
    return;
  }
  break_detail::copy_by_pages(destination, source, n);
}
// Below 1 MiB a plain copy is quick enough that the questions, which take
// some microseconds, are not worth asking (docs/benchmarks.md).
inline constexpr std::size_t break_default_copy_query_min = std::size_t{1} << 20;
inline std::size_t break_copy_query_min() { return break_detail::copy_query_min; }
// Tests set it to 0 to have every copy ask, or to SIZE_MAX for none to.
void break_set_copy_query_min(std::size_t n);
