// The heap allocator: one doubly linked list of block headers in address
// order, from meta1 to meta2, grown and shrunk through the program break.
//
// A block is a header followed directly by its payload; the payload pointer
// handed to callers is the header's address + H. Sizes are never rounded, so
// headers lie at any byte address: header bytes are read and written only
// through the accessors below.
//
// Between operations the block list keeps these invariants, which
// heap/heap_check.h walks:
//  1. next from meta1 reaches meta2, whose next is null; prev mirrors next.
//  2. headers ascend in address; each block's space ends where the next header
//     begins, and the last block's space ends at the break;
//  3. the last block is in use (not under the deferred coalescing rule);
//  4. no two neighbouring blocks are both free (only under the immediate
//     coalescing rule);
//  5. a block's recorded size never exceeds its space;
//  6. the free index holds exactly the free blocks, under their sizes;
//  7. the mappings held (see below) link from map1 to map2, each marked as
//     mapped and of at least the threshold; their lengths add up to
//     mapped_bytes().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "heap/free_index.h"

// The header keeps the 64-bit layout on every target, so that H, which shows
// in the report through the split rule, is 32 everywhere: where pointers are
// 4 bytes, each pointer fills the low half of an 8-byte slot (the high half
// stays zero) and the size is a 64-bit quantity at offset 24.
#if UINTPTR_MAX > 0xffffffffu
struct meta_struct {
  meta_struct* prev;
  meta_struct* next;
  int free;
  std::size_t size;
};
#else
struct meta_struct {
  meta_struct* prev;
  std::uint32_t prev_high;
  meta_struct* next;
  std::uint32_t next_high;
  int free;
  alignas(8) std::uint64_t size;
};
#endif
using meta = meta_struct;
// The size field's own type: size_t on 64-bit targets, a 64-bit quantity
// where size_t is narrower; a recorded size always fits size_t either way.
using meta_size_field = decltype(meta_struct::size);

// H, the header size.
inline constexpr std::size_t H = sizeof(meta_struct);

static_assert(std::is_standard_layout_v<meta_struct> && std::is_trivially_copyable_v<meta_struct>);
static_assert(offsetof(meta_struct, prev) == 0 && offsetof(meta_struct, next) == 8);
static_assert(offsetof(meta_struct, free) == 16 && offsetof(meta_struct, size) == 24);
static_assert(sizeof(meta_size_field) == 8 && H == 32, "H is 32 bytes on every target");

// ---- header accessors: the only code that touches header bytes ----

namespace meta_detail {
inline unsigned char* bytes(const meta_struct* m) {
  return reinterpret_cast<unsigned char*>(const_cast<meta_struct*>(m));
}
template <typename T>
inline T load(const meta_struct* m, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes(m) + offset, sizeof value);
  return value;
}
template <typename T>
inline void store(meta_struct* m, std::size_t offset, T value) {
  std::memcpy(bytes(m) + offset, &value, sizeof value);
}
}  // namespace meta_detail

inline meta_struct* meta_prev(const meta_struct* m) {
  return meta_detail::load<meta_struct*>(m, offsetof(meta_struct, prev));
}
inline meta_struct* meta_next(const meta_struct* m) {
  return meta_detail::load<meta_struct*>(m, offsetof(meta_struct, next));
}
inline int meta_free(const meta_struct* m) {
  return meta_detail::load<int>(m, offsetof(meta_struct, free));
}
inline std::size_t meta_size(const meta_struct* m) {
  return static_cast<std::size_t>(
      meta_detail::load<meta_size_field>(m, offsetof(meta_struct, size)));
}
inline void meta_set_prev(meta_struct* m, meta_struct* v) {
  meta_detail::store(m, offsetof(meta_struct, prev), v);
}
inline void meta_set_next(meta_struct* m, meta_struct* v) {
  meta_detail::store(m, offsetof(meta_struct, next), v);
}
inline void meta_set_free(meta_struct* m, int v) {
  meta_detail::store(m, offsetof(meta_struct, free), v);
}
inline void meta_set_size(meta_struct* m, std::size_t v) {
  meta_detail::store(m, offsetof(meta_struct, size), static_cast<meta_size_field>(v));
}
// Writes a whole header; padding bytes become zero.
inline void meta_init(meta_struct* m, meta_struct* prev, meta_struct* next, int free,
                      std::size_t size) {
  // Field by field, straight into place: no copy of a header built aside.
  constexpr std::size_t padding_at = offsetof(meta_struct, free) + sizeof(int);
  if constexpr (sizeof(meta_struct*) < 8) {
    // The pointer slots' high halves.
    std::memset(meta_detail::bytes(m) + sizeof(meta_struct*), 0, 8 - sizeof(meta_struct*));
    std::memset(meta_detail::bytes(m) + 8 + sizeof(meta_struct*), 0, 8 - sizeof(meta_struct*));
  }
  meta_set_prev(m, prev);
  meta_set_next(m, next);
  meta_set_free(m, free);
  std::memset(meta_detail::bytes(m) + padding_at, 0, offsetof(meta_struct, size) - padding_at);
  meta_set_size(m, size);
}
// Zeroes a header that has left the list, so its bytes never resurface as
// payload text of a later block.
inline void meta_clear(meta_struct* m) { std::memset(meta_detail::bytes(m), 0, H); }

