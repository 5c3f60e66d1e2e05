// heapfit-system-replay: replays the allocation trace on standard input
// through the C library's malloc, realloc and free, or through the allocator
// that LD_PRELOAD puts in their place, and writes on standard output what it
// measured, one "KIND NAME VALUE" line each (KIND: text, count or ratio), or
// "none NAME" for a figure it could not measure, for heapfit --replay
// --compare --system. It is dynamically linked, so that
// LD_PRELOAD reaches it, and heapfit finds it in its own directory.
//
// What the trace gets wrong is skipped without a word: the three policies'
// runs say it. With --heap-limit=BYTES (heapfit's, in bytes) the allocator
// may hold at most that for the replay, and without it half the physical
// memory (or of what an address space limit leaves): a request that would
// take it further fails, as one past the policies' heap limit does. Exit
// status: 0 when every operation was carried out, 1 when one was skipped or
// a request failed, 2 when the replay could not be run (a read error, a
// preloaded library that is not loaded, no memory for the ids' slots).
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mapped_bytes.h"
#include "report/write_all.h"
#include "script/dense_ids.h"
#include "script/diagnostics.h"
#include "script/script_reader.h"
#include "script/trace_reader.h"

namespace {

// Escaped as every diagnostic is: a message may quote LD_PRELOAD.
void say(const std::string& text) { say_lines(2, "heapfit-system-replay: " + text + "\n"); }

// Every LD_PRELOAD entry must have been loaded: the dynamic loader only
// warns about one it cannot open, and the replay would then measure the C
// library's allocator under the other's name. Empty when all are loaded,
// else the message.
std::string missing_preload() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr) return "";
  const std::string_view all(preload);
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = std::min(all.find_first_of(" :", at), all.size());
    const std::string entry(all.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    void* handle = dlopen(entry.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
      return "LD_PRELOAD names " + entry +
             ", which is not loaded (the dynamic loader could not open it); the run would "
             "measure the C library's allocator instead";
    }
    dlclose(handle);
  }
  return "";
}

// The file that defines `function` as this process resolved it, without its
// directory.
std::string defining_object(void* function) {
  Dl_info info{};
  if (dladdr(function, &info) == 0 || info.dli_fname == nullptr) return "?";
  const std::string_view path(info.dli_fname);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The C library's malloc serves requests of at least its mmap threshold by
// mmap; the threshold starts at 128 KiB and only rises. A request of half
// that is looked at to be safe with the rounding to chunk sizes. Set by the
// environment, the threshold may be anything: then every operation is
// looked at.
std::uint64_t mmap_look_threshold() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr)) {
    return 0;
  }
  return std::uint64_t{64} << 10;
}

// The memory the allocator held for the replay, looked at after each
// operation at little cost: the data segment's growth since the start, and
// the mapped bytes gained since. For the C library the free memory its heap
// already held at the start, after giving back what it can, counts as held
// from the start: the replay uses it, and leaving it out made a footprint
// smaller than the live bytes.
class footprint_probe {
 public:
  footprint_probe()
      : c_library_(defining_object(reinterpret_cast<void*>(&malloc)) ==
                   defining_object(reinterpret_cast<void*>(&getpid))) {}

  bool c_library() const { return c_library_; }

  // At the replay's start, after the helper's own allocations.
  void start() {
    brk_start_ = static_cast<char*>(sbrk(0));
    if (c_library_) {
      look_from_ = mmap_look_threshold();
      (void)malloc_trim(0);
      const struct mallinfo2 info = mallinfo2();
      brk_start_ = static_cast<char*>(sbrk(0)) - static_cast<std::ptrdiff_t>(info.fordblks);
      mapped_start_ = info.hblkhd;
      mapped_ = mapped_start_;
    } else {
      mapped_start_ = mapped_bytes();
    }
    brk_last_ = static_cast<char*>(sbrk(0));
  }

