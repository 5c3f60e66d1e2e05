// The address space an allocator holds through mmap: the helper defines
// mmap, munmap and mremap itself, so a preloaded allocator's calls (through
// its PLT) land here, are counted, and go on to the kernel. The C library's
// own malloc calls its internal mmap and is never seen here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

// Bytes now mapped through the interposed calls, overlaps counted once:
// a range mapped again with MAP_FIXED, or unmapped twice, changes nothing.
std::uint64_t mapped_bytes();
// How many interposed calls may have dropped resident pages (an unmapping,
// a mapping over others, a move, a madvise); only ever grows. Read after
// every write of the replay, so inline.
extern std::atomic<std::uint64_t> page_drop_count;
inline std::uint64_t page_drops() { return page_drop_count.load(std::memory_order_relaxed); }
// The pages [begin, end) of such a call.
struct page_range {
  std::uintptr_t begin;
  std::uintptr_t end;
};
// The ranges of the last calls are kept, this many.
constexpr std::size_t page_drop_room = 64;
// Copies into `out` the ranges of the calls from the `seen`-th on and sets
// `seen` to page_drops(); returns how many, or page_drop_room + 1 when some
// are no longer kept, and any page may have been dropped.
std::size_t take_page_drops(std::uint64_t& seen, page_range (&out)[page_drop_room]);
// Whether the interposed calls have been used at all.
bool mapping_seen();

// Memory of the helper's own that no allocator sees: mapped straight with
// the system calls, past the interposed functions. Null when it cannot.
void* own_map(std::size_t bytes);
void* own_remap(void* old, std::size_t old_bytes, std::size_t new_bytes);
void own_unmap(void* memory, std::size_t bytes);
// The resident bytes of that memory, and of own_allocate's below: what the
// resident memory measured leaves out. The mappings are made resident whole
// when mapped or grown, so this is their lengths, rounded to pages.
std::uint64_t own_resident();

// The same memory for a standard container: small blocks are cut from
// mapped chunks and kept when given back, as the helper's tables only grow;
// a large one (a hash table's buckets) is mapped and unmapped whole.
void* own_allocate(std::size_t bytes);  // throws std::bad_alloc
void own_deallocate(void* memory, std::size_t bytes) noexcept;

template <typename T>
struct own_allocator {
  using value_type = T;
  own_allocator() = default;
  template <typename U>
  own_allocator(const own_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(own_allocate(n * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t n) noexcept { own_deallocate(memory, n * sizeof(T)); }
  template <typename U>
  bool operator==(const own_allocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const own_allocator<U>&) const noexcept {
    return false;
  }
};
