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
    case alloc_event_kind::shrink_in_place: {
      // The block's tail becomes a header and free space.
      const block_view t = heap_view().block(e.other);
      run(t.offset, t.offset + H, used_byte, header_byte);
      run(t.offset + H, t.offset + H + t.space, used_byte, free_byte);
      break;
    }
    case alloc_event_kind::grow_in_place: {
      // Told before the list changes, the break already raised: the free
      // neighbour taken and the bytes the break gained come into use, and
      // the rest split off becomes a header and free space again.
      const heap_view heap;
      const in_place_growth g = growth_of(e);
      const std::uint64_t old_break = heap.height() - g.raise;
      std::uint64_t end = old_break;
      if (e.other != nullptr) {
        const std::uint64_t at = heap.offset(e.other);
        end = e.other == meta2 ? old_break : at + H + heap.block(e.other).space;
        run(at, at + H, header_byte, used_byte);
        run(at + H, end, free_byte, used_byte);
      }
      if (g.raise != 0) {
        rises(heap.height());
        run(old_break, heap.height(), no_byte, used_byte);
      }
      if (g.rest != 0) {
        const std::uint64_t rest = heap.offset(e.block) + H + g.size;
        run(rest, rest + H, used_byte, header_byte);
        run(rest + H, end, used_byte, free_byte);
      }
      break;
    }
    default:
      break;
  }
}
