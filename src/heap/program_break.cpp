#include "heap/program_break.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

bool reserved = false;
unsigned char* region_base = nullptr;
std::size_t region_size = 0;     // bytes reserved, a whole number of pages
std::size_t limit_size = 0;      // how far the break may rise, at most region_size
std::size_t break_offset = 0;    // the break, as an offset from region_base
std::size_t open_end = 0;        // pages below this offset are readable and writable
std::size_t break_page_end = 0;  // the break rounded up to a page
// Pages in [break_page_end, touched_end) were below the break once and may
// still be held by the system; the hysteresis gives them back. Invariant:
// touched_end <= open_end. Of their bytes, only those below
// break_detail::written_end (an address) may be other than zero.
std::size_t touched_end = 0;
// The hysteresis's window: the break's moves since the last settling, and
// the highest page end they reached.
std::size_t window_moves = 0;
std::size_t window_high = 0;
std::size_t open_step = break_default_open_step;
break_call_counts calls;

// Faulting in fresh pages (the kernel zeroes each one) is a large part of a
// big heap's run. Once the heap has grown past prefault_start_bytes, a helper
// thread keeps the steps just above the open end populated, so that zeroing
// happens on another core while the commands run. The pages it populates are
// closed again at once: the break's area of access is unchanged, except that
// a step is open for the moment of its populating. Every field below that the
// helper reads (the region, open_end, populated_end) is written under
// prefault_lock; the helper does all its work holding it, so the region never
// changes under it.
constexpr std::size_t prefault_start_bytes = std::size_t{32} << 20;
constexpr std::size_t prefault_lead_steps = 4;
pthread_mutex_t prefault_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t prefault_wake = PTHREAD_COND_INITIALIZER;
bool prefault_started = false;
bool prefault_unsupported = false;  // the system cannot populate this region; stop trying
std::size_t populated_end = 0;      // pages in [open_end, populated_end) are populated