  // After a request was undone for the bound: the C library's allocator
  // keeps the top of its heap that the request grew, which would leave the
  // footprint past the bound; that is given back. Another allocator keeps
  // what it keeps.
  void give_back() {
    if (c_library_) {
      (void)malloc_trim(0);
      ++drops_;
    }
  }

  // How many times, so far, the allocator may have dropped resident pages
  // anywhere: the C library's unmapped a chunk or was trimmed, as seen by
  // after(). (Another's munmap, mremap, mmap over its mappings or madvise
  // name their ranges: take_page_drops.)
  std::uint64_t drops() const { return drops_; }
  // How many times after() saw the data segment lowered; only grows, as
  // drops() does.
  std::uint64_t lowerings() const { return lowerings_; }

  // The pages of the data segment lowered since the last call, empty when
  // none.
  page_range take_lowered() {
    const page_range lowered = lowered_;
    lowered_ = page_range{0, 0};
    return lowered;
  }

  // After an operation whose request, or whose block's size before it, was
  // `larger` bytes.
  std::uint64_t after(std::uint64_t larger) {
    if (c_library_) {
      // mallinfo2 walks the free lists: it is asked only when a mapped
      // chunk may have come or gone.
      if (larger >= look_from_) {
        const std::uint64_t mapped = mallinfo2().hblkhd;
        if (mapped < mapped_) ++drops_;
        mapped_ = mapped;
      }
    } else {
      mapped_ = mapped_bytes();
    }
    char* const brk = static_cast<char*>(sbrk(0));
    if (brk < brk_last_) {
      ++lowerings_;
      const auto low = reinterpret_cast<std::uintptr_t>(brk);
      const auto high = reinterpret_cast<std::uintptr_t>(brk_last_);
      lowered_ = lowered_.begin == lowered_.end
                     ? page_range{low, high}
                     : page_range{std::min(lowered_.begin, low), std::max(lowered_.end, high)};
    }
    brk_last_ = brk;
    const std::int64_t grown = brk - brk_start_;
    const std::int64_t held = grown + static_cast<std::int64_t>(mapped_ - mapped_start_);
    return held > 0 ? static_cast<std::uint64_t>(held) : 0;
  }

 private:
  bool c_library_;
  char* brk_start_ = nullptr;
  char* brk_last_ = nullptr;
  std::uint64_t drops_ = 0;
  page_range lowered_{0, 0};
  std::uint64_t lowerings_ = 0;
  std::uint64_t look_from_ = 0;
  std::uint64_t mapped_start_ = 0;
  std::uint64_t mapped_ = 0;
};

// The replay's resident memory beyond its start: the private anonymous
// pages of the process (statm's resident less its shared pages, so not the
// code), in which every allocator keeps its blocks, less the resident pages
// of the helper's own tables (resident whole, as they are mapped). Read
// with pread into a buffer of its own, so looking calls no allocator.
//
// A page becomes resident when it is first written, so the figure is read
// again only once the pages the replay wrote that may not have been
// resident reach a step: 16 KiB, or 1/64 of the peak so far when that is
// more. A page written since the allocator last may have dropped it (an
// unmapping, a madvise or the data segment lowered over it, or a drop of
// the C library's whose pages are not known) is known resident, in a cache
// of groups of 64 pages; one the cache lost counts again, which only reads
// sooner. The peak read is then below the most resident after any
// operation by at most a step and the pages the allocator wrote outside the
// blocks, and never above it.
class resident_probe {
 public:
  ~resident_probe() {
    if (fd_ >= 0) close(fd_);
  }

  // At the replay's start, after the helper's own allocations.
  void start() {
    cache_ = static_cast<page_group*>(own_map(cache_groups * sizeof *cache_));
    if (cache_ != nullptr) forget_all();
    interposed_ = page_drops();
    drops_seen_ = interposed_;
    fd_ = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    measured_ = cache_ != nullptr && fd_ >= 0 && read_private(start_);
  }

