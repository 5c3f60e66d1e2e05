/*
 * Proves the heap's bookkeeping sound by walking it read-only and returning a message for the
 * first breach found. The mappings and the free index are checked on their own first; then one
 * pass over the block list compares headers, addresses and the break, and looks each free block up
 * in the index. Comparing counts at the end completes the match between list and index. The
 * aborting wrapper adds the operation that came before, and a separate printer renders both lists
 * as short text. All of it reads the allocator's globals directly, so it must run between
 * allocator calls, not during one.
 */
#include "heap/heap_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "heap/alloc.h"
#include "heap/free_index.h"
#include "heap/program_break.h"

namespace {
// Integers allow ordering and subtraction between headers that a damaged list may have left
// unrelated.
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The invariants as alloc.h numbers them, the free index's agreement with
// the list last.
const char* const invariant[] = {
    "",
    "invariant 1, next from meta1 reaches meta2 and prev mirrors next",
    "invariant 2, headers ascend and each block's space ends where the next begins",
    "invariant 3, the last block is in use",
    "invariant 4, no two neighbouring blocks are both free",
    "invariant 5, a block's recorded size never exceeds its space",
    "invariant 6, the free index holds exactly the free blocks",
    "invariant 7, the mappings run from map1 to map2, marked, their lengths the mapped bytes",
};
// `n` indexes the table directly, so it must be 1 to 7.
std::string broken(int n, const std::string& detail) { return invariant[n] + (": " + detail); }

// The free index on its own: kept in the policy's order, and sound in itself.
std::string check_index_itself() {
  // Compared first, since the soundness of the index's order means little if it is kept for
  // another policy.
  if (free_index_mode() != placement_mode()) {
    return broken(6, "the free index keeps the order of mode " + std::to_string(free_index_mode()) +
                         ", the policy is mode " + std::to_string(placement_mode()));
  }
  const std::string problem = free_index_check();
  return problem.empty() ? "" : broken(6, "the free index " + problem);
}

// The allocator never indexes a block it is about to trim, but at rest the
// last block is in use (or, under the deferred rule, indexed), so every free
// block of the list is indexed (the walk looks each one up). With no policy
// the index holds nothing.
std::string check_index_count(std::size_t free_blocks) {
  const std::size_t expected = placement_mode() == -1 ? 0 : free_blocks;
  if (free_index_count() != expected) {
    return broken(6, "the free index holds " + std::to_string(free_index_count()) +
                         " entries, the list " + std::to_string(free_blocks) + " free blocks" +
                         (placement_mode() == -1 ? " and no policy" : ""));
  }
  return "";
}

// The mappings held, outside the list: linked both ways, oldest first, each
// marked and of at least the threshold, their lengths adding up.
std::string check_mappings() {
  if ((map1 == nullptr) != (map2 == nullptr)) return broken(7, "only one end is null");
  std::uint64_t length = 0;
  std::size_t index = 0;
  const meta_struct* before = nullptr;
  for (const meta_struct* m = map1; m != nullptr; before = m, m = meta_next(m), ++index) {
    const std::string at = "mapping " + std::to_string(index) + ": ";
    // This also stops a circular list: a mapping reached a second time has a different one before
    // it than its prev names.
    if (meta_prev(m) != before) return broken(7, at + "prev does not name the mapping before");
    if (!meta_mapped(m)) return broken(7, at + "its header is not marked as mapped");
    if (!model_maps(meta_size(m))) {
      return broken(7,
                    at + "records " + std::to_string(meta_size(m)) + " bytes, below the threshold");
    }
    length += mapping_length(meta_size(m));
  }
  // `before` is now the last mapping visited, or null if there was none, which matches a null
  // map2.
  if (before != map2) return broken(7, "next from map1 does not reach map2");
  if (length != mapped_bytes()) {
    return broken(7, "the mappings add up to " + std::to_string(length) +
                         " bytes, the count says " + std::to_string(mapped_bytes()));
  }
  return "";
}
}  // namespace