class prefault_guard {
 public:
  prefault_guard() { pthread_mutex_lock(&prefault_lock); }
  ~prefault_guard() { pthread_mutex_unlock(&prefault_lock); }
  prefault_guard(const prefault_guard&) = delete;
  prefault_guard& operator=(const prefault_guard&) = delete;
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

using break_detail::round_up;

// Offsets within the region never come near SIZE_MAX (the region itself
// fits below it), so these roundings cannot fail; they are capped at the
// region's end all the same.
std::size_t end_within_region(std::size_t offset, std::size_t unit) {
  std::size_t end = region_size;
  if (round_up(offset, unit, end)) end = std::min(end, region_size);
  return end;
}

// Populates the next step above what is populated, if the lead is short.
// Returns false when there is nothing to do. Called holding prefault_lock.
bool populate_next_step() {
  if (region_base == nullptr || prefault_unsupported) return false;
  const std::size_t from = std::max(open_end, populated_end);
  const std::size_t lead = prefault_lead_steps * open_step;
  const std::size_t goal = region_size - open_end <= lead ? region_size : open_end + lead;
  if (from >= goal) return false;
  const std::size_t to = std::min(goal, from + open_step);
  unsigned char* start = region_base + from;
  // The kernel populates only accessible pages; closed again, they keep
  // their (zero) content until the break rises over them.
  if (mprotect(start, to - from, PROT_READ | PROT_WRITE) != 0) {
    prefault_unsupported = true;
    return false;
  }
  const bool populated = madvise(start, to - from, MADV_POPULATE_WRITE) == 0;
  mprotect(start, to - from, PROT_NONE);
  if (!populated) {
    // An older kernel, or memory running short: the command loop faults the
    // pages in itself, as it would without the helper.
    prefault_unsupported = true;
    return false;
  }
  populated_end = to;
  return true;
}

void* prefault_main(void*) {
  prefault_guard hold;
  for (;;) {
    if (!populate_next_step()) pthread_cond_wait(&prefault_wake, &prefault_lock);
  }
  return nullptr;
}

// A forked child has no helper; it starts its own if its heap grows.
void prefault_before_fork() { pthread_mutex_lock(&prefault_lock); }
void prefault_after_fork_in_parent() { pthread_mutex_unlock(&prefault_lock); }
void prefault_after_fork_in_child() {
  prefault_started = false;
  pthread_cond_init(&prefault_wake, nullptr);
  pthread_mutex_unlock(&prefault_lock);
}

// Called holding prefault_lock, once the open end has reached `open_offset`.
void prefault_follow(std::size_t open_offset) {
  if (populated_end < open_offset) populated_end = open_offset;
  if (prefault_started) {
    pthread_cond_signal(&prefault_wake);
  } else if (open_offset >= prefault_start_bytes && !prefault_unsupported) {
    static const bool fork_handlers =
        pthread_atfork(prefault_before_fork, prefault_after_fork_in_parent,
                       prefault_after_fork_in_child) == 0;
    pthread_t helper;
    if (fork_handlers && pthread_create(&helper, nullptr, prefault_main, nullptr) == 0) {
      pthread_detach(helper);
      prefault_started = true;
    } else {
      prefault_unsupported = true;
    }
  }
}

// The offset below which the heap's writes all lie, at most region_size.
std::size_t written_offset() {
  const auto base = reinterpret_cast<std::uintptr_t>(region_base);
  const std::uintptr_t end = break_detail::written_end;
  return end <= base ? 0 : std::min<std::size_t>(end - base, region_size);
}

// Lowers the bound of the heap's writes to `offset`, when everything at and
// above it reads as zero.
void written_below(std::size_t offset) {
  if (written_offset() > offset) {
    break_detail::written_end = reinterpret_cast<std::uintptr_t>(region_base) + offset;
  }
}

// Makes the bytes in [from, to), from a page boundary, read as zero: by hand
// up to clear_by_hand_limit bytes, beyond by giving back their pages (a call
// costs about as much as clearing 64 KiB, docs/benchmarks.md, and pages
// never touched then stay untouched; what the last page holds beyond `to`
// is zero already); by hand too where the system refuses.
constexpr std::size_t clear_by_hand_limit = std::size_t{64} << 10;
void clear_pages(std::size_t from, std::size_t to) {
  if (to - from > clear_by_hand_limit) {
    ++calls.advise;
    const std::size_t page_end = end_within_region(to, page_size());
    if (madvise(region_base + from, page_end - from, MADV_DONTNEED) == 0) return;
  }
  std::memset(region_base + from, 0, to - from);
}

// Gives back the pages in [from, touched_end), which read as zero when the
// break rises over them again, and closes the region from `keep_open` up.
// MADV_DONTNEED on private anonymous memory drops the pages; where the
// system refuses, they are cleared by hand (they all lie below open_end).
// Closing never fails the caller: pages that cannot be closed stay open (a
// stray access then goes unnoticed, but no byte of the heap changes).
void give_back(std::size_t from, std::size_t keep_open) {
  const std::size_t touched_page_end = end_within_region(touched_end, page_size());
  written_below(from);
  if (touched_page_end > from) {
    ++calls.advise;
    if (madvise(region_base + from, touched_page_end - from, MADV_DONTNEED) != 0) {
      std::memset(region_base + from, 0, touched_page_end - from);
    }
    touched_end = from;
  }
  if (keep_open < open_end) {
    prefault_guard hold;
    // Pages populated ahead of the old open end stay, all zeros, for when the
    // break rises again: at most the helper's lead, and none once the break
    // has risen back over them.
    ++calls.protect;
    if (mprotect(region_base + keep_open, open_end - keep_open, PROT_NONE) == 0) {
      open_end = keep_open;
    }
    populated_end = open_end;
  }
}

// The hysteresis: every break_settle_moves moves of the break, what lies
// above the highest page end it reached meanwhile (and more than a step
// above that, for the area of access) is given back. A heap whose top block
// comes and goes, however large, reaches the same height in every window and
// asks nothing of the system; one that fell and stays low returns its memory
// at the end of the window after its fall, at the cost of at most two calls
// a window.
void settle() {
  const std::size_t high = std::max(window_high, break_page_end);
  give_back(high, std::min(region_size, end_within_region(high, open_step) + open_step));
  window_high = break_page_end;
  window_moves = 0;
}

void count_move() {
  if (++window_moves >= break_settle_moves) settle();
}

// Moves the break across a page boundary to `new_offset`. Rising opens the
// accessible area up to the next multiple of the open step, and clears what
// the heap wrote in the pages it rises over beyond the old break's page:
// those pages were below the break once and must read as zero, as fresh
// pages do. Falling asks nothing of the system and clears nothing: the
// pages above stay as they are until the break rises over them or the
// hysteresis gives them back. Raising fails, changing nothing, when the
// system will not open the pages; lowering never fails.
bool move_open_end(std::size_t new_offset) {
  const std::size_t page_end = end_within_region(new_offset, page_size());
  if (page_end > break_page_end) {
    const std::size_t wanted = end_within_region(new_offset, open_step);
    if (wanted > open_end) {
      prefault_guard hold;
      ++calls.protect;
      if (mprotect(region_base + open_end, wanted - open_end, PROT_READ | PROT_WRITE) != 0) {
        return false;
      }
      open_end = wanted;
      prefault_follow(open_end);
    }
    // What the heap wrote above the old break's page reads as zero again.
    const std::size_t written = written_offset();
    if (written > break_page_end) {
      clear_pages(break_page_end, std::min(page_end, written));
      if (written <= page_end) written_below(break_page_end);
    }
  } else {
    // Everything below the old break may have been touched.
    touched_end = std::max(touched_end, break_offset);
  }
  break_page_end = page_end;
  window_high = std::max(window_high, page_end);
  return true;
}

// Released mappings kept for reuse. A model that maps many requests
// releases and maps again mostly the same few lengths; each real mmap and
// munmap (and the fault of the first page) costs some microseconds, so a
// released mapping of at most kept_length_max bytes is kept, while there is
// room, and handed out again for a mapping of the same length. A mapping
// handed out must read as zero, as a fresh one does: nothing tells the
// region what was written in it (the entry's recorded size may have been
// larger before a resize that stayed), so the whole of it is cleared, by
// hand, as that costs less than a call below clear_by_hand_limit. What is
// kept is no part of the model (the mapped bytes count only mappings held)
// and is given back at a reset or a new reservation.
constexpr std::size_t kept_length_max = clear_by_hand_limit;
constexpr std::size_t kept_slots = 64;
constexpr std::size_t kept_bytes_max = std::size_t{4} << 20;
struct kept_mapping {
  void* start;
  std::size_t length;
};
kept_mapping kept[kept_slots];
std::size_t kept_count = 0;
std::size_t kept_bytes = 0;

bool keep_mapping(void* mapping, std::size_t length) {
  if (length > kept_length_max || kept_count == kept_slots ||
      length > kept_bytes_max - kept_bytes) {
    return false;
  }
  kept[kept_count++] = {mapping, length};
  kept_bytes += length;
  return true;
}

// A kept mapping of `length` bytes, the latest kept first, cleared; null
// when none is.
void* take_kept_mapping(std::size_t length) {
  for (std::size_t i = kept_count; i-- > 0;) {
    if (kept[i].length != length) continue;
    void* mapping = kept[i].start;
    kept[i] = kept[--kept_count];
    kept_bytes -= length;
    std::memset(mapping, 0, length);
    return mapping;
  }
  return nullptr;
}

void release_kept_mappings() {
  for (std::size_t i = 0; i < kept_count; ++i) munmap(kept[i].start, kept[i].length);
  kept_count = 0;
  kept_bytes = 0;
}

}  // namespace

