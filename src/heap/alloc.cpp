#include "heap/alloc.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "heap/free_index.h"
#include "heap/heap_check.h"
#include "heap/program_break.h"

meta_struct* meta1 = nullptr;
meta_struct* meta2 = nullptr;
meta_struct* map1 = nullptr;
meta_struct* map2 = nullptr;

namespace {

int mode = -1;
// What a merge records beyond the two payloads: H under the whole rule.
std::size_t merge_header_bytes = 0;
// Whether the model maps large requests, and the mappings' lengths held.
bool mapping_on = false;
std::uint64_t mapped_now = 0;
// Whether resizes follow the in-place rule.
bool resize_in_place_on = false;
// Whether free blocks wait for a pass (deferred) or never merge: either way a
// block becomes free without merging, and the free index holds it.
bool coalesce_held = false;
bool coalesce_deferred = false;
// The free blocks examined by the placement decision being made, where next
// fit's search began, and the examined blocks recorded, up to the limit.
std::size_t examined_now = 0;
const meta_struct* search_start_now = nullptr;
std::size_t examined_limit = 0;
std::vector<const meta_struct*> examined_list;
// Next fit's rover, and whether next fit is the policy.
std::uintptr_t rover = 0;
bool next_fit_on = false;
// Whether a placement may take the index's answer in one descent: not
// under next fit, nor while every answer is checked.
bool plain_take = true;
// Whether a policy is chosen and the model asks for no mechanism beyond the
// plain one (no mappings, in-place resizes, held coalescing or next fit):
// each operation then takes its plain body, chosen by this one test, and
// the default run tests no setting of its own.
bool plain_ready = false;
void update_plain_ready() {
  plain_ready = mode != -1 && !mapping_on && !resize_in_place_on && !coalesce_held && !next_fit_on;
}
#ifdef HEAPFIT_VERIFY_INDEX
bool verify_index = true;
#else
bool verify_index = false;
#endif
std::size_t disagreements = 0;
std::size_t checks = 0;
#ifdef HEAPFIT_PLAIN_WALK
constexpr bool plain_walk = true;
#else
constexpr bool plain_walk = false;
#endif

std::vector<alloc_observer*> observers;

void observers_changed() { alloc_detail::observed = !observers.empty(); }

// Out of line, so that the steps a decision is told from stay small enough to
// be inlined where no one listens.
[[gnu::noinline]] void tell_observers(alloc_event_kind kind, meta_struct* block, meta_struct* other,
                                      std::uint64_t size, std::size_t block_size,
                                      alloc_fail_reason reason) {
  const alloc_event event{kind,
                          block,
                          other,
                          size,
                          block_size,
                          reason,
                          examined_now,
                          alloc_detail::current_command,
                          search_start_now};
  for (alloc_observer* o : observers) o->on_alloc_event(event);
  // The count belongs to the one placement decision it was made for; every
  // placement ends with a decision told, so the next starts from 0.
  examined_now = 0;
  search_start_now = nullptr;
  examined_list.clear();
}

// Tells the observers of a decision; with none attached it costs one branch.
inline void note(alloc_event_kind kind, meta_struct* block, meta_struct* other = nullptr,
                 std::uint64_t size = 0, std::size_t block_size = 0,
                 alloc_fail_reason reason = alloc_fail_reason::none) {
  if (alloc_observed()) tell_observers(kind, block, other, size, block_size, reason);
}

// ---- the building blocks: each keeps the list's invariants for its part ----

// Whether a block of `size` recorded bytes, asked for `wanted` of them, has
// room beyond them for a header and at least one byte: split leaves a block.
inline bool splits(std::size_t size, std::size_t wanted) { return size - wanted > H; }

// Where split puts the rest of `b` cut down to `wanted` bytes.
inline meta_struct* rest_of(meta_struct* b, std::size_t wanted) {
  return reinterpret_cast<meta_struct*>(static_cast<unsigned char*>(meta_payload(b)) + wanted);
}

// ---- mappings: each entry of at least the threshold outside the list ----

// Whether the heap limit leaves room for `more` bytes beside the break's
// height and the mappings held: the limit bounds the footprint, the heap
// and its mappings together, as a process's data limit bounds both.
[[gnu::noinline]] bool footprint_allows(std::uint64_t more) {
  const auto height = static_cast<std::uint64_t>(static_cast<unsigned char*>(break_current()) -
                                                 static_cast<unsigned char*>(break_base()));
  const std::uint64_t limit = break_limit();
  return height <= limit && mapped_now <= limit - height && more <= limit - height - mapped_now;
}

// A mapping of its own for `size` bytes, appended to the mappings held; null
// (told as a failure) when the limit or the system refuses it.
[[gnu::noinline]] meta_struct* map_entry(std::uint64_t size) {
  const std::uint64_t length = mapping_length(size);
  void* mapping = nullptr;
  if (length != 0 && length <= SIZE_MAX && footprint_allows(length)) {
    mapping = break_map(static_cast<std::size_t>(length));
  }
  if (mapping == nullptr) {
    note(alloc_event_kind::fail, nullptr, nullptr, size, 0, alloc_fail_reason::no_mapping);
    return nullptr;
  }
  auto* m = static_cast<meta_struct*>(mapping);
  meta_init(m, map2, nullptr, mapped_mark, static_cast<std::size_t>(size));
  if (map2 != nullptr) {
    meta_set_next(map2, m);
  } else {
    map1 = m;
  }
  map2 = m;
  mapped_now += length;
  note(alloc_event_kind::map, m, nullptr, size, static_cast<std::size_t>(length));
  return m;
}

// Gives `m`'s mapping back and takes it out of the mappings held.
[[gnu::noinline]] void unmap_entry(meta_struct* m) {
  const std::size_t size = meta_size(m);
  const auto length = static_cast<std::size_t>(mapping_length(size));
  note(alloc_event_kind::unmap, m, nullptr, size, length);
  meta_struct* before = meta_prev(m);
  meta_struct* after = meta_next(m);
  if (before != nullptr) {
    meta_set_next(before, after);
  } else {
    map1 = after;
  }
  if (after != nullptr) {
    meta_set_prev(after, before);
  } else {
    map2 = before;
  }
  mapped_now -= length;
  break_unmap(m, length);
}

// A new block in use of `size` bytes at the break, after meta2; null when the
// break cannot rise by size + H.
meta_struct* grow_heap(std::size_t size) {
  if (size > SIZE_MAX - H) return nullptr;
  if (mapped_now != 0 && !footprint_allows(size + H)) return nullptr;
  void* old_break = break_sbrk(size + H);
  if (old_break == nullptr) return nullptr;
  auto* block = static_cast<meta_struct*>(old_break);
  meta_init(block, meta2, nullptr, 0, size);
  if (meta2 != nullptr) {
    meta_set_next(meta2, block);
  } else {
    meta1 = block;
  }
  meta2 = block;
  note(alloc_event_kind::grow, block, nullptr, size, size);
  return block;
}

// Cuts `b` down to `wanted` bytes: the rest of its recorded size, less a
// header, becomes a free block right after it (space a recorded merge hid
// goes with the rest). Needs splits(meta_size(b), wanted). Neither the free
// index nor the observers hear of it: the caller tells them what it means.
meta_struct* split(meta_struct* b, std::size_t wanted) {
  const std::size_t size = meta_size(b);
  meta_struct* rest = rest_of(b, wanted);
  meta_struct* after = meta_next(b);
  meta_init(rest, b, after, 1, size - wanted - H);
  if (after != nullptr) {
    meta_set_prev(after, rest);
  } else {
    meta2 = rest;
  }
  meta_set_next(b, rest);
  meta_set_size(b, wanted);
  return rest;
}

// Absorbs `right`, a free block, into its predecessor `left`. Under the
// recorded rule only payload sizes add up: the absorbed header's bytes now
// lie inside left's space. Under the whole rule they are recorded too. Either
// way they are cleared so they never show as text. The free index is the
// caller's.
void absorb(meta_struct* left, meta_struct* right) {
  meta_struct* after = meta_next(right);
  meta_set_next(left, after);
  if (after != nullptr) {
    meta_set_prev(after, left);
  } else {
    meta2 = left;
  }
  const std::size_t header_bytes = merge_header_bytes;
  meta_set_size(left, meta_size(left) + meta_size(right) + header_bytes);
  // Observers still see the absorbed header: its offset and size; `size` is
  // the header bytes the merge recorded beyond the two payloads.
  note(alloc_event_kind::merge, left, right, header_bytes, meta_size(right));
  meta_clear(right);
}

// Gives free blocks at the end of the heap back to the break. None of them is
// in the free index: coalesce never indexes the block it leaves last.
[[gnu::always_inline]] inline void trim_tail() {
  while (meta2 != nullptr && meta_free(meta2) != 0) {
    meta_struct* last = meta2;
    meta_struct* before = meta_prev(last);
    const std::size_t size = meta_size(last);
    note(alloc_event_kind::trim, last, nullptr, 0, size);
    // The bytes up to the end of the page stay readable; a later block over
    // them must not find an old header there. Beyond the page the break
    // clears only the bytes the heap told it it wrote, and no header is told.
    meta_clear(last);
    if (!break_brk(last)) {
      // Lowering the break within the heap does not fail; were it ever to,
      // the block stays, so the list still tiles the heap up to the break.
      meta_init(last, before, nullptr, 1, size);
      return;
    }
    meta2 = before;
    if (meta2 != nullptr) {
      meta_set_next(meta2, nullptr);
    } else {
      meta1 = nullptr;
    }
  }
}

// Under the held rules every free block is indexed, the last ones too: they
// leave the index as they are trimmed.
void trim_indexed_tail() {
  for (meta_struct* b = meta2; b != nullptr && meta_free(b) != 0; b = meta_prev(b)) {
    free_index_remove(b, meta_size(b));
  }
  trim_tail();
}

// ---- the deferred rule: runs of adjacent free blocks wait for a pass ----

// The free blocks that had a free neighbour when they became free, with the
// sizes they had then. Every run of adjacent free blocks holds one that is
// still free with that size: a listed block taken for a request or absorbed
// by a growth loses its adjacencies, or leaves a new free block (a split's
// rest) that is listed in turn, and nothing else changes a free block until
// the pass. So the pass looks only here. An entry is trusted, and its header
// read, only while the free index holds it.
struct pass_candidate {
  meta_struct* block;
  std::size_t size;
};
std::vector<pass_candidate> candidates;

bool free_block(const meta_struct* b) { return b != nullptr && meta_free(b) != 0; }

// The candidates still free with their sizes, each once, in address order.
void sift_candidates() {
  std::erase_if(candidates,
                [](const pass_candidate& c) { return !free_index_contains(c.block, c.size); });
  std::sort(candidates.begin(), candidates.end(),
            [](const pass_candidate& a, const pass_candidate& b) { return a.block < b.block; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const pass_candidate& a, const pass_candidate& b) {
                                 return a.block == b.block;
                               }),
                   candidates.end());
}