  // After the replay wrote `bytes` from `at`; `probe` says what the
  // allocator may have dropped since.
  // Inline in the replay: most writes fall within one group, on pages
  // already written, with nothing dropped since the last.
  [[gnu::always_inline]] void wrote(const void* at, std::uint64_t bytes, footprint_probe& probe) {
    if (bytes == 0 || !measured_) return;
    const std::uint64_t first = reinterpret_cast<std::uintptr_t>(at) >> page_shift_;
    const std::uint64_t last = (reinterpret_cast<std::uintptr_t>(at) + (bytes - 1)) >> page_shift_;
    // Each count only grows, so their sum is unchanged only when none is.
    if (probe.drops() + probe.lowerings() + page_drops() == drops_seen_ &&
        first / 64 == last / 64) {
      const page_group& g = slot(first / 64);
      if (g.group == first / 64 && (pages_within(first / 64, first, last) & ~g.pages) == 0) return;
    }
    wrote_fresh(first, last, probe);
  }

  // After the last operation.
  void finish() {
    if (measured_) look();
  }

  bool measured() const { return measured_; }
  std::uint64_t peak() const { return peak_; }

 private:
  static constexpr std::uint64_t least_step = 16 << 10;
  static constexpr int cache_bits = 12;
  static constexpr std::size_t cache_groups = std::size_t{1} << cache_bits;

  // Forgets what the allocator may have dropped, counts the pages [first,
  // last] not known resident, which are from now on, and reads when they
  // reach the step.
  [[gnu::noinline]] void wrote_fresh(std::uint64_t first, std::uint64_t last,
                                     footprint_probe& probe) {
    const std::uint64_t drops = probe.drops() + probe.lowerings() + page_drops();
    if (drops != drops_seen_) {
      drops_seen_ = drops;
      forget_dropped(probe);
    }
    for (std::uint64_t group = first / 64; group <= last / 64; ++group) {
      const std::uint64_t pages = pages_within(group, first, last);
      page_group& g = slot(group);
      if (g.group != group) g = page_group{group, 0};
      for (std::uint64_t fresh = pages & ~g.pages; fresh != 0; fresh &= fresh - 1) {
        pending_ += page_;
      }
      g.pages |= pages;
    }
    if (pending_ >= step_) look();
  }

  // Pages group * 64 to group * 64 + 63, bit k for the k-th: those known
  // resident.
  struct page_group {
    std::uint64_t group;  // none when all bits are set
    std::uint64_t pages;
  };

  // The bits of the pages of `group` within [first, last].
  [[gnu::always_inline]] static std::uint64_t pages_within(std::uint64_t group, std::uint64_t first,
                                                           std::uint64_t last) {
    const unsigned low = group == first / 64 ? static_cast<unsigned>(first % 64) : 0;
    const unsigned high = group == last / 64 ? static_cast<unsigned>(last % 64) : 63;
    return (~std::uint64_t{0} >> (63 - high)) & (~std::uint64_t{0} << low);
  }

  // Hashed, as allocators place their regions at strides of a power of two.
  [[gnu::always_inline]] page_group& slot(std::uint64_t group) {
    return cache_[(group * 0x9e3779b97f4a7c15u) >> (64 - cache_bits)];
  }

  void forget_all() { std::memset(cache_, 0xff, cache_groups * sizeof *cache_); }

  // The pages of [begin, end) are no longer known resident.
  void forget(page_range range) {
    if (range.end <= range.begin) return;
    const std::uint64_t first = range.begin >> page_shift_;
    const std::uint64_t last = (range.end - 1) >> page_shift_;
    if (last / 64 - first / 64 >= cache_groups) {
      for (std::size_t k = 0; k < cache_groups; ++k) {
        page_group& g = cache_[k];
        if (g.group >= first / 64 && g.group <= last / 64)
          g.pages &= ~pages_within(g.group, first, last);
      }
      return;
    }
    for (std::uint64_t group = first / 64; group <= last / 64; ++group) {
      page_group& g = slot(group);
      if (g.group == group) g.pages &= ~pages_within(group, first, last);
    }
  }

