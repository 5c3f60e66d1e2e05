// The program break of the WebAssembly build, behind the same header as the
// system one (program_break.h).
//
// WebAssembly has one linear memory and no mmap: the region is carved out of
// the module's memory with the C library's sbrk, which grows the memory
// itself, once, at the first reservation; it is kept for the module's life
// and reused by every later run (a later reservation of a larger limit takes
// a new region). The C library's allocator never gives memory back to sbrk,
// so bytes sbrk hands out have never been written and read as zero, as a
// fresh mapping does; the browser backs them with memory only as they are
// touched.
//
// The break keeps the header's contract byte for byte, with the same 4 KiB
// pages as the system build, so that the report (which shows what a reused
// block still holds) is the same: memory below the break reads as zero the
// first time it is touched; when the break falls, the bytes up to the end of
// its page keep their content and whole pages above read as zero when the
// break rises over them again. Nothing can be given back or closed, so the
// old content above the break's page is cleared by hand as the break rises
// over it, never more than the break had once covered. Nothing faults above
// the break either: a stray access goes unnoticed, but no byte of the heap
// changes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "heap/program_break.h"

namespace {

constexpr std::size_t page_bytes = 4096;

unsigned char* region_base = nullptr;  // page-aligned, or null
std::size_t region_size = 0;           // bytes the region holds, a whole number of pages
std::size_t limit_size = 0;            // how far the break may rise, at most region_size
bool reserved = false;
std::size_t break_offset = 0;
std::size_t break_page_end = 0;  // the break rounded up to a page
// Bytes in [break_page_end, dirty_end) were below the break once and may
// still hold what was written there; every other byte at or above
// break_page_end reads as zero. Invariant: dirty_end <= region_size.
std::size_t dirty_end = 0;

using break_detail::round_up;

// Offsets lie within the region, far below SIZE_MAX, so this cannot wrap.
std::size_t page_end_of(std::size_t offset) {
  return (offset + page_bytes - 1) / page_bytes * page_bytes;
}

// Moves the break to `new_offset` within the limit, clearing the old content
// it rises over beyond its own page.
void move_break(std::size_t new_offset) {
  const std::size_t new_page_end = page_end_of(new_offset);
  if (new_offset < break_offset) dirty_end = std::max(dirty_end, break_offset);
  if (new_page_end > break_page_end) {
    const std::size_t clear_end = std::min(dirty_end, new_page_end);
    if (clear_end > break_page_end) {
      std::memset(region_base + break_page_end, 0, clear_end - break_page_end);
    }
    // What lies below the new page end is the heap's again; above it only
    // what was dirty before.
    if (dirty_end <= new_page_end) dirty_end = 0;
  }
  break_offset = new_offset;
  break_page_end = new_page_end;
}

}  // namespace

std::size_t break_detail::peak_offset = 0;
std::size_t break_detail::copy_query_min = break_default_copy_query_min;
// Unused: this region clears all it once covered as it rises.
std::uintptr_t break_detail::written_end = 0;

std::size_t break_page_size() { return page_bytes; }

// The playground states this limit; a larger one is asked for explicitly.
std::size_t break_default_limit() { return std::size_t{512} << 20; }

bool break_reserve(std::size_t limit, std::size_t) {
  reserved = true;
  break_detail::peak_offset = 0;
  // Whatever the last run left is old content now, to be cleared as the
  // new break rises over it.
  dirty_end = std::max(dirty_end, break_offset);
  break_offset = 0;
  break_page_end = 0;
  limit_size = 0;
  std::size_t size = 0;
  if (!round_up(limit, page_bytes, size)) return false;
  if (size > region_size) {
    if (size > static_cast<std::size_t>(INTPTR_MAX) - page_bytes) return false;
    void* p = sbrk(static_cast<intptr_t>(size + page_bytes));
    if (p == reinterpret_cast<void*>(-1)) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    region_base =
        reinterpret_cast<unsigned char*>((start + page_bytes - 1) / page_bytes * page_bytes);
    region_size = size;
    dirty_end = 0;  // fresh memory: all zero
  }
  limit_size = limit;
  return true;
}

void break_reset() {
  if (region_base != nullptr) move_break(0);
}

void* break_sbrk(std::size_t increment) {
  if (!reserved) break_reserve(break_default_limit());
  if (region_base == nullptr || limit_size == 0) return nullptr;
  if (increment > limit_size - break_offset) return nullptr;
  void* old_break = region_base + break_offset;
  move_break(break_offset + increment);
  if (break_offset > break_detail::peak_offset) break_detail::peak_offset = break_offset;
  return old_break;
}

bool break_brk(void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(region_base);
  if (region_base == nullptr || target < base || target - base > limit_size) return false;
  move_break(target - base);
  return true;
}

void* break_base() { return limit_size == 0 ? nullptr : region_base; }
void* break_current() { return break_base() == nullptr ? nullptr : region_base + break_offset; }
std::size_t break_limit() { return limit_size; }
std::size_t break_populated_end() { return break_page_end; }
break_call_counts break_calls() { return {}; }

// No mmap here: a mapping is memory of the C library's allocator, cleared
// as a fresh mapping reads. Only its length counts in the model.
void* break_map(std::size_t length) {
  if (!reserved) break_reserve(break_default_limit());
  return std::calloc(1, length);
}

void break_unmap(void* mapping, std::size_t) { std::free(mapping); }

void break_set_copy_query_min(std::size_t n) { break_detail::copy_query_min = n; }

// Nothing here can tell which pages were written: a copy is a copy.
void break_detail::copy_by_pages(void* destination, const void* source, std::size_t n) {
  std::memcpy(destination, source, n);
}