// Lists `b`, a free block the index holds, when a neighbour is free too. The
// list is sifted once it outgrows the free blocks twice over, so it stays
// O(F) and each entry costs O(log F) amortised.
void remember_if_adjacent(meta_struct* b) {
  if (!free_block(meta_prev(b)) && !free_block(meta_next(b))) return;
  candidates.push_back({b, meta_size(b)});
  if (candidates.size() > 2 * free_index_count() + 64) sift_candidates();
}

// The pass for a request of `request` bytes that found no block: merges every
// run of adjacent free blocks in address order (a run of k blocks, k - 1
// merges into its first), each result joining the index as a new free block,
// then trims the free blocks at the end of the heap. O(C log C + M log F) for
// C candidates and M merges, which the releases it merges paid for.
[[gnu::noinline]] void coalescing_pass(std::uint64_t request) {
  sift_candidates();
  struct run {
    meta_struct* first;
    meta_struct* last;
  };
  std::vector<run> runs;
  const meta_struct* covered = nullptr;  // the last block of the run found last
  for (const pass_candidate& c : candidates) {
    if (covered != nullptr && c.block <= covered) continue;
    run r{c.block, c.block};
    while (free_block(meta_prev(r.first))) r.first = meta_prev(r.first);
    while (free_block(meta_next(r.last))) r.last = meta_next(r.last);
    if (r.first != r.last) runs.push_back(r);
    covered = r.last;
  }
  candidates.clear();
  note(alloc_event_kind::coalesce_pass, nullptr, nullptr, request, runs.size());
  for (const run& r : runs) {
    meta_struct* const end = meta_next(r.last);
    for (meta_struct* b = r.first; b != end; b = meta_next(b)) free_index_remove(b, meta_size(b));
    while (meta_next(r.first) != end) absorb(r.first, meta_next(r.first));
    free_index_add(r.first, meta_size(r.first));
  }
  trim_indexed_tail();
}

