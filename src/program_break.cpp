#include "program_break.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace {

bool reserved = false;
unsigned char* region_base = nullptr;
std::size_t region_size = 0;   // bytes reserved, a whole number of pages
std::size_t limit_size = 0;    // how far the break may rise, at most region_size
std::size_t break_offset = 0;  // the break, as an offset from region_base
std::size_t peak_offset = 0;   // the highest the break has been since the reservation
std::size_t open_end = 0;      // pages below this offset are readable and writable
std::size_t dirty_end = 0;     // pages from here on read as zero
std::size_t open_step = break_default_open_step;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// n rounded up to a multiple of `unit`; exact for n near SIZE_MAX too.
std::size_t round_up(std::size_t n, std::size_t unit) {
  return n / unit * unit + (n % unit != 0 ? unit : 0);
}
std::size_t round_up_to_page(std::size_t n) { return round_up(n, page_size()); }

// Moves the break's accessible area along with it: open up to the next
// multiple of the open step above `new_offset`, and pages above the new break
// dropped, so they read as zero when the break rises over them again.
bool move_open_end(std::size_t new_offset) {
  const std::size_t wanted = std::min(round_up(new_offset, open_step), region_size);
  if (wanted > open_end) {
    if (mprotect(region_base + open_end, wanted - open_end, PROT_READ | PROT_WRITE) != 0) {
      return false;
    }
  } else if (wanted < open_end) {
    mprotect(region_base + wanted, open_end - wanted, PROT_NONE);
  }
  open_end = wanted;
  const std::size_t page_end = round_up_to_page(new_offset);
  if (page_end < dirty_end) {
    // MADV_DONTNEED on private anonymous memory drops the pages: they read as
    // zero when touched again, exactly like pages returned by a lowered break.
    madvise(region_base + page_end, dirty_end - page_end, MADV_DONTNEED);
  }
  dirty_end = page_end;
  return true;
}

}  // namespace

std::size_t break_page_size() { return page_size(); }

std::size_t break_default_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return std::size_t{1} << 32;
  return static_cast<std::size_t>(pages) * page_size();
}

bool break_reserve(std::size_t limit, std::size_t step) {
  open_step = step < page_size() ? page_size() : round_up_to_page(step);
  if (region_base != nullptr) {
    munmap(region_base, region_size);
    region_base = nullptr;
    region_size = 0;
  }
  break_offset = 0;
  open_end = 0;
  dirty_end = 0;
  peak_offset = 0;
  reserved = true;
  limit_size = 0;
  if (limit > SIZE_MAX - page_size()) limit = SIZE_MAX - page_size();
  const std::size_t size = round_up_to_page(limit);
  if (size == 0) return true;
  // Address space only: PROT_NONE and MAP_NORESERVE commit no memory until
  // the break rises over it. One step more than needed, so the region can
  // start on a step boundary and the kernel can back whole steps with huge
  // pages.
  void* p = mmap(nullptr, size + open_step, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = round_up(start, open_step);
  if (aligned > start) munmap(p, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + size), start + open_step - aligned);
  p = reinterpret_cast<void*>(aligned);
  madvise(p, size, MADV_HUGEPAGE);
  region_base = static_cast<unsigned char*>(p);
  region_size = size;
  limit_size = limit;
  return true;
}

void break_reset() {
  if (region_base != nullptr) move_open_end(0);
  break_offset = 0;
}

void* break_sbrk(std::size_t increment) {
  if (!reserved) break_reserve(break_default_limit());
  if (region_base == nullptr) return nullptr;
  if (increment > limit_size - break_offset) return nullptr;
  const std::size_t new_offset = break_offset + increment;
  if (!move_open_end(new_offset)) return nullptr;
  void* old_break = region_base + break_offset;
  break_offset = new_offset;
  if (new_offset > peak_offset) peak_offset = new_offset;
  return old_break;
}

bool break_brk(void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(region_base);
  if (region_base == nullptr || target < base || target - base > limit_size) return false;
  const std::size_t new_offset = target - base;
  if (!move_open_end(new_offset)) return false;
  break_offset = new_offset;
  return true;
}

void* break_base() { return region_base; }
void* break_current() { return region_base == nullptr ? nullptr : region_base + break_offset; }
std::size_t break_limit() { return limit_size; }
std::size_t break_peak() { return peak_offset; }