std::string check_heap() {
  // The index is checked before the walk because the walk's lookups rely on it.
  if (std::string problem = check_mappings(); !problem.empty()) return problem;
  if (std::string problem = check_index_itself(); !problem.empty()) return problem;
  // With no region reserved both addresses are 0, so an empty list still passes.
  const std::uintptr_t base = address(break_base());
  const std::uintptr_t top = address(break_current());
  if ((meta1 == nullptr) != (meta2 == nullptr))
    return broken(1, "only one end of the list is null");
  if (meta1 == nullptr) {
    if (top != base) {
      return broken(
          2, "empty list but the break is " + std::to_string(top - base) + " bytes above the base");
    }
    return check_index_count(0);
  }
  if (address(meta1) != base) return broken(2, "the first header is not at the start of the heap");
  if (meta_prev(meta1) != nullptr) return broken(1, "meta1 has a prev");
  const bool indexed = placement_mode() != -1;
  // The held coalescing rules leave free neighbours apart, and the deferred
  // one a free block at the end until its pass.
  const coalesce_rule rule = current_heap_model().coalesce;
  // Immediate coalescing allows neither exception, deferred allows both, and any other rule allows
  // free neighbours only.
  const bool free_last_allowed = rule == coalesce_rule::deferred;
  const bool free_neighbours_allowed = rule != coalesce_rule::immediate;
  std::size_t index = 0;
  std::size_t free_blocks = 0;
  const meta_struct* before = nullptr;
  for (const meta_struct* b = meta1; b != nullptr; before = b, b = meta_next(b), ++index) {
    const std::string at = "block " + std::to_string(index) + ": ";
    // Tested before any field of `b` is read, so a stray next pointer is reported rather than
    // followed.
    if (address(b) < base || address(b) + H > top) return broken(2, at + "header outside the heap");
    if (meta_prev(b) != before) return broken(1, at + "prev does not name the block before");
    const int f = meta_free(b);
    if (f != 0 && f != 1) return broken(1, at + "free is " + std::to_string(f));
    const meta_struct* after = meta_next(b);
    if (after == nullptr && f != 0 && !free_last_allowed) {
      // Drops the trailing ": ", so "block 3: " ends the message as "block 3".
      return broken(3, at.substr(0, at.size() - 2));
    }
    if (!free_neighbours_allowed && before != nullptr && f == 1 && meta_free(before) == 1) {
      return broken(4, at.substr(0, at.size() - 2));
    }
    if (after == nullptr && b != meta2) return broken(1, at + "the list ends before meta2");
    if (after != nullptr && address(after) <= address(b))
      return broken(2, at + "next is not above it");
    const std::uintptr_t space_end = after == nullptr ? top : address(after);
    const std::uintptr_t space_start = address(b) + H;
    // Without this the unsigned subtraction below would wrap to a huge space, and any recorded
    // size would seem to fit.
    if (space_end < space_start) return broken(2, at + "next header overlaps this header");
    const std::size_t space = space_end - space_start;
    const std::size_t size = meta_size(b);
    if (size > space) return broken(5, at + "recorded size exceeds the space");
    // Space beyond the recorded size only ever comes from absorbed headers.
    if ((space - size) % H != 0) return broken(5, at + "slack is not a whole number of headers");
    if (f == 1) {
      ++free_blocks;
      // Finding every free block shows that the index lacks none; the equal counts checked after
      // the loop then rule out extra entries.
      if (indexed && !free_index_contains(b, size)) {
        return broken(
            6, at + "free block of " + std::to_string(size) + " bytes is not in the free index");
      }
    }
    // Bounds the walk by the number of headers that could fit below the break.
    if (index > (top - base) / H) return broken(1, "the list does not end");
  }
  return check_index_count(free_blocks);
}

void check_heap_or_abort(const char* operation, const void* payload, std::uint64_t size) {
  const std::string problem = check_heap();
  if (problem.empty()) return;
  std::string after = operation;
  // Gives "m_free of the block at offset 0", "m_malloc of 24 bytes" or "m_realloc of the block at
  // offset 0 to 24 bytes". The header lies H bytes below the payload, so the offset is the
  // header's.
  if (payload != nullptr) {
    after +=
        " of the block at offset " + std::to_string(address(payload) - H - address(break_base()));
  }
  if (payload == nullptr || std::string_view(operation) == "m_realloc") {
    after += (payload != nullptr ? " to " : " of ") + std::to_string(size) + " bytes";
  }
  std::fprintf(stderr, "heapfit: heap check failed after %s: %s\n", after.c_str(), problem.c_str());
  std::abort();
}

// Checks nothing itself: it relies on both lists ending in null.
std::string heap_shape() {
  std::string shape;
  for (const meta_struct* b = meta1; b != nullptr; b = meta_next(b)) {
    if (!shape.empty()) shape += ' ';
    shape += meta_free(b) != 0 ? 'F' : 'U';
    shape += std::to_string(meta_size(b));
  }
  for (const meta_struct* m = map1; m != nullptr; m = meta_next(m)) {
    if (!shape.empty()) shape += ' ';
    shape += 'M' + std::to_string(meta_size(m));
  }
  return shape;
}