// The highest the break has been since the reservation.
std::size_t break_detail::peak_offset = 0;

std::size_t break_page_size() { return page_size(); }

std::size_t break_default_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return std::size_t{1} << 32;
  const auto count = static_cast<std::size_t>(pages);
  return count > SIZE_MAX / page_size() ? SIZE_MAX : count * page_size();
}

bool break_reserve(std::size_t limit, std::size_t step) {
  release_kept_mappings();
  prefault_guard hold;
  populated_end = 0;
  prefault_unsupported = false;
  if (region_base != nullptr) {
    munmap(region_base, region_size);
    region_base = nullptr;
    region_size = 0;
  }
  break_detail::written_end = 0;
  break_offset = 0;
  open_end = 0;
  break_page_end = 0;
  touched_end = 0;
  window_moves = 0;
  window_high = 0;
  break_detail::peak_offset = 0;
  reserved = true;
  limit_size = 0;
  open_step = page_size();
  if (step > page_size() && !round_up(step, page_size(), open_step)) return false;
  std::size_t size = 0;
  if (!round_up(limit, page_size(), size)) return false;
  if (size == 0) return true;
  // Address space only: PROT_NONE and MAP_NORESERVE commit no memory until
  // the break rises over it. One step more than needed, so the region can
  // start on a step boundary and the kernel can back whole steps with huge
  // pages.
  if (size > SIZE_MAX - open_step) return false;
  const std::size_t mapped = size + open_step;
  void* p = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  // The mapping ends at or below the top of the address space, so neither
  // its start rounded up to the step nor its end wraps.
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = start + (open_step - start % open_step) % open_step;
  const std::size_t head = aligned - start;  // < open_step
  if (head > 0) munmap(p, head);
  if (open_step - head > 0) munmap(reinterpret_cast<void*>(aligned + size), open_step - head);
  p = reinterpret_cast<void*>(aligned);
  // Huge pages from the second step on, a hint only: a heap that stays within
  // the first step is small, and its first byte would otherwise cost the
  // zeroing of a whole huge page.
  if (size > open_step) {
    madvise(static_cast<unsigned char*>(p) + open_step, size - open_step, MADV_HUGEPAGE);
  }
  region_base = static_cast<unsigned char*>(p);
  region_size = size;
  limit_size = limit;
  return true;
}

