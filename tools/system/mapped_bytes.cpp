#include "mapped_bytes.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

namespace {

void* raw_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}

int raw_munmap(void* addr, std::size_t length) {
  return static_cast<int>(syscall(SYS_munmap, addr, length));
}

void* raw_mremap(void* old, std::size_t old_length, std::size_t new_length, int flags,
                 void* new_address) {
  return reinterpret_cast<void*>(
      syscall(SYS_mremap, old, old_length, new_length, flags, new_address));
}

std::uintptr_t page_size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The mapped ranges, disjoint and sorted, none touching the next: the set a
// mapping is added to and an unmapping taken from, so the total counts each
// byte once. It lives in memory of its own, as it grows inside an
// allocator's call.
struct range {
  std::uintptr_t begin;
  std::uintptr_t end;
};

class range_set {
 public:
  // Makes [begin, end) mapped; returns the bytes that were not already.
  std::uint64_t add(std::uintptr_t begin, std::uintptr_t end) {
    std::size_t first = first_reaching(begin);  // the first range with end >= begin
    std::size_t last = first;                   // one past the last touching [begin, end)
    std::uint64_t covered = 0;
    std::uintptr_t merged_begin = begin;
    std::uintptr_t merged_end = end;
    while (last < count_ && ranges_[last].begin <= end) {
      const range& r = ranges_[last];
      covered += overlap(r, begin, end);
      if (r.begin < merged_begin) merged_begin = r.begin;
      if (r.end > merged_end) merged_end = r.end;
      ++last;
    }
    if (last == first && !make_room()) return end - begin;  // counted, though not kept
    replace(first, last, {range{merged_begin, merged_end}});
    return (end - begin) - covered;
  }

  // Makes [begin, end) unmapped; returns the bytes that were mapped.
  std::uint64_t remove(std::uintptr_t begin, std::uintptr_t end) {
    std::size_t first = first_reaching(begin + 1);  // the first range with end > begin
    std::size_t last = first;
    std::uint64_t covered = 0;
    while (last < count_ && ranges_[last].begin < end) {
      covered += overlap(ranges_[last], begin, end);
      ++last;
    }
    if (last == first) return 0;
    range kept[2];
    std::size_t kept_count = 0;
    if (ranges_[first].begin < begin) kept[kept_count++] = {ranges_[first].begin, begin};
    if (ranges_[last - 1].end > end) kept[kept_count++] = {end, ranges_[last - 1].end};
    // Cutting a hole in one range makes two.
    if (kept_count > last - first && !make_room()) return covered;
    replace(first, last, {kept, kept_count});
    return covered;
  }

 private:
  struct pieces {
    pieces(range r) : one(r), data(&one), count(1) {}
    pieces(const range* d, std::size_t n) : data(d), count(n) {}
    range one{};
    const range* data;
    std::size_t count;
  };

  static std::uint64_t overlap(const range& r, std::uintptr_t begin, std::uintptr_t end) {
    const std::uintptr_t from = r.begin > begin ? r.begin : begin;
    const std::uintptr_t to = r.end < end ? r.end : end;
    return to > from ? to - from : 0;
  }

