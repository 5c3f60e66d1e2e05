// What one decision does to the bytes below the break, as runs of bytes that
// change kind (a header, space in use, free space, or none for bytes the
// break gains or gives back). The one-line picture and the kept map follow
// the heap by these, so the reading of each decision is written once.
#pragma once

#include <cstdint>

#include "heap/alloc.h"
#include "heap/heap_view.h"

enum byte_kind { header_byte, used_byte, free_byte, no_byte };
inline constexpr int byte_kinds = 3;  // the kinds a byte below the break can be

// Calls `rises(height)` before a grow's bytes appear, `run(from, to, was,
// now)` for each run of bytes the decision changes, and `falls(height)` after
// a trim's bytes are gone. Inline, as it follows every decision.
template <typename Rises, typename Run, typename Falls>
[[gnu::always_inline]] inline void visit_byte_changes(const alloc_event& e, Rises&& rises,
                                                      Run&& run, Falls&& falls) {
  switch (e.kind) {
    case alloc_event_kind::grow: {
      const heap_view heap;
      const block_view b = heap.block(e.block);
      rises(heap.height());
      run(b.offset, b.offset + H, no_byte, header_byte);
      run(b.offset + H, b.offset + H + b.space, no_byte, used_byte);
      break;
    }
    case alloc_event_kind::release: {
      const block_view b = heap_view().block(e.block);
      run(b.offset + H, b.offset + H + b.space, used_byte, free_byte);
      break;
    }
    case alloc_event_kind::merge: {
      // The absorbed header becomes part of the free space.
      const std::uint64_t at = heap_view().offset(e.other);
      run(at, at + H, header_byte, free_byte);
      break;
    }
    case alloc_event_kind::split: {
      // The chosen block's old space was free: now the request in use, then
      // the rest's header and its free space.
      const heap_view heap;
      const std::uint64_t rest = heap.offset(e.other);
      run(heap.offset(e.block) + H, rest, free_byte, used_byte);
      run(rest, rest + H, free_byte, header_byte);
      break;
    }
    case alloc_event_kind::reuse: {
      const block_view b = heap_view().block(e.block);
      run(b.offset + H, b.offset + H + b.space, free_byte, used_byte);
      break;
    }
    case alloc_event_kind::trim: {
      // A trimmed block is free, and last: its bytes leave with the break.
      const block_view b = heap_view().block(e.block);
      run(b.offset, b.offset + H, header_byte, no_byte);
      run(b.offset + H, b.offset + H + b.space, free_byte, no_byte);
      falls(b.offset);
      break;
    }
    default:
      break;
  }
}