inline void* meta_payload(meta_struct* m) { return meta_detail::bytes(m) + H; }
inline meta_struct* meta_of_payload(void* ptr) {
  return reinterpret_cast<meta_struct*>(static_cast<unsigned char*>(ptr) - H);
}

// Hints that a block will soon be used: its header and first payload bytes,
// then its neighbours' headers (read from its own, which nothing changes).
// They take a live block's payload and only warm the cache.
inline void meta_prefetch(const void* payload) {
  const auto* p = static_cast<const unsigned char*>(payload);
  __builtin_prefetch(p - H);
  __builtin_prefetch(p + 32);
}
inline void meta_prefetch_neighbours(const void* payload) {
  const meta_struct* m = meta_of_payload(const_cast<void*>(payload));
  if (const meta_struct* prev = meta_prev(m)) __builtin_prefetch(prev);
  if (const meta_struct* next = meta_next(m)) __builtin_prefetch(next);
}

// ---- allocator state and operations ----

extern meta_struct* meta1;  // first header, or null
extern meta_struct* meta2;  // last header, or null

// Sets the placement policy: "F" first fit, "B" best fit, "W" worst fit, "N"
// next fit; any other character leaves it unchanged (initially none, and
// every request fails).
//
// Next fit searches the address-ordered list from a rover: from the first
// free block that ends (where the next block starts, or at the break)
// strictly beyond it, up in address order, then once around from the lowest.
// Each placement of a request in the heap sets the rover: to the split
// remainder's address, to the next block's address for a block taken whole,
// to the new break for a block grown at the break. Nothing else moves it;
// it starts at 0.
void select_mode(char cr);
int placement_mode();  // -1 none, 1 first, 2 best, 3 worst, 4 next fit
// Next fit's rover, an address; 0 before any placement.
std::uintptr_t next_fit_rover();

// The free block the policy chooses for size2 bytes, or null.
meta_struct* find_block(std::size_t size2);
// The same answer found by walking the whole block list.
meta_struct* find_block_walk(std::size_t size2);
// Checks every find_block answer against the walk and counts disagreements
// (debug builds check always, and abort on the first); index_checks counts
// the answers checked.
void set_index_verification(bool on);
std::size_t index_disagreements();
std::size_t index_checks();

// Requests are 64-bit on every target, as scripts and traces write them:
// where size_t is narrower, a request past its range fails for no room, as
// it does on a 64-bit target, and observers hear its size whole.
//
// A payload of at least `size` bytes, or null: no policy, a request of 0
// bytes, or a heap that cannot grow by size + H. Null changes nothing.
void* m_malloc(std::uint64_t size);
// Releases a payload; merges it with free neighbours and gives free blocks at
// the end of the heap back to the break, as the coalescing rule says
// (heap_model::coalesce). Null does nothing.
void m_free(void* ptr);
// Returns ptr when its block already records at least `size` bytes; otherwise
// moves the bytes to a new block and releases the old one. Null ptr acts as
// m_malloc(size). When the new block cannot be had, returns null and leaves
// ptr and its bytes untouched. Under the in-place resize rule a block first
// shrinks or grows where it stands (heap_model::resize).
void* m_realloc(void* ptr, std::uint64_t size);

