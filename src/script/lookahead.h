// Looks ahead in a script's buffered bytes for the entries that the next
// resizes name, and warms the cache for them in stages, so that by the time
// a resize runs, its entry's slot, header, first bytes and neighbours'
// headers are on their way. At a few million commands a resize otherwise
// waits on three or four misses in a row. Nothing here changes the heap or
// the entries; a line it misreads only costs a useless hint.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/program_break.h"
#include "script/script_reader.h"

class entry_prefetcher {
 public:
  // Over a script, a line "f INDEX SIZE" names an entry; over a trace, "r ID
  // SIZE" and "f ID" do.
  enum class lines { script, trace };
  explicit entry_prefetcher(lines kind = lines::script)
      : resize_letter_(kind == lines::trace ? 'r' : 'f') {}

  // Called before each pass. While the heap fits a last-level cache the
  // misses are short and the scan would cost more than it hides, so it
  // starts only once the heap has grown past that: past the few MiB of it
  // that one core can count on (on a shared or virtual machine much less
  // than the chip's whole cache), not past the whole.
  void ahead(const script_reader& in) {
    if (break_peak() >= start_heap_bytes) ahead_in_big_heap(in.buffered_begin(), in.buffered_end());
  }

 private:
  // Lines are about ten bytes: a few hundred bytes ahead is a couple of
  // dozen commands, and each stage waits some lines for the one before.
  static constexpr std::ptrdiff_t scan_bytes = 200;
  static constexpr std::uint64_t header_lag = 6;
  static constexpr std::uint64_t neighbour_lag = 12;
  static constexpr std::uint64_t ring_size = 64;
  static_assert(neighbour_lag < ring_size);
  static constexpr std::size_t start_heap_bytes = std::size_t{8} << 20;
  static constexpr int passes_a_scan = 4;

  void ahead_in_big_heap(const unsigned char* begin, const unsigned char* end);
  void scan(const unsigned char* begin, const unsigned char* end);
  std::int64_t entry_named(const unsigned char* p, const unsigned char* end) const;
  void restart(const unsigned char* at) {
    scan_ = at;
    pushed_ = headers_ = neighbours_ = 0;
  }

  const unsigned char resize_letter_;
  int until_scan_ = 1;
  const unsigned char* scan_ = nullptr;
  std::int64_t ring_[ring_size] = {};  // entries named, in the order of their lines
  std::uint64_t pushed_ = 0;
  std::uint64_t headers_ = 0;
  std::uint64_t neighbours_ = 0;
};