  // Binary search: the first range whose end is at least `at`.
  std::size_t first_reaching(std::uintptr_t at) const {
    std::size_t low = 0;
    std::size_t high = count_;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (ranges_[mid].end < at) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  // Replaces ranges [first, last) with `with`.
  void replace(std::size_t first, std::size_t last, const pieces& with) {
    const std::size_t tail = count_ - last;
    std::memmove(ranges_ + first + with.count, ranges_ + last, tail * sizeof(range));
    std::memcpy(ranges_ + first, with.data, with.count * sizeof(range));
    count_ = first + with.count + tail;
  }

  bool make_room() {
    if (count_ < capacity_) return true;
    const std::size_t grown = capacity_ == 0 ? 4096 : capacity_ * 2;
    void* memory = capacity_ == 0
                       ? own_map(grown * sizeof(range))
                       : own_remap(ranges_, capacity_ * sizeof(range), grown * sizeof(range));
    if (memory == nullptr) return false;
    ranges_ = static_cast<range*>(memory);
    capacity_ = grown;
    return true;
  }

  range* ranges_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

range_set mapped;
std::uint64_t mapped_total = 0;
bool seen = false;
// An allocator may call from threads of its own.
std::atomic_flag busy = ATOMIC_FLAG_INIT;

class locked {
 public:
  locked() {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~locked() { busy.clear(std::memory_order_release); }
};

std::uintptr_t page_end(const void* addr, std::size_t length) {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(addr);
  const std::uintptr_t mask = page_size() - 1;
  // A length whose rounding would wrap past the address space maps nothing.
  if (length > UINTPTR_MAX - begin - mask) return begin;
  return (begin + length + mask) & ~mask;
}

void note_mapped(const void* addr, std::size_t length) {
  const locked hold;
  seen = true;
  mapped_total += mapped.add(reinterpret_cast<std::uintptr_t>(addr), page_end(addr, length));
}

// Calls that may have dropped resident pages: an unmapping, a mapping
// over others, a move, a madvise; the ranges of the last ones, in a ring
// under a lock of its own, as a reader takes them between the calls.
page_range drop_ring[page_drop_room];
std::atomic_flag drop_busy = ATOMIC_FLAG_INIT;

void note_drop(const void* addr, std::size_t length) {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(addr);
  while (drop_busy.test_and_set(std::memory_order_acquire)) {
  }
  const std::uint64_t count = page_drop_count.load(std::memory_order_relaxed);
  drop_ring[count % page_drop_room] = page_range{begin, page_end(addr, length)};
  page_drop_count.store(count + 1, std::memory_order_relaxed);
  drop_busy.clear(std::memory_order_release);
}

void note_unmapped(const void* addr, std::size_t length) {
  note_drop(addr, length);
  const locked hold;
  seen = true;
  mapped_total -= mapped.remove(reinterpret_cast<std::uintptr_t>(addr), page_end(addr, length));
}

}  // namespace

std::atomic<std::uint64_t> page_drop_count{0};

std::uint64_t mapped_bytes() { return mapped_total; }

std::size_t take_page_drops(std::uint64_t& seen, page_range (&out)[page_drop_room]) {
  while (drop_busy.test_and_set(std::memory_order_acquire)) {
  }
  const std::uint64_t count = page_drop_count.load(std::memory_order_relaxed);
  std::size_t taken = page_drop_room + 1;
  if (count - seen <= page_drop_room) {
    taken = static_cast<std::size_t>(count - seen);
    for (std::size_t k = 0; k < taken; ++k) out[k] = drop_ring[(seen + k) % page_drop_room];
  }
  drop_busy.clear(std::memory_order_release);
  seen = count;
  return taken;
}
bool mapping_seen() { return seen; }

namespace {

void* map_untracked(std::size_t bytes) {
  void* memory =
      raw_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

// The bytes own_allocate handed out, written as they are; each chunk it
// cuts them from counts whole from its first page to the last one used.
std::uint64_t allocated_bytes = 0;

std::uint64_t pages_of(std::uint64_t bytes) {
  return (bytes + page_size() - 1) / page_size() * page_size();
}

// The helper's own mappings, made resident whole as they are mapped or
// grown, so that their resident bytes are their lengths and no reading
// needs to ask the kernel (mincore cost more than the reading itself).
// Written from an allocator's thread too, when the set of mapped ranges
// grows.
std::atomic<std::uint64_t> own_mapped_bytes{0};

// Makes [at, at + bytes) resident: the kernel's populating write, or, where
// it has none (before Linux 5.14), a write to each page. Anonymous pages read
// as zero, so writing a zero changes nothing.
void populate(void* at, std::size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  if (bytes == 0 || syscall(SYS_madvise, at, bytes, MADV_POPULATE_WRITE) == 0) return;
  volatile char* const first = static_cast<char*>(at);
  for (std::size_t k = 0; k < bytes; k += page_size()) first[k] = 0;
}

}  // namespace

void* own_map(std::size_t bytes) {
  void* memory = map_untracked(bytes);
  if (memory == nullptr) return nullptr;
  populate(memory, bytes);
  own_mapped_bytes.fetch_add(pages_of(bytes), std::memory_order_relaxed);
  return memory;
}

void own_unmap(void* memory, std::size_t bytes) {
  own_mapped_bytes.fetch_sub(pages_of(bytes), std::memory_order_relaxed);
  (void)raw_munmap(memory, bytes);
}

void* own_remap(void* old, std::size_t old_bytes, std::size_t new_bytes) {
  void* memory = raw_mremap(old, old_bytes, new_bytes, MREMAP_MAYMOVE, nullptr);
  if (memory == MAP_FAILED) return nullptr;
  // The pages kept were resident; those past them are new.
  const std::uint64_t kept = pages_of(old_bytes) < new_bytes ? pages_of(old_bytes) : new_bytes;
  populate(static_cast<char*>(memory) + kept, new_bytes - kept);
  own_mapped_bytes.fetch_add(pages_of(new_bytes), std::memory_order_relaxed);
  own_mapped_bytes.fetch_sub(pages_of(old_bytes), std::memory_order_relaxed);
  return memory;
}

std::uint64_t own_resident() {
  return own_mapped_bytes.load(std::memory_order_relaxed) + allocated_bytes;
}

namespace {

constexpr std::size_t own_chunk = std::size_t{1} << 20;
constexpr std::size_t own_large = own_chunk / 16;
char* chunk_next = nullptr;
std::size_t chunk_left = 0;

}  // namespace

void* own_allocate(std::size_t bytes) {
  constexpr std::size_t align = alignof(std::max_align_t);
  if (bytes >= own_large) {
    void* memory = bytes > SIZE_MAX - page_size() ? nullptr : map_untracked(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    allocated_bytes += pages_of(bytes);
    return memory;
  }
  const std::size_t rounded = (bytes + align - 1) & ~(align - 1);
  if (rounded > chunk_left) {
    void* memory = map_untracked(own_chunk);
    if (memory == nullptr) throw std::bad_alloc();
    chunk_next = static_cast<char*>(memory);
    chunk_left = own_chunk;
  }
  const std::size_t used = own_chunk - chunk_left;
  allocated_bytes += pages_of(used + rounded) - pages_of(used);
  void* memory = chunk_next;
  chunk_next += rounded;
  chunk_left -= rounded;
  return memory;
}

void own_deallocate(void* memory, std::size_t bytes) noexcept {
  if (bytes >= own_large) {
    allocated_bytes -= pages_of(bytes);
    (void)raw_munmap(memory, bytes);
  }
}

extern "C" {

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  void* memory = raw_mmap(addr, length, prot, flags, fd, offset);
  if (memory != MAP_FAILED) {
    if ((flags & MAP_FIXED) != 0) note_drop(memory, length);
    note_mapped(memory, length);
  }
  return memory;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept {
  const int result = raw_munmap(addr, length);
  if (result == 0) note_unmapped(addr, length);
  return result;
}

void* mremap(void* old, size_t old_length, size_t new_length, int flags, ...) noexcept {
  void* new_address = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list rest;
    va_start(rest, flags);
    new_address = va_arg(rest, void*);
    va_end(rest);
  }
  void* memory = raw_mremap(old, old_length, new_length, flags, new_address);
  if (memory != MAP_FAILED) {
    // Unless MREMAP_DONTUNMAP keeps it, the old range is gone, wherever the
    // new one lies.
    if ((flags & MREMAP_DONTUNMAP) == 0) note_unmapped(old, old_length);
    note_mapped(memory, new_length);
  }
  return memory;
}

int madvise(void* addr, size_t length, int advice) noexcept {
  note_drop(addr, length);
  return static_cast<int>(syscall(SYS_madvise, addr, length, advice));
}

}  // extern "C"