// Forgets every block, gives all memory back, clears the policy and sets the
// model back to its defaults.
void alloc_reset();

// ---- model settings: how the mechanism treats what the policies decide ----

// What a merged block records. `recorded` adds only the payload sizes, so the
// absorbed header's bytes lie hidden in the block's space until a trim gives
// them back; `whole` records all of its space, as a coalescing allocator does.
enum class merge_rule { recorded, whole };
// How a resize treats its block. `move` keeps a block that records enough and
// moves any other; `in_place` cuts a shrinking block's tail off as a free
// block, and grows a block where it stands when its free right neighbour or
// the break can serve, moving it only when neither can.
enum class resize_rule { move, in_place };
// When free neighbours merge. `immediate` merges a block with its free
// neighbours as it becomes free and trims the free end of the heap at once;
// `deferred` leaves free blocks as they are until a request finds none that
// fits, when one coalescing pass merges every run of adjacent free blocks and
// trims the end before the search runs again; `never` merges nothing, and
// still trims free blocks at the end one by one.
enum class coalesce_rule { immediate, deferred, never };
struct heap_model {
  merge_rule merge = merge_rule::recorded;
  // Every request is rounded up to a multiple of this power of two (1 to
  // largest_align) before it reaches m_malloc or m_realloc.
  std::size_t align = 1;
  resize_rule resize = resize_rule::move;
  // A request of at least this many bytes (after the alignment) is served
  // outside the block list, by a mapping of its own; 0, the default, maps
  // nothing.
  std::uint64_t mmap_threshold = 0;
  coalesce_rule coalesce = coalesce_rule::immediate;
  // The named model (--model) these settings started from, its parts
  // perhaps overridden one by one; null for none. The mechanism never reads
  // it: the views name it beside the parts.
  const char* name = nullptr;
  // The order of the free list: what first fit searches, and how best and
  // worst fit break ties (the first in list order of equally good blocks).
  // A block joins the list when it becomes free (a release, a split's rest,
  // a merge's result, which joins as a new block): at the front for lifo,
  // at the back for fifo, in place for address and size.
  list_order order = list_order::address;

  bool operator==(const heap_model&) const = default;
};
inline constexpr std::size_t largest_align = 4096;
// --model=libc: the settings under which a replay resembles the C library's
// allocator here (glibc's malloc): chunks coalesced whole, 16-byte
// alignment, realloc in place, and requests of 128 KiB or more in mappings
// of their own (its default M_MMAP_THRESHOLD).
inline constexpr heap_model libc_model{.merge = merge_rule::whole,
                                       .align = 16,
                                       .resize = resize_rule::in_place,
                                       .mmap_threshold = std::uint64_t{128} << 10,
                                       .name = "libc"};
const char* merge_rule_name(merge_rule rule);    // "recorded" or "whole"
const char* resize_rule_name(resize_rule rule);  // "move" or "in-place"
// "immediate", "deferred" or "never".
const char* coalesce_rule_name(coalesce_rule rule);

// How a block of recorded size `size` grows in place to `wanted` bytes, from
// what lies after it: its right neighbour when that is free (of recorded
// size `right_size`, and perhaps the last block), or the break when the
// block is itself the last. The block takes its free neighbour whole, header
// included, and splits off the rest as a request would; a last block, or a
// free last neighbour too small, makes up the difference by raising the
// break. Sizes are recorded sizes: bytes a recorded merge hid stay beyond
// them, carried along.
struct in_place_growth {
  bool possible = false;
  bool absorbs = false;   // takes the free right neighbour
  std::size_t size = 0;   // what the block records afterwards
  std::size_t rest = 0;   // the free block split off after it, 0 for none
  std::size_t raise = 0;  // how far the break rises
};
inline in_place_growth plan_in_place_growth(std::size_t size, std::size_t wanted, bool last,
                                            bool right_free, std::size_t right_size,
                                            bool right_last) {
  in_place_growth g;
  if (right_free && size + H + right_size >= wanted) {
    const std::size_t whole = size + H + right_size;
    g.possible = g.absorbs = true;
    if (whole - wanted > H) {
      g.size = wanted;
      g.rest = whole - wanted - H;
    } else {
      g.size = whole;
    }
  } else if (last) {
    g.possible = true;
    g.size = wanted;
    g.raise = wanted - size;
  } else if (right_free && right_last) {
    g.possible = g.absorbs = true;
    g.size = wanted;
    g.raise = wanted - (size + H + right_size);
  }
  return g;
}