// A block just marked free under a held rule: indexed as it stands; under
// never the free end of the heap goes back to the break block by block.
[[gnu::noinline]] void settle_held(meta_struct* t) {
  free_index_add(t, meta_size(t));
  if (coalesce_deferred) return remember_if_adjacent(t);
  trim_indexed_tail();
}

// Absorbs the free neighbours of `t`, a block just marked free, and indexes
// the block that results in the place of the entries they had; a block now
// last stays out of the index, for trim_tail to give back. Returns it.
[[gnu::always_inline]] inline meta_struct* coalesce(meta_struct* t) {
  meta_struct* before = meta_prev(t);
  meta_struct* after = meta_next(t);
  const bool merge_before = before != nullptr && meta_free(before) != 0;
  const bool merge_after = after != nullptr && meta_free(after) != 0;
  const std::size_t before_size = merge_before ? meta_size(before) : 0;
  const std::size_t after_size = merge_after ? meta_size(after) : 0;
  if (merge_before) {
    absorb(before, t);
    t = before;
  }
  if (merge_after) absorb(t, after);
  // One entry changes where one would go and one come: a replace costs one
  // descent of the index, a removal and an addition two.
  const std::size_t size = meta_size(t);
  if (t == meta2) {
    if (merge_before) free_index_remove(before, before_size);
  } else if (merge_before) {
    if (merge_after) free_index_remove(after, after_size);
    free_index_replace(before, before_size, before, size);
  } else if (merge_after) {
    free_index_replace(after, after_size, t, size);
  } else {
    free_index_add(t, size);
  }
  return t;
}