  // Forgets what the allocator may have dropped since the last call.
  void forget_dropped(footprint_probe& probe) {
    if (probe.drops() != drops_) {
      drops_ = probe.drops();
      forget_all();
    }
    forget(probe.take_lowered());
    page_range ranges[page_drop_room];
    const std::size_t n = take_page_drops(interposed_, ranges);
    if (n > page_drop_room) {
      forget_all();
    } else {
      for (std::size_t k = 0; k < n; ++k) forget(ranges[k]);
    }
  }

  void look() {
    std::uint64_t now = 0;
    if (!read_private(now)) {
      measured_ = false;
      return;
    }
    if (now > start_ && now - start_ > peak_) peak_ = now - start_;
    step_ = std::max(least_step, peak_ / 64);
    pending_ = 0;
  }

  // statm's second and third fields, in pages: resident and shared; less
  // the helper's own.
  bool read_private(std::uint64_t& bytes) {
    const std::uint64_t own = own_resident();
    const ssize_t n = pread(fd_, text_, sizeof text_, 0);
    if (n <= 0) return false;
    const char* at = text_;
    const char* const end = text_ + n;
    std::uint64_t fields[3] = {};
    for (std::uint64_t& field : fields) {
      while (at < end && *at == ' ') ++at;
      const auto [stop, error] = std::from_chars(at, end, field);
      if (error != std::errc()) return false;
      at = stop;
    }
    if (fields[1] < fields[2] || fields[1] - fields[2] > UINT64_MAX / page_) return false;
    const std::uint64_t anonymous = (fields[1] - fields[2]) * page_;
    bytes = anonymous > own ? anonymous - own : 0;
    return true;
  }

  int fd_ = -1;
  bool measured_ = false;
  std::uint64_t page_ = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  int page_shift_ = __builtin_ctzll(page_);  // the page size is a power of two
  std::uint64_t start_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t pending_ = 0;
  std::uint64_t step_ = least_step;
  std::uint64_t drops_ = 0;
  std::uint64_t interposed_ = 0;  // the interposed drops taken
  std::uint64_t drops_seen_ = 0;  // the sum of the three counts last seen
  page_group* cache_ = nullptr;
  char text_[128] = {};
};

struct id_slot {
  void* block;
  std::uint64_t asked;  // bytes last asked, when block is not null
  bool allocated;       // allocated and not freed since, block or none
};

// The ids' slots, in memory of the helper's own, kept as the policies' runs
// keep theirs: while ids come densely an id is its own slot in a table grown
// as they are used; once one comes past the dense bound, that id and every
// later one past the table are kept in a map, so memory follows the ids used
// rather than the largest one.
class id_table {
 public:
  // The slot of `id`, below `ids`; null when there is no memory for it.
  id_slot* slot(std::uint64_t id, std::uint64_t ids) {
    if (id < capacity_) return &slots_[id];
    return slot_beyond(id, ids);
  }
  // An id became allocated.
  void allocated_one() { ++allocations_; }