void break_reset() {
  release_kept_mappings();
  if (region_base != nullptr) {
    touched_end = std::max(touched_end, break_offset);
    give_back(0, 0);
  }
  break_offset = 0;
  break_page_end = 0;
  window_moves = 0;
  window_high = 0;
}

void* break_sbrk(std::size_t increment) {
  if (!reserved) break_reserve(break_default_limit());
  if (region_base == nullptr) return nullptr;
  if (increment > limit_size - break_offset) return nullptr;
  const std::size_t new_offset = break_offset + increment;
  // Within the break's last page nothing is opened or cleared; most blocks
  // are far smaller than a page.
  if (new_offset > break_page_end) {
    if (!move_open_end(new_offset)) return nullptr;
    count_move();
  }
  void* old_break = region_base + break_offset;
  break_offset = new_offset;
  if (new_offset > break_detail::peak_offset) break_detail::peak_offset = new_offset;
  return old_break;
}

bool break_brk(void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(region_base);
  if (region_base == nullptr || target < base || target - base > limit_size) return false;
  const std::size_t new_offset = target - base;
  // Falling within the break's own page, as a trimmed small block does,
  // opens, closes and clears nothing.
  if (!(new_offset <= break_offset && break_page_end - new_offset < page_size()) &&
      !move_open_end(new_offset)) {
    return false;
  }
  break_offset = new_offset;
  count_move();
  return true;
}

void* break_base() { return region_base; }
void* break_current() { return region_base == nullptr ? nullptr : region_base + break_offset; }
std::size_t break_limit() { return limit_size; }

std::size_t break_populated_end() {
  prefault_guard hold;
  return std::max(open_end, populated_end);
}

break_call_counts break_calls() { return calls; }

void* break_map(std::size_t length) {
  if (!reserved) break_reserve(break_default_limit());
  if (void* kept = take_kept_mapping(length)) return kept;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void break_unmap(void* mapping, std::size_t length) {
  if (!keep_mapping(mapping, length)) munmap(mapping, length);
}

std::size_t break_detail::copy_query_min = break_default_copy_query_min;
std::uintptr_t break_detail::written_end = 0;

void break_set_copy_query_min(std::size_t n) { break_detail::copy_query_min = n; }

namespace {

// Which pages of a range may hold something. mincore() says cheaply which
// are resident; a private anonymous page that is not has never been written
// since it was last given back, and reads as zero, unless it is swapped out,
// which mincore() does not tell. /proc/self/pagemap does, one 64-bit entry a
// page (bit 63 present, bit 62 swapped), but costs some 30 times more for a
// resident page (docs/benchmarks.md), so it is read only over the pages
// mincore() found absent.
class written_pages {
 public:
  written_pages() = default;
  ~written_pages() {
    if (pagemap_ >= 0) close(pagemap_);
  }
  written_pages(const written_pages&) = delete;
  written_pages& operator=(const written_pages&) = delete;

  // Fills `written` for the `count` pages from page number `first` on: true
  // for a page that may hold something. False when the system cannot tell.
  bool query(std::uintptr_t first, std::size_t count, std::vector<unsigned char>& written) {
    const std::size_t page = page_size();
    written.resize(count);
    ++calls.query;
    if (mincore(reinterpret_cast<void*>(first * page), count * page, written.data()) != 0) {
      return false;
    }
    std::size_t low = count;
    std::size_t high = 0;
    for (std::size_t i = 0; i < count; ++i) {
      written[i] &= 1;
      if (written[i] == 0) {
        low = std::min(low, i);
        high = i + 1;
      }
    }
    if (low == count) return true;
    if (pagemap_ < 0) pagemap_ = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap_ < 0) return false;
    constexpr std::uint64_t present_or_swapped = std::uint64_t{3} << 62;
    std::uint64_t entries[512];
    for (std::size_t done = low; done < high;) {
      const std::size_t want = std::min(high - done, std::size(entries));
      // Page numbers are addresses divided by the page size, so eight times
      // one still fits.
      const auto at = static_cast<off_t>((first + done) * sizeof(std::uint64_t));
      ++calls.query;
      const ssize_t got = pread(pagemap_, entries, want * sizeof(std::uint64_t), at);
      if (got <= 0 || static_cast<std::size_t>(got) % sizeof(std::uint64_t) != 0) return false;
      const std::size_t read = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
      for (std::size_t i = 0; i < read; ++i) {
        if ((entries[i] & present_or_swapped) != 0) written[done + i] = 1;
      }
      done += read;
    }
    return true;
  }

 private:
  int pagemap_ = -1;
};

}  // namespace