// Hands out `b`, a free block already out of the free index, for `wanted`
// bytes, splitting off the rest as a free block when it can hold one.
inline meta_struct* hand_out(meta_struct* b, std::size_t wanted) {
  const std::size_t size = meta_size(b);
  meta_set_free(b, 0);
  if (!splits(size, wanted)) {
    note(alloc_event_kind::reuse, b, nullptr, wanted, size);
    return nullptr;
  }
  meta_struct* rest = split(b, wanted);
  note(alloc_event_kind::split, b, rest, wanted, size);
  return rest;
}

// ---- placement: the free index answers, a walk checks it where asked ----

// Builds the index anew for the policy and the list order; the free blocks
// join in address order.
void reindex() {
  free_index_reset(mode, alloc_detail::model.order);
  for (meta_struct* b = meta1; b != nullptr; b = meta_next(b)) {
    if (meta_free(b) != 0) free_index_add(b, meta_size(b));
  }
  next_fit_on = mode == 4;
  plain_take = !verify_index && !next_fit_on;
  update_plain_ready();
}

inline std::uintptr_t address_of(const meta_struct* b) {
  return reinterpret_cast<std::uintptr_t>(b);
}

// Where a block's space ends: where the next block starts, or at the break.
std::uintptr_t end_of(const meta_struct* b) {
  const meta_struct* after = meta_next(b);
  return after != nullptr ? address_of(after) : reinterpret_cast<std::uintptr_t>(break_current());
}

// Whether free block a comes before free block b in the list's order.
bool list_before(const meta_struct* a, const meta_struct* b) {
  switch (alloc_detail::model.order) {
    case list_order::lifo:
    case list_order::fifo: {
      std::uintptr_t ka = 0;
      std::uintptr_t kb = 0;
      free_index_join_key(a, ka);
      free_index_join_key(b, kb);
      return ka < kb;
    }
    case list_order::size:
      if (meta_size(a) != meta_size(b)) return meta_size(a) < meta_size(b);
      break;
    case list_order::address:
      break;
  }
  return a < b;
}

// What a walk of the list in its order would examine to choose `found`:
// first fit stops at the first free block that fits; best and worst fit
// look at every free block.
std::size_t free_blocks_examined(const meta_struct* found) {
  if (mode == 1 && found != nullptr) return free_index_rank(found, meta_size(found)) + 1;
  return free_index_count();
}

}  // namespace

void select_mode(char cr) {
  const int old_mode = mode;
  if (cr == 'F') {
    mode = 1;
  } else if (cr == 'B') {
    mode = 2;
  } else if (cr == 'W') {
    mode = 3;
  } else if (cr == 'N') {
    mode = 4;
  }
  if (mode != old_mode) reindex();
}

int placement_mode() { return mode; }
std::uintptr_t next_fit_rover() { return rover; }

meta_struct* find_block_walk(std::size_t size2) {
  if (mode == 4) {
    // From the first free block ending beyond the rover, up, then around.
    meta_struct* start = meta1;
    while (start != nullptr && (meta_free(start) == 0 || end_of(start) <= rover)) {
      start = meta_next(start);
    }
    for (meta_struct* b = start; b != nullptr; b = meta_next(b)) {
      if (meta_free(b) != 0 && meta_size(b) >= size2) return b;
    }
    for (meta_struct* b = meta1; b != start; b = meta_next(b)) {
      if (meta_free(b) != 0 && meta_size(b) >= size2) return b;
    }
    return nullptr;
  }
  meta_struct* kept = nullptr;
  for (meta_struct* b = meta1; b != nullptr; b = meta_next(b)) {
    if (meta_free(b) == 0 || meta_size(b) < size2) continue;
    if (kept == nullptr) {
      kept = b;
    } else if (mode == 1                         ? list_before(b, kept)
               : meta_size(b) != meta_size(kept) ? (mode == 2) == (meta_size(b) < meta_size(kept))
                                                 : list_before(b, kept)) {
      kept = b;
    }
  }
  return mode >= 1 && mode <= 3 ? kept : nullptr;
}

namespace {
meta_struct* next_fit_find(std::size_t size, std::size_t& examined);
}

meta_struct* find_block(std::size_t size2) {
#ifdef HEAPFIT_PLAIN_WALK
  // The reference build for benchmarks: every request walks the whole list
  // (next fit keeps its own search).
  if (mode != 4) return find_block_walk(size2);
#endif
  std::size_t examined = 0;
  meta_struct* found = mode == 4 ? next_fit_find(size2, examined) : free_index_find(size2);
  if (verify_index) {
    ++checks;
    if (found != find_block_walk(size2)) {
      ++disagreements;
#ifdef HEAPFIT_VERIFY_INDEX
      std::fprintf(stderr, "heapfit: the free index disagrees with the list walk\n");
      std::abort();
#endif
    }
  }
  return found;
}

