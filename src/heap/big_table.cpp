/*
 * Serves large tables from aligned_alloc and small ones from malloc, so one free releases either.
 */
#include "heap/big_table.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {
constexpr std::size_t huge_page = std::size_t{2} << 20;
}

void* big_table_allocate(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= huge_page) {
    // Keeps the rounding below from wrapping round to a small size.
    if (bytes > static_cast<std::size_t>(-1) - huge_page) throw std::bad_alloc();
    // Whole huge pages: 3 MiB becomes 4 MiB.
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    p = std::aligned_alloc(huge_page, rounded);
#ifdef MADV_HUGEPAGE
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // a hint only
#endif
  } else {
    // malloc(0) may return null, which would pass for failure below.
    p = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void big_table_free(void* p) { std::free(p); }