// Works through the copy a window of source pages at a time, so that the
// answers stay small however big the copy. Each window is cut at the
// source's and the destination's page boundaries into pieces: a piece over a
// written source page is copied; one over an unwritten source page is
// cleared where the destination's page may hold something, and left alone
// where it reads as zero already. The pages are asked about before any byte
// is written; a destination page that a copied piece writes then stays
// marked unwritten, rightly: its other bytes are the zeros the system filled
// it with.
void break_detail::copy_by_pages(void* destination, const void* source, std::size_t n) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  const std::size_t page = page_size();
  constexpr std::size_t window_pages = 4096;
  written_pages pages;
  std::vector<unsigned char> source_written;
  std::vector<unsigned char> destination_written;
  enum class action { copy, clear, skip };
  for (std::size_t done = 0; done < n;) {
    // Up to window_pages source pages from the one holding from + done, and
    // the destination pages under them (one more, as the two ranges need
    // not share their offset within a page).
    const auto source_at = reinterpret_cast<std::uintptr_t>(from + done);
    const auto destination_at = reinterpret_cast<std::uintptr_t>(to + done);
    const std::uintptr_t source_first = source_at / page;
    const std::uintptr_t destination_first = destination_at / page;
    const std::size_t window_bytes =
        std::min(n - done, window_pages * page - (source_at - source_first * page));
    const std::size_t source_count = (source_at + window_bytes - 1) / page - source_first + 1;
    const std::size_t destination_count =
        (destination_at + window_bytes - 1) / page - destination_first + 1;
    if (!pages.query(source_first, source_count, source_written)) {
      std::memcpy(to + done, from + done, n - done);
      break_note_written(to + done, n - done);
      return;
    }
    const bool all_written =
        std::find(source_written.begin(), source_written.end(), 0) == source_written.end();
    if (all_written) {
      std::memcpy(to + done, from + done, window_bytes);
      break_note_written(to + done, window_bytes);
      done += window_bytes;
      continue;
    }
    if (!pages.query(destination_first, destination_count, destination_written)) {
      std::memcpy(to + done, from + done, n - done);
      break_note_written(to + done, n - done);
      return;
    }
    const std::size_t window_end = done + window_bytes;
    std::size_t run_start = done;
    action run_action = action::copy;
    auto flush = [&](std::size_t end) {
      if (run_action == action::copy) {
        std::memcpy(to + run_start, from + run_start, end - run_start);
        break_note_written(to + run_start, end - run_start);
      } else if (run_action == action::clear) {
        std::memset(to + run_start, 0, end - run_start);
      }
    };
    for (std::size_t at = done; at < window_end;) {
      const auto s = reinterpret_cast<std::uintptr_t>(from + at);
      const auto d = reinterpret_cast<std::uintptr_t>(to + at);
      const std::size_t piece = std::min({page - s % page, page - d % page, window_end - at});
      action piece_action = action::copy;
      if (source_written[s / page - source_first] == 0) {
        piece_action =
            destination_written[d / page - destination_first] != 0 ? action::clear : action::skip;
      }
      if (piece_action != run_action) {
        flush(at);
        run_start = at;
        run_action = piece_action;
      }
      at += piece;
    }
    flush(window_end);
    done = window_end;
  }
}