// Set between runs, before the first allocation.
void set_heap_model(const heap_model& model);
namespace alloc_detail {
extern heap_model model;
}
inline const heap_model& current_heap_model() { return alloc_detail::model; }
// The size asked of the allocator for `asked` bytes, rounded up to the
// model's alignment. A size whose rounding would wrap stays as it is: no heap
// can hold it anyway.
inline std::uint64_t model_request_size(std::uint64_t asked) {
  const std::uint64_t mask = alloc_detail::model.align - 1;
  if (asked > UINT64_MAX - mask) return asked;
  return (asked + mask) & ~mask;
}

// ---- mapped entries: requests served outside the block list ----

// Each mapping holds a header and its payload, as a block does, and is
// mapping_length(size) bytes long: the request and H, rounded up to whole
// pages. Its header's `free` is mapped_mark, and its prev and next link the
// mappings held, oldest first, from map1 to map2; the block list never
// names one. A mapping is given back as soon as it is released.
inline constexpr std::size_t mapping_page = 4096;
inline constexpr int mapped_mark = 2;
extern meta_struct* map1;  // the oldest mapping held, or null
extern meta_struct* map2;  // the newest, or null
inline bool meta_mapped(const meta_struct* m) { return meta_free(m) == mapped_mark; }
// The bytes of a mapping for `size` bytes, or 0 when that would wrap.
inline std::uint64_t mapping_length(std::uint64_t size) {
  constexpr std::uint64_t page_mask = mapping_page - 1;
  if (size > UINT64_MAX - H - page_mask) return 0;
  return (size + H + page_mask) & ~page_mask;
}
// Whether the model serves a request of `size` bytes by a mapping.
inline bool model_maps(std::uint64_t size) {
  const std::uint64_t threshold = alloc_detail::model.mmap_threshold;
  return threshold != 0 && size >= threshold;
}
// The mappings' lengths added up.
std::uint64_t mapped_bytes();

// ---- decisions, observable at one place ----

enum class alloc_event_kind {
  command_begin,  // a caller's command starts: `context` says which
  command_end,    // the command is done
  grow,           // a new block at the end of the heap
  reuse,          // a free block handed out whole
  split,          // a free block handed out in part; `other` is the free remainder
  release,        // `block` was released, before any merge or trim
  merge,          // `other` was absorbed into `block`
  trim,           // `block` left the list and the break dropped to its header
  fail,           // a request returned null; `reason` says why
  stay,           // a resize left its block where it was
  move,           // a resize moved its bytes from `other` to `block`
  map,            // `block` is a mapping of its own of block_size bytes for the request
  unmap,          // `block`'s mapping of block_size bytes was given back
  // A resize cut `block` down to `size` bytes where it stands, from its
  // recorded `block_size`: `other` is its tail, now a free block, which is
  // then treated as a released block is (merged and trimmed).
  shrink_in_place,
  // A resize is about to grow `block` to `size` bytes where it stands, from
  // its recorded `block_size`; `other` is the free right neighbour it takes,
  // or null, and plan_in_place_growth says the rest. Told before the list
  // changes, with the break already raised.
  grow_in_place,
  // Under the deferred coalescing rule, a request of `size` bytes found no
  // free block that fits: a pass is about to merge `block_size` runs of
  // adjacent free blocks (told as merges, in address order) and trim the
  // free blocks at the end of the heap; the search then runs again.
  // `examined` is the first search's.
  coalesce_pass,
};

enum class alloc_fail_reason {
  none,
  no_policy,   // no placement policy was chosen
  zero_bytes,  // a request of 0 bytes
  no_room,     // the heap cannot grow by the request and a header
  no_mapping,  // a mapping for the request would take the heap and its mappings
               // past the heap limit, or the system refused it
};