namespace {
// The free index's entry for `b`, found for `wanted` bytes, changed as
// free_index_take changes it: the rest of a split takes its place, else it
// goes.
void unindex(meta_struct* b, std::size_t wanted) {
  const std::size_t size = meta_size(b);
  if (splits(size, wanted)) {
    free_index_replace(b, size, rest_of(b, wanted), size - wanted - H);
  } else {
    free_index_remove(b, size);
  }
}

// Next fit's search, from the rover: the start is the last free block at or
// below the rover when it ends beyond it, else the first above it. The
// blocks examined run from the start's rank up and around.
meta_struct* next_fit_find(std::size_t size, std::size_t& examined) {
  const std::size_t free_blocks = free_index_count();
  std::uintptr_t from = rover == UINTPTR_MAX ? rover : rover + 1;
  std::size_t start_rank = free_index_rank_of_address(from);
  if (start_rank > 0) {
    meta_struct* below = free_index_select(start_rank - 1);
    if (end_of(below) > rover) {
      from = address_of(below);
      --start_rank;
    }
  }
  if (alloc_observed()) search_start_now = free_index_select(start_rank);
  std::size_t rank = 0;
  meta_struct* found = free_index_first_fit_from(from, size, rank);
  if (found != nullptr) {
    examined = rank - start_rank + 1;
  } else if ((found = free_index_find_first_fit_ranked(size, rank)) != nullptr) {
    examined = free_blocks - start_rank + rank + 1;
  } else {
    examined = free_blocks;
  }
  if (examined_limit != 0) {
    for (std::size_t k = 0; k < examined && k < examined_limit; ++k) {
      examined_list.push_back(free_index_select((start_rank + k) % free_blocks));
    }
  }
  return found;
}

// Records the blocks a search in list order examined, the first
// `examined` of the list (first fit) or all of it (best and worst fit).
[[gnu::noinline]] void record_examined(std::size_t examined) {
  const std::size_t n = std::min(examined, examined_limit);
  const bool tree_in_list_order = mode == 1 || alloc_detail::model.order == list_order::size;
  if (tree_in_list_order) {
    for (std::size_t k = 0; k < n; ++k) examined_list.push_back(free_index_select(k));
  } else if (alloc_detail::model.order == list_order::address) {
    for (const meta_struct* b = meta1; b != nullptr && examined_list.size() < n; b = meta_next(b)) {
      if (meta_free(b) != 0 && free_index_contains(b, meta_size(b))) examined_list.push_back(b);
    }
  } else if (!free_index_first_joined(n, examined_list)) {
    // Best and worst fit over a join order keep the tree by size: without
    // the join order kept in order, the first keys are sought among all.
    std::vector<const meta_struct*> all;
    for (std::size_t k = 0; k < free_index_count(); ++k) all.push_back(free_index_select(k));
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const meta_struct* a, const meta_struct* b) { return list_before(a, b); });
    examined_list.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Moves the rover past a placement in the block just handed out.
inline void rover_after_placement(const meta_struct* b) { rover = end_of(b); }

// place for observers, a checked index or the reference walk: observers hear
// how many free blocks a walk would examine (under best and worst fit all of
// them; under first fit the answer's rank, which the index finds on its way
// down). Out of line, as none of them is the common run.
[[gnu::noinline]] meta_struct* place_with_care(std::size_t size) {
  meta_struct* found;
#ifndef HEAPFIT_PLAIN_WALK
  if (next_fit_on) {
    std::size_t examined = 0;
    found = next_fit_find(size, examined);
    if (alloc_observed()) examined_now = examined;
    if (verify_index) {
      ++checks;
      if (found != find_block_walk(size)) {
        ++disagreements;
#ifdef HEAPFIT_VERIFY_INDEX
        std::fprintf(stderr, "heapfit: the free index disagrees with the list walk\n");
        std::abort();
#endif
      }
    }
    if (found != nullptr) unindex(found, size);
    return found;
  }
  if (!verify_index && alloc_observed()) {
    if (mode != 1) {
      examined_now = free_index_count();
      if (examined_limit != 0) record_examined(examined_now);
      return free_index_take(size, H);
    }
    std::size_t rank = 0;
    found = free_index_find_first_fit_ranked(size, rank);
    examined_now = found != nullptr ? rank + 1 : free_index_count();
    if (examined_limit != 0) record_examined(examined_now);
    if (found != nullptr) unindex(found, size);
    return found;
  }
#endif
  found = find_block(size);
  if (alloc_observed()) {
    examined_now = free_blocks_examined(found);
    if (examined_limit != 0) record_examined(examined_now);
  }
  if (found != nullptr) unindex(found, size);
  return found;
}

// The free block the policy chooses for `size` bytes, already out of the free
// index (the rest it will split off indexed in its place), or null.
meta_struct* place(std::size_t size) {
  if (!plain_walk && plain_take && !alloc_observed()) return free_index_take(size, H);
  return place_with_care(size);
}

// A request as the list and the break take it. Where size_t is narrower
// than a request, one past its range is sought as SIZE_MAX bytes: no block
// records that many and the heap cannot grow by them, so it fails for no
// room after the same search, as it does on a 64-bit target.
inline std::size_t placed_size(std::uint64_t size) {
#if SIZE_MAX < UINT64_MAX
  if (size > SIZE_MAX) return SIZE_MAX;
#endif
  return static_cast<std::size_t>(size);
}

// ---- the operations: the bodies of m_malloc, m_free and m_realloc ----

// Under the deferred rule, the search again after a pass for a request that
// found no block; the two searches' examined blocks add up.
[[gnu::noinline]] meta_struct* place_after_pass(std::uint64_t size, std::size_t wanted) {
  const std::size_t first = examined_now;
  coalescing_pass(size);
  examined_now = 0;
  meta_struct* b = meta1 != nullptr ? place(wanted) : nullptr;
  examined_now += first;
  return b;
}

// allocate under any model; out of line, off the default run.
[[gnu::noinline]] void* allocate_modelled(std::uint64_t size) {
  if (mode == -1 || size == 0) {
    note(alloc_event_kind::fail, nullptr, nullptr, size, 0,
         mode == -1 ? alloc_fail_reason::no_policy : alloc_fail_reason::zero_bytes);
    return nullptr;
  }
  if (mapping_on && model_maps(size)) {
    meta_struct* m = map_entry(size);
    return m != nullptr ? meta_payload(m) : nullptr;
  }
  const std::size_t wanted = placed_size(size);
  meta_struct* b = meta1 != nullptr ? place(wanted) : nullptr;
  if (b == nullptr && coalesce_deferred && free_index_count() != 0) {
    b = place_after_pass(size, wanted);
  }
  if (b != nullptr) {
    meta_struct* rest = hand_out(b, wanted);
    // A rest beside a free block makes a run the pass must find.
    if (rest != nullptr && coalesce_deferred) remember_if_adjacent(rest);
  } else if ((b = grow_heap(wanted)) == nullptr) {
    note(alloc_event_kind::fail, nullptr, nullptr, size, 0, alloc_fail_reason::no_room);
    return nullptr;
  }
  // The rover follows every placement: past the block handed out or grown,
  // which is where the split's rest, the next block or the break begins.
  if (next_fit_on) rover_after_placement(b);
  return meta_payload(b);
}

void* allocate(std::uint64_t size) {
  if (__builtin_expect(!plain_ready, 0) || size == 0) return allocate_modelled(size);
  const std::size_t wanted = placed_size(size);
  meta_struct* b = meta1 != nullptr ? place(wanted) : nullptr;
  if (b != nullptr) {
    hand_out(b, wanted);
  } else if ((b = grow_heap(wanted)) == nullptr) {
    note(alloc_event_kind::fail, nullptr, nullptr, size, 0, alloc_fail_reason::no_room);
    return nullptr;
  }
  return meta_payload(b);
}

// release under any model; out of line, off the default run.
[[gnu::noinline]] void release_modelled(meta_struct* t) {
  if (mapping_on && meta_mapped(t)) return unmap_entry(t);
  meta_set_free(t, 1);
  note(alloc_event_kind::release, t, nullptr, meta_size(t), meta_size(t));
  if (coalesce_held) return settle_held(t);
  coalesce(t);
  trim_tail();
}

// One body for every release, with coalesce and trim inside it.
[[gnu::noinline]] void release(meta_struct* t) {
  if (__builtin_expect(!plain_ready, 0)) return release_modelled(t);
  meta_set_free(t, 1);
  note(alloc_event_kind::release, t, nullptr, meta_size(t), meta_size(t));
  coalesce(t);
  trim_tail();
}

// Copies a moving entry's bytes where a mapping may be an end: a plain copy
// where one is, the break's copy between blocks of the heap.
[[gnu::noinline]] void copy_mapped_entry(void* destination, void* source, std::size_t n) {
  const bool mapped_destination = meta_mapped(meta_of_payload(destination));
  if (!mapped_destination && !meta_mapped(meta_of_payload(source))) {
    return break_copy(destination, source, n);
  }
  std::memcpy(destination, source, n);
  if (!mapped_destination) break_note_written(destination, n);
}

// Copies a moving entry's bytes; without mappings both ends lie in the heap,
// and the break's copy stays inline in the resize, as it was before mappings.
inline void copy_entry(void* destination, void* source, std::size_t n) {
  if (__builtin_expect(mapping_on, 0)) return copy_mapped_entry(destination, source, n);
  break_copy(destination, source, n);
}

// Resizes `m`, a mapping: to at least the threshold it stays while its
// length would not change (recording the new size), else it moves to a new
// mapping, both held for the copy; below the threshold it moves into the
// heap. A resize to 0 bytes stays, as it does in the heap.
[[gnu::noinline]] void* resize_mapped(meta_struct* m, std::uint64_t size) {
  const std::size_t old_size = meta_size(m);
  if (size == 0 || (model_maps(size) && mapping_length(size) == mapping_length(old_size))) {
    note(alloc_event_kind::stay, m, nullptr, size, old_size);
    if (size != 0) meta_set_size(m, static_cast<std::size_t>(size));
    return meta_payload(m);
  }
  void* new_ptr = allocate(size);
  if (new_ptr == nullptr) return nullptr;
  const std::size_t copied = size < old_size ? static_cast<std::size_t>(size) : old_size;
  copy_entry(new_ptr, meta_payload(m), copied);
  note(alloc_event_kind::move, meta_of_payload(new_ptr), m, size, copied);
  unmap_entry(m);
  return new_ptr;
}

// Cuts `b` down to `wanted` bytes where it stands; its tail, which
// splits(meta_size(b), wanted) lets hold a header and a byte more, becomes a
// free block and goes the way of a released one.
void shrink_in_place(meta_struct* b, std::size_t wanted) {
  const std::size_t size = meta_size(b);
  meta_struct* tail = split(b, wanted);
  note(alloc_event_kind::shrink_in_place, b, tail, wanted, size);
  if (coalesce_held) return settle_held(tail);
  coalesce(tail);
  trim_tail();
}

// Grows `b` to `wanted` bytes where it stands, when its free right neighbour
// or the break can serve; false, changing nothing, when neither can.
bool grow_in_place(meta_struct* b, std::size_t wanted) {
  const std::size_t size = meta_size(b);
  meta_struct* right = meta_next(b);
  const bool right_free = right != nullptr && meta_free(right) != 0;
  const std::size_t right_size = right_free ? meta_size(right) : 0;
  const in_place_growth g = plan_in_place_growth(size, wanted, b == meta2, right_free, right_size,
                                                 right_free && right == meta2);
  if (!g.possible) return false;
  // Raising the break changes nothing in the list, so a break that cannot
  // rise leaves the resize to move.
  if (g.raise != 0 &&
      ((mapped_now != 0 && !footprint_allows(g.raise)) || break_sbrk(g.raise) == nullptr)) {
    return false;
  }
  note(alloc_event_kind::grow_in_place, b, g.absorbs ? right : nullptr, wanted, size);
  if (g.absorbs) {
    // The neighbour leaves the index and the list; its header becomes bytes
    // of b's space, cleared so they never show as text.
    // Only the deferred rule leaves a free last block, and indexes it.
    if (right != meta2 || coalesce_deferred) free_index_remove(right, right_size);
    meta_struct* after = meta_next(right);
    meta_set_next(b, after);
    if (after != nullptr) {
      meta_set_prev(after, b);
    } else {
      meta2 = b;
    }
    meta_clear(right);
    meta_set_size(b, size + H + right_size);
    if (g.rest != 0) {
      meta_struct* rest = split(b, wanted);
      free_index_add(rest, g.rest);
      if (coalesce_deferred) remember_if_adjacent(rest);
    }
  }
  meta_set_size(b, g.size);
  return true;
}

// Moves the bytes of `old_block` to a new block of `size` bytes and releases
// it; null, changing nothing, when no block can be had.
inline void* move_block(void* ptr, meta_struct* old_block, std::size_t old_size,
                        std::uint64_t size) {
  void* new_ptr = allocate(size);
  if (new_ptr == nullptr) return nullptr;
  // A large block is copied by its pages, leaving the never-written ones
  // unread; the new block's bytes come out the same as a plain copy's.
  copy_entry(new_ptr, ptr, old_size);
  note(alloc_event_kind::move, meta_of_payload(new_ptr), old_block, size, old_size);
  release(old_block);
  return new_ptr;
}

void* resize(void* ptr, std::uint64_t size) {
  meta_struct* old_block = meta_of_payload(ptr);
  const std::size_t old_size = meta_size(old_block);
  if (old_size >= size) {
    note(alloc_event_kind::stay, old_block, nullptr, size, old_size);
    return ptr;
  }
  return move_block(ptr, old_block, old_size, size);
}

// resize under any model; out of line, off the default run.
[[gnu::noinline]] void* resize_modelled(void* ptr, std::uint64_t size) {
  meta_struct* old_block = meta_of_payload(ptr);
  if (mapping_on && meta_mapped(old_block)) return resize_mapped(old_block, size);
  if (!resize_in_place_on) return resize(ptr, size);
  const std::size_t old_size = meta_size(old_block);
  if (old_size >= size) {
    if (splits(old_size, static_cast<std::size_t>(size))) {
      shrink_in_place(old_block, static_cast<std::size_t>(size));
    } else {
      note(alloc_event_kind::stay, old_block, nullptr, size, old_size);
    }
    return ptr;
  }
  if (grow_in_place(old_block, placed_size(size))) return ptr;
  return move_block(ptr, old_block, old_size, size);
}
}  // namespace

