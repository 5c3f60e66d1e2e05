#include "script/lookahead.h"

#include <cstring>

#include "heap/alloc.h"
#include "script/executor.h"

namespace {

// The entry's block now: between commands an entry is null or a live block.
const void* entry(std::int64_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < arr1.size()
             ? arr1[static_cast<std::size_t>(index)]
             : nullptr;
}

}  // namespace

// The entry a line names, or -1.
std::int64_t entry_prefetcher::entry_named(const unsigned char* p, const unsigned char* end) const {
  if (end - p < 3 || (p[0] != resize_letter_ && p[0] != 'f') || p[1] != ' ') return -1;
  p += 2;
  std::int64_t n = 0;
  int digits = 0;
  for (; p < end && *p - unsigned{'0'} <= 9 && digits < 10; ++p, ++digits) n = n * 10 + (*p - '0');
  return digits == 0 ? -1 : n;
}

// A few lines a scan, so that its own setup is paid once for them.
void entry_prefetcher::ahead_in_big_heap(const unsigned char* begin, const unsigned char* end) {
  if (--until_scan_ != 0) return;
  until_scan_ = passes_a_scan;
  scan(begin, end);
}

void entry_prefetcher::scan(const unsigned char* begin, const unsigned char* end) {
  // A refill puts later bytes in the same memory: a scan position far past
  // the reader's, or outside the buffer, starts over.
  if (scan_ < begin || scan_ > end || scan_ - begin > 2 * scan_bytes) restart(begin);
  const unsigned char* const goal = end - begin > scan_bytes ? begin + scan_bytes : end;
  while (scan_ < goal) {
    const std::int64_t index = entry_named(scan_, end);
    const void* line_end = std::memchr(scan_, '\n', static_cast<std::size_t>(end - scan_));
    if (line_end == nullptr) {
      scan_ = end;
      return;
    }
    scan_ = static_cast<const unsigned char*>(line_end) + 1;
    if (index >= 0 && static_cast<std::size_t>(index) < arr1.size()) {
      __builtin_prefetch(&arr1[static_cast<std::size_t>(index)]);
    }
    ring_[pushed_++ % ring_size] = index;
    if (pushed_ - headers_ > header_lag) {
      if (const void* p = entry(ring_[headers_++ % ring_size])) meta_prefetch(p);
    }
    if (pushed_ - neighbours_ > neighbour_lag) {
      if (const void* p = entry(ring_[neighbours_++ % ring_size])) meta_prefetch_neighbours(p);
    }
  }
}