 private:
  id_slot* slot_beyond(std::uint64_t id, std::uint64_t ids) {
    if (!sparse_) {
      const std::uint64_t bound = dense_ids_bound(allocations_);
      if (id < bound) return grown_to(id, ids, bound);
      sparse_ = true;
    }
    try {
      return &sparse_slots_.try_emplace(id, id_slot{nullptr, 0, false}).first->second;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Doubling, within the header's ids and the dense bound.
  id_slot* grown_to(std::uint64_t id, std::uint64_t ids, std::uint64_t bound) {
    std::uint64_t grown = std::min(capacity_ == 0 ? 4096 : capacity_ * 2, ids);
    grown = std::min(std::max(grown, id + 1), std::max(bound, id + 1));
    if (grown > SIZE_MAX / sizeof(id_slot)) return nullptr;
    // Fresh anonymous pages read as zero: every slot starts empty.
    void* memory = capacity_ == 0
                       ? own_map(grown * sizeof(id_slot))
                       : own_remap(slots_, capacity_ * sizeof(id_slot), grown * sizeof(id_slot));
    if (memory == nullptr) return nullptr;
    slots_ = static_cast<id_slot*>(memory);
    capacity_ = grown;
    return &slots_[id];
  }

  id_slot* slots_ = nullptr;
  std::uint64_t capacity_ = 0;
  bool sparse_ = false;
  std::uint64_t allocations_ = 0;
  std::unordered_map<std::uint64_t, id_slot, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                     own_allocator<std::pair<const std::uint64_t, id_slot>>>
      sparse_slots_;
};

struct op_record {
  trace_op_kind kind;
  std::int64_t id;
  std::uint64_t size;
};

struct measured {
  std::uint64_t commands = 0;
  std::uint64_t fail = 0;
  std::uint64_t live = 0;
  std::uint64_t live_peak = 0;
  // After the last operation the bound let stand: one undone for the bound
  // leaves it, so what an allocator kept of an undone request is never
  // grown into.
  std::uint64_t footprint = 0;
  std::uint64_t footprint_peak = 0;
  // A footprint below the live bytes measured nothing: the allocator served
  // them from memory it held before the start, which the footprint cannot
  // see (jemalloc's first extents, mapped at the helper's start-up).
  bool footprint_short() const { return footprint_peak < live_peak; }
  double seconds = 0;
  bool skipped = false;
};

constexpr unsigned char written_byte = 0xa5;

// The most the allocator may hold for the replay, as --heap-limit bounds the
// policies' heap: a request fails when the footprint would grow past it.
struct replay_bound {
  std::uint64_t limit;
  // Whether an operation that left `held` bytes grew the footprint past the
  // bound; an allocator already past it (its initial heap, or what it kept
  // of an undone request) fails only the requests that grow it.
  bool outgrown(std::uint64_t held, const measured& m) const {
    return held > limit && held > m.footprint;
  }
};

// Carries out one operation; false when its id's slot cannot be had. The
// bytes of a block are written only once it is within the bound, so a
// request past it never becomes resident.
bool replay_one(const op_record& op, std::uint64_t ids, const replay_bound& bound, id_table& table,
                footprint_probe& probe, resident_probe& resident, measured& m) {
  std::uint64_t larger = op.size;
  std::uint64_t footprint = 0;
  bool looked = false;  // footprint holds the figure after the operation
  bool undone = false;  // for the bound
  if (op.kind == trace_op_kind::release && op.id == -1) {
    free(nullptr);
  } else {
    id_slot* slot = table.slot(static_cast<std::uint64_t>(op.id), ids);
    if (slot == nullptr) return false;
    const std::uint64_t old_size = slot->block != nullptr ? slot->asked : 0;
    if (old_size > larger) larger = old_size;
    switch (op.kind) {
      case trace_op_kind::allocate: {
        if (slot->allocated) {
          m.skipped = true;
          return true;
        }
        void* block = op.size > bound.limit ? nullptr : malloc(op.size);
        if (block != nullptr) {
          footprint = probe.after(larger);
          looked = true;
          if (bound.outgrown(footprint, m)) {
            free(block);
            block = nullptr;
            undone = true;
            probe.give_back();
            footprint = probe.after(larger);
          }
        }
        table.allocated_one();
        slot->allocated = true;
        slot->block = block;
        slot->asked = block != nullptr ? op.size : 0;
        if (block != nullptr) {
          std::memset(block, written_byte, op.size);
          resident.wrote(block, op.size, probe);
          m.live += op.size;
        } else if (op.size != 0) {
          ++m.fail;
        }
        break;
      }
      case trace_op_kind::resize: {
        // The address alone, to tell whether the block moved: the pointer
        // itself is not used once realloc has had it.
        std::uintptr_t old_block = 0;
        std::memcpy(&old_block, &slot->block, sizeof old_block);
        void* block = op.size > bound.limit ? nullptr : realloc(slot->block, op.size);
        void* moved_back = nullptr;
        if (block != nullptr && op.size > old_size) {
          footprint = probe.after(larger);
          looked = true;
          if (bound.outgrown(footprint, m)) {
            if (slot->block == nullptr) {
              free(block);
              block = nullptr;
            } else if (void* back = realloc(block, std::max<std::uint64_t>(old_size, 1));
                       back != nullptr) {
              // The id keeps its block and its bytes, moved or not. (A size
              // of 0 would free it.)
              if (back != block) moved_back = back;
              slot->block = back;
              block = nullptr;
            }
            if (block == nullptr) {
              undone = true;
              probe.give_back();
              footprint = probe.after(larger);
              if (moved_back != nullptr) resident.wrote(moved_back, old_size, probe);
            }
          }
        } else if (block != nullptr) {
          // Seen before the block's bytes are written: a move may have
          // dropped pages.
          footprint = probe.after(larger);
          looked = true;
        }
        if (!slot->allocated) table.allocated_one();
        slot->allocated = true;
        if (block != nullptr) {
          if (op.size > old_size) {
            std::memset(static_cast<char*>(block) + old_size, written_byte, op.size - old_size);
          }
          // A block that moved was written whole, by the copy.
          if (reinterpret_cast<std::uintptr_t>(block) != old_block) {
            resident.wrote(block, op.size, probe);
          } else if (op.size > old_size) {
            resident.wrote(static_cast<char*>(block) + old_size, op.size - old_size, probe);
          }
          m.live = m.live - old_size + op.size;
          slot->block = block;
          slot->asked = op.size;
        } else if (op.size == 0 || slot->block == nullptr) {
          // realloc(p, 0) that freed p, or an allocation that found nothing.
          m.live -= old_size;
          slot->block = nullptr;
          slot->asked = 0;
          if (op.size != 0) ++m.fail;
        } else {
          ++m.fail;  // the id keeps its block
        }
        break;
      }
      case trace_op_kind::release:
        if (!slot->allocated) {
          m.skipped = true;
          return true;
        }
        free(slot->block);
        m.live -= old_size;
        *slot = id_slot{nullptr, 0, false};
        break;
      default:
        return true;
    }
  }
  ++m.commands;
  if (m.live > m.live_peak) m.live_peak = m.live;
  if (!looked) footprint = probe.after(larger);
  if (!undone) m.footprint = footprint;
  if (footprint > m.footprint_peak) m.footprint_peak = footprint;
  return true;
}

// Without --heap-limit: half the physical memory, or, under an address
// space limit, half of what it leaves, as heapfit's default heap takes. Every
// byte the replay is given is written, so what it holds is resident, not
// only reserved as the policies' heap is: half leaves the rest to the three
// policies' runs and to the machine.
std::uint64_t default_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 31;
  const auto page_bytes = static_cast<std::uint64_t>(page);
  const auto count = static_cast<std::uint64_t>(pages);
  std::uint64_t limit = count > UINT64_MAX / page_bytes ? UINT64_MAX / 2 : count * page_bytes / 2;
  struct rlimit space {};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return limit;
  // The address space in use now, from statm's first field, in pages.
  std::uint64_t used = 0;
  char text[64] = {};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    std::uint64_t used_pages = 0;
    if (n > 0 && std::from_chars(text, text + n, used_pages).ec == std::errc() &&
        used_pages <= UINT64_MAX / page_bytes) {
      used = used_pages * page_bytes;
    }
  }
  const auto cap = static_cast<std::uint64_t>(space.rlim_cur);
  return std::min(limit, (cap > used ? cap - used : 0) / 2);
}