void set_index_verification(bool on) {
  verify_index = on;
  plain_take = !verify_index && !next_fit_on;
}
void set_examined_record_limit(std::size_t limit) {
  examined_limit = limit;
  free_index_keep_join_order(limit != 0);
}
const std::vector<const meta_struct*>& examined_blocks() { return examined_list; }
std::size_t index_disagreements() { return disagreements; }
std::size_t index_checks() { return checks; }

// The checking build walks the whole heap after every operation.
#ifdef HEAPFIT_CHECK
constexpr bool check_every_operation = true;
#else
constexpr bool check_every_operation = false;
#endif

void* m_malloc(std::uint64_t size) {
  void* ptr = allocate(size);
  if constexpr (check_every_operation) check_heap_or_abort("m_malloc", nullptr, size);
  return ptr;
}

void m_free(void* ptr) {
  if (ptr != nullptr) release(meta_of_payload(ptr));
  if constexpr (check_every_operation) check_heap_or_abort("m_free", ptr, 0);
}

void* m_realloc(void* ptr, std::uint64_t size) {
  void* moved = ptr == nullptr                      ? allocate(size)
                : __builtin_expect(!plain_ready, 0) ? resize_modelled(ptr, size)
                                                    : resize(ptr, size);
  if constexpr (check_every_operation) check_heap_or_abort("m_realloc", ptr, size);
  return moved;
}

