// Looks at the commands a reader has decoded ahead for the entries that the
// next resizes (and, over a trace, frees) name, and warms the cache for them
// in stages, so that by the time a resize runs, its entry's slot, header,
// first bytes and neighbours' headers are on their way. At a few million
// commands a resize otherwise waits on three or four misses in a row.
// Nothing here changes the heap or the entries: an entry that has changed
// by the time its hint lands only costs a useless hint.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heap/alloc.h"
#include "heap/program_break.h"
#include "script/command_reader.h"
#include "script/executor.h"
#include "script/trace_reader.h"

// Whether an item names an entry (in `index` or `id`), as a number to add,
// so that collecting the entries named ahead takes no branch on the kind.
inline unsigned names_entry(const command& c) { return c.kind == command_kind::resize; }
inline std::int64_t entry_field(const command& c) { return c.index; }
inline unsigned names_entry(const trace_op& op) {
  return (op.kind == trace_op_kind::resize) | (op.kind == trace_op_kind::release);
}
inline std::int64_t entry_field(const trace_op& op) { return op.id; }

class entry_prefetcher {
 public:
  // Called before each pass with the loop's reader (a command_reader or a
  // trace_reader). While the heap fits a last-level cache the misses are
  // short and the look-ahead would cost more than it hides, so it starts
  // only once the heap has grown past that: past the few MiB of it that one
  // core can count on (on a shared or virtual machine much less than the
  // chip's whole cache), not past the whole.
  template <class Reader>
  void ahead(Reader& reader) {
    if (break_peak() >= start_heap_bytes) ahead_in_big_heap(reader);
  }

 private:
  // Each stage waits some entries named for the one before.
  static constexpr std::uint64_t commands_ahead = 20;
  static constexpr std::uint64_t header_lag = 3;
  static constexpr std::uint64_t neighbour_lag = 5;
  static_assert(commands_ahead < ahead_ring<command>::capacity);
  static constexpr std::size_t start_heap_bytes = std::size_t{8} << 20;
  static constexpr int passes_a_scan = 4;
  // Entries named ahead, in order; a power of two above the ring's capacity.
  static constexpr std::uint64_t named_capacity = 128;

  // The entry's block now: between commands an entry is null or a live block.
  static const void* entry(std::int64_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < arr1.size()
               ? arr1[static_cast<std::size_t>(index)]
               : nullptr;
  }
  std::int64_t named(std::uint64_t k) const { return named_[k % named_capacity]; }

  // A few commands a scan, so that its own setup is paid once for them.
  template <class Reader>
  void ahead_in_big_heap(Reader& reader) {
    if (--until_scan_ != 0) return;
    until_scan_ = passes_a_scan;
    const auto& ring = reader.ahead();
    std::uint64_t n = ring.decoded();
    reader.read_ahead(commands_ahead);
    // Every item is written and only those that name an entry are kept:
    // the kinds of the commands ahead are too mixed to predict (cachegrind,
    // a million best-fit commands: 9.99 M mispredictions to 8.81 M).
    std::uint64_t k = named_end_;
    for (; n < ring.decoded(); ++n) {
      named_[named_end_ % named_capacity] = entry_field(ring.at(n));
      named_end_ += names_entry(ring.at(n));
    }
    // An entry a lag behind may have run already (or, at the start, be no
    // entry at all); its hint is only useless then.
    for (; k < named_end_; ++k) {
      const std::int64_t index = named(k);
      if (index >= 0 && static_cast<std::size_t>(index) < arr1.size()) {
        __builtin_prefetch(&arr1[static_cast<std::size_t>(index)]);
      }
      if (const void* p = entry(named(k - header_lag))) meta_prefetch(p);
      if (const void* p = entry(named(k - neighbour_lag))) meta_prefetch_neighbours(p);
    }
  }

  int until_scan_ = 1;
  std::uint64_t named_end_ = 0;
  std::int64_t named_[named_capacity] = {};
};