// The bound the command line gives: --heap-limit=BYTES, or none.
bool read_limit(int argc, char** argv, std::uint64_t& limit) {
  limit = default_limit();
  if (argc == 1) return true;
  constexpr std::string_view option = "--heap-limit=";
  if (argc != 2 || std::string_view(argv[1]).substr(0, option.size()) != option) return false;
  const std::string_view digits = std::string_view(argv[1]).substr(option.size());
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, limit);
  return error == std::errc() && stop == end && !digits.empty();
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string count_line(const char* name, std::uint64_t value) {
  return std::string("count ") + name + " " + std::to_string(value) + "\n";
}

// A figure that could not be measured.
std::string none_line(const char* name) { return std::string("none ") + name + "\n"; }

std::string ratio_line(const char* name, double value) {
  char digits[40];
  std::snprintf(digits, sizeof digits, "%.17g", value);
  return std::string("ratio ") + name + " " + digits + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  replay_bound bound{0};
  if (!read_limit(argc, argv, bound.limit)) {
    say("usage: heapfit-system-replay [--heap-limit=BYTES] < TRACE");
    return exit_not_run;
  }
  const std::string missing = missing_preload();
  if (!missing.empty()) {
    say(missing);
    return exit_not_run;
  }
  footprint_probe probe;
  script_reader in(0);
  trace_reader reader(in);
  const trace_header header = reader.read_header();

  // Read and parsed a chunk at a time, and only the replay of each chunk is
  // timed; the chunk is the helper's own memory, as is the table of ids.
  constexpr std::size_t chunk_ops = 16384;
  auto* chunk = static_cast<op_record*>(own_map(chunk_ops * sizeof(op_record)));
  id_table table;
  if (chunk == nullptr) {
    say(std::string("no memory for the operations: ") + std::strerror(errno));
    return exit_not_run;
  }
  measured m;
  const std::uint64_t ids = header.ok ? static_cast<std::uint64_t>(header.ids) : 0;
  probe.start();
  m.footprint = probe.after(0);
  resident_probe resident;
  resident.start();
  bool ended = !header.ok;
  while (!ended) {
    std::size_t n = 0;
    while (n < chunk_ops) {
      const trace_op& op = reader.next();
      if (op.kind == trace_op_kind::end) {
        ended = true;
        break;
      }
      if (op.kind == trace_op_kind::bad) {
        m.skipped = true;
        continue;
      }
      // A free has no size: the reader leaves the last one in place.
      const std::uint64_t size = op.kind == trace_op_kind::release ? 0 : op.size;
      chunk[n++] = op_record{op.kind, op.id, size};
    }
    const double begin = now_seconds();
    for (std::size_t k = 0; k < n; ++k) {
      if (!replay_one(chunk[k], ids, bound, table, probe, resident, m)) {
        say("no memory for the slot of id " + std::to_string(chunk[k].id));
        return exit_not_run;
      }
    }
    if (ended) resident.finish();
    m.seconds += now_seconds() - begin;
  }
  if (in.read_error() != 0) {
    say(std::string("read error: ") + std::strerror(in.read_error()));
    return exit_not_run;
  }

  // Another allocator's footprint is the address space it mapped, not the
  // memory it holds: the allocator row says so.
  const std::string allocator = defining_object(reinterpret_cast<void*>(&malloc)) +
                                (probe.c_library() ? "" : " (footprint: address space)");
  std::string result = "text allocator " + allocator + "\n";
  result += count_line("commands", m.commands);
  result += count_line("fail", m.fail);
  result += count_line("live_peak", m.live_peak);
  result += count_line("live_final", m.live);
  if (!m.footprint_short()) {
    result += ratio_line("utilization", m.footprint_peak == 0
                                            ? 0.0
                                            : static_cast<double>(m.live_peak) /
                                                  static_cast<double>(m.footprint_peak));
  }
  result += m.footprint_short() ? none_line("footprint_peak")
                                : count_line("footprint_peak", m.footprint_peak);
  result += resident.measured() ? count_line("resident_peak", resident.peak())
                                : none_line("resident_peak");
  result += ratio_line("seconds", m.seconds);
  if (const int error = write_all(1, result.data(), result.size()); error != 0) {
    say(std::string("cannot write the results: ") + std::strerror(error));
    return exit_not_run;
  }
  return m.skipped || m.fail != 0 || !header.ok ? exit_command_failed : exit_ok;
}