void alloc_reset() {
  // Every mapping goes back unheard: a reset is no decision.
  while (map1 != nullptr) {
    meta_struct* next = meta_next(map1);
    break_unmap(map1, static_cast<std::size_t>(mapping_length(meta_size(map1))));
    map1 = next;
  }
  map2 = nullptr;
  mapped_now = 0;
  candidates.clear();
  meta1 = nullptr;
  meta2 = nullptr;
  mode = -1;
  rover = 0;
  set_heap_model(heap_model{});
  reindex();
  break_reset();
}

heap_model alloc_detail::model;

void set_heap_model(const heap_model& model) {
  const bool reorder = model.order != alloc_detail::model.order;
  alloc_detail::model = model;
  if (reorder) reindex();
  merge_header_bytes = model.merge == merge_rule::whole ? H : 0;
  mapping_on = model.mmap_threshold != 0;
  resize_in_place_on = model.resize == resize_rule::in_place;
  coalesce_held = model.coalesce != coalesce_rule::immediate;
  coalesce_deferred = model.coalesce == coalesce_rule::deferred;
  update_plain_ready();
}

std::uint64_t mapped_bytes() { return mapped_now; }

const char* merge_rule_name(merge_rule rule) {
  return rule == merge_rule::whole ? "whole" : "recorded";
}