struct alloc_event {
  alloc_event_kind kind;
  meta_struct* block;
  meta_struct* other;
  // The request, where there is one (a failed one may exceed size_t where
  // size_t is narrower); for a merge, the header bytes it recorded beyond the
  // two payloads (H under the whole rule, else 0).
  std::uint64_t size;
  // The recorded size before the decision: of the chosen block (grow, reuse,
  // split), the released, trimmed or staying block, the absorbed block of a
  // merge, and the bytes a move copied; for a map or unmap, the mapping's
  // length.
  std::size_t block_size;
  alloc_fail_reason reason;
  // grow, reuse, split and a fail for no room: the free blocks a walk of the
  // list in address order examines to make this placement decision (up to
  // and including the chosen one under first fit, all of them otherwise);
  // after a coalescing pass, the two searches' counts added.
  std::size_t examined;
  // The caller's account of the command the decision belongs to, as it gave
  // it to alloc_begin_command, valid until the command's end; null outside
  // any command. The allocator hands it on and never reads it.
  const void* context;
  // Next fit's grow, reuse, split and fail for no room: the free block its
  // search began at (before the decision changed the list), or null when it
  // began at the lowest one because none ends beyond the rover, or found
  // the list empty.
  const meta_struct* search_start = nullptr;
};

// The free blocks the placement decision being told examined, in the order
// examined, up to the limit set (0, the default, records none): their
// headers' addresses before the decision changed the list. Valid while the
// decision is told.
void set_examined_record_limit(std::size_t limit);
const std::vector<const meta_struct*>& examined_blocks();

// What a grow_in_place event's block is about to become: the event comes
// before the list changes, so its neighbour's header still reads.
inline in_place_growth growth_of(const alloc_event& e) {
  const bool absorbs = e.other != nullptr;
  return plan_in_place_growth(e.block_size, static_cast<std::size_t>(e.size), e.block == meta2,
                              absorbs, absorbs ? meta_size(e.other) : 0,
                              absorbs && e.other == meta2);
}

// A listener to the allocator's decisions. Observers never change the heap.
class alloc_observer {
 public:
  virtual ~alloc_observer() = default;
  virtual void on_alloc_event(const alloc_event& event) = 0;
  // A command's start and end, with the caller's context. By default they
  // come to on_alloc_event as command_begin and command_end events; an
  // observer that needs only the context may take it here, which costs less
  // a command.
  virtual void on_command_begin(const void* context);
  virtual void on_command_end(const void* context);
};

// Several observers may listen at once; each hears every decision, in the
// order they were added. With none attached a decision costs one branch.
void add_alloc_observer(alloc_observer* observer);
void remove_alloc_observer(alloc_observer* observer);
void clear_alloc_observers();

// Listens for as long as it lives: adds the observer, removes it again when
// it goes out of scope. A null observer listens to nothing.
class observing {
 public:
  explicit observing(alloc_observer* observer) : observer_(observer) {
    if (observer_ != nullptr) add_alloc_observer(observer_);
  }
  ~observing() {
    if (observer_ != nullptr) remove_alloc_observer(observer_);
  }
  observing(const observing&) = delete;
  observing& operator=(const observing&) = delete;

 private:
  alloc_observer* observer_;
};

// Brackets the decisions of one command so observers can tell which command
// they belong to: each hears `context`, which must outlive the bracket and
// which only they interpret. With no observer attached, a bracket costs one
// branch.
namespace alloc_detail {
extern bool observed;
extern const void* current_command;
void begin_command(const void* context);
void end_command();
}  // namespace alloc_detail
inline bool alloc_observed() { return __builtin_expect(alloc_detail::observed, 0); }
inline void alloc_begin_command(const void* context) {
  if (alloc_observed()) alloc_detail::begin_command(context);
}
inline void alloc_end_command() {
  if (alloc_observed()) alloc_detail::end_command();
}
// Forgets the command without telling its end, for a command cut short.
inline void alloc_abandon_command() { alloc_detail::current_command = nullptr; }