const char* resize_rule_name(resize_rule rule) {
  return rule == resize_rule::in_place ? "in-place" : "move";
}

const char* coalesce_rule_name(coalesce_rule rule) {
  return rule == coalesce_rule::deferred ? "deferred"
         : rule == coalesce_rule::never  ? "never"
                                         : "immediate";
}

bool alloc_detail::observed = false;
const void* alloc_detail::current_command = nullptr;

void add_alloc_observer(alloc_observer* observer) {
  observers.push_back(observer);
  observers_changed();
}

void remove_alloc_observer(alloc_observer* observer) {
  std::erase(observers, observer);
  observers_changed();
}

void clear_alloc_observers() {
  observers.clear();
  observers_changed();
}

namespace {
alloc_event command_event(alloc_event_kind kind, const void* context) {
  return alloc_event{kind,         nullptr, nullptr, 0, 0, alloc_fail_reason::none,
                     examined_now, context, nullptr};
}
}  // namespace

void alloc_observer::on_command_begin(const void* context) {
  on_alloc_event(command_event(alloc_event_kind::command_begin, context));
}

void alloc_observer::on_command_end(const void* context) {
  on_alloc_event(command_event(alloc_event_kind::command_end, context));
}

void alloc_detail::begin_command(const void* context) {
  current_command = context;
  for (alloc_observer* o : observers) o->on_command_begin(context);
}

void alloc_detail::end_command() {
  if (current_command == nullptr) return note(alloc_event_kind::command_end, nullptr);
  for (alloc_observer* o : observers) o->on_command_end(current_command);
  current_command = nullptr;
}
