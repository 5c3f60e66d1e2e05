// The allocator's program break behaves as a process's data segment does.
#include "heap/program_break.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_check.h"
#include "report/report_writer.h"
#include "support/run_binary.h"
#include "support/test_seed.h"

namespace {

unsigned char* at(void* p) { return static_cast<unsigned char*>(p); }

class BreakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = break_page_size();
    ASSERT_TRUE(break_reserve(16 * page));
  }
  void TearDown() override { alloc_reset(); }
  std::size_t page = 0;
};

TEST_F(BreakTest, SbrkReturnsTheOldBreakAndMovesByExactlyTheIncrement) {
  unsigned char* base = at(break_base());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % page, 0u);
  EXPECT_EQ(break_sbrk(10), base);
  EXPECT_EQ(break_sbrk(page), base + 10);
  EXPECT_EQ(at(break_current()), base + 10 + page);
  for (std::size_t i = 0; i < 10 + page; ++i) ASSERT_EQ(base[i], 0) << "fresh memory at " << i;
}

TEST_F(BreakTest, LoweringKeepsTheRestOfItsPageAndZeroesWholePagesAbove) {
  unsigned char* base = at(break_base());
  ASSERT_EQ(break_sbrk(3 * page), base);
  std::memset(base, 'x', 3 * page);
  break_note_written(base, 3 * page);
  ASSERT_TRUE(break_brk(base + 100));
  ASSERT_EQ(break_sbrk(3 * page - 100), base + 100);
  EXPECT_EQ(base[100], 'x');
  EXPECT_EQ(base[page - 1], 'x') << "the page holding the break keeps its bytes";
  EXPECT_EQ(base[page], 0) << "whole pages above the break were given back";
  EXPECT_EQ(base[3 * page - 1], 0);
}

TEST_F(BreakTest, GrowthBeyondTheLimitFailsAndChangesNothing) {
  void* top = break_sbrk(100);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(break_sbrk(16 * page), nullptr);
  EXPECT_EQ(break_sbrk(SIZE_MAX), nullptr);
  EXPECT_EQ(at(break_current()), at(top) + 100);
  EXPECT_NE(break_sbrk(16 * page - 100), nullptr) << "the rest of the limit is still there";
  EXPECT_FALSE(break_brk(at(break_base()) + 16 * page + 1));
  EXPECT_FALSE(break_brk(at(break_base()) - 1));
}

// Limits and steps whose rounding to pages, or whose region plus one open
// step, passes SIZE_MAX once wrapped around to a tiny region.
TEST_F(BreakTest, ReservationsThatDoNotFitTheAddressSpaceFailCleanly) {
  const struct {
    std::size_t limit;
    std::size_t step;
  } cases[] = {
      {SIZE_MAX, break_default_open_step},
      {SIZE_MAX - 1, break_default_open_step},
      {SIZE_MAX - page + 1, break_default_open_step},  // rounds up to exactly 2^64
      {SIZE_MAX - page, page},                         // the last page plus one step wraps
      {SIZE_MAX - break_default_open_step, break_default_open_step},
      {std::size_t{18446744073709000000u}, break_default_open_step},
      {std::size_t{1} << 63, break_default_open_step},
      {16 * page, SIZE_MAX},  // the step itself does not round to pages
      {16 * page, SIZE_MAX - page + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", step " + std::to_string(c.step));
    EXPECT_FALSE(break_reserve(c.limit, c.step));
    EXPECT_EQ(break_base(), nullptr);
    EXPECT_EQ(break_limit(), 0u);
    EXPECT_EQ(break_sbrk(1), nullptr);
    EXPECT_EQ(break_sbrk(SIZE_MAX), nullptr);
  }
  // A failed reservation leaves nothing behind that a good one trips over.
  ASSERT_TRUE(break_reserve(16 * page));
  unsigned char* base = at(break_sbrk(16 * page));
  ASSERT_NE(base, nullptr);
  std::memset(base, 'x', 16 * page);
  EXPECT_EQ(break_sbrk(1), nullptr);
}

// A region of the whole address space the system grants, its last bytes used.
TEST_F(BreakTest, AHugeReservationWorksUpToItsLimit) {
  const std::size_t limit = std::size_t{1} << 45;
  if (!break_reserve(limit)) GTEST_SKIP() << "the system does not grant 32 TiB of address space";
  ASSERT_EQ(break_limit(), limit);
  unsigned char* base = at(break_base());
  ASSERT_EQ(break_sbrk(limit - 10), base);
  unsigned char* top = at(break_sbrk(10));
  ASSERT_EQ(top, base + limit - 10);
  std::memset(top, 'y', 10);
  EXPECT_EQ(break_sbrk(1), nullptr);
  ASSERT_TRUE(break_brk(base));
  EXPECT_EQ(break_sbrk(10), base);
  EXPECT_EQ(base[0], 0);
}

// Limits smaller than a header, a page or an open step: the region is one
// page or step, and the break still stops at the limit asked for.
TEST_F(BreakTest, TinyLimitsStopTheBreakAtTheLimit) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, H - 1, H, H + 1, page - 1, page + 1,
                            break_default_open_step - 1, break_default_open_step + 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ASSERT_TRUE(break_reserve(limit));
    EXPECT_EQ(break_limit(), limit);
    EXPECT_EQ(break_sbrk(limit + 1), nullptr);
    if (limit == 0) continue;
    unsigned char* base = at(break_sbrk(limit));
    ASSERT_NE(base, nullptr);
    std::memset(base, 'z', limit);
    EXPECT_EQ(break_sbrk(1), nullptr);
    ASSERT_TRUE(break_brk(base + limit / 2));
    EXPECT_EQ(at(break_sbrk(limit - limit / 2)), base + limit / 2);
  }
}

TEST_F(BreakTest, PagesAboveTheBreakFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(break_reserve(16 * page, page));
  unsigned char* base = at(break_base());
  ASSERT_NE(break_sbrk(10), nullptr);
  base[page - 1] = 1;  // the break's own page is usable, as with the system break
  EXPECT_DEATH(base[page] = 1, "");
  ASSERT_NE(break_sbrk(3 * page), nullptr);
  base[3 * page] = 1;
  ASSERT_TRUE(break_brk(base + 10));
  EXPECT_EQ(base[2 * page], 0) << "after a fall the pages above stay open a while";
  for (std::size_t i = 0; i < 2 * break_settle_moves; ++i) ASSERT_TRUE(break_brk(base + 10));
  EXPECT_EQ(base[page], 0) << "once the break settles the page above the break's own stays open";
  EXPECT_DEATH(base[2 * page] = 1, "") << "pages further up are closed again";
  EXPECT_DEATH(base[3 * page] = 1, "");
}

TEST_F(BreakTest, MemoryBeyondTheOpenStepFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(break_reserve(3 * break_default_open_step));
  unsigned char* base = at(break_base());
  ASSERT_NE(break_sbrk(10), nullptr);
  EXPECT_EQ(base[break_default_open_step - 1], 0);
  EXPECT_DEATH(base[break_default_open_step] = 1, "");
}

// A heap past 32 MiB gets steps populated ahead of the open end by a helper
// thread; true once it has done so, false when the system cannot.
bool helper_populated_ahead() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const std::size_t open_end =
      (at(break_current()) - at(break_base()) + break_default_open_step - 1) /
      break_default_open_step * break_default_open_step;
  while (break_populated_end() <= open_end) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(BreakTest, PagesPopulatedAheadReadAsZeroAndStayClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t step = break_default_open_step;
  ASSERT_TRUE(break_reserve(64 * step));
  unsigned char* base = at(break_base());
  const std::size_t grown = 20 * step + 100;  // past 32 MiB, off a step boundary
  ASSERT_EQ(break_sbrk(grown), base);
  std::memset(base, 'x', grown);
  break_note_written(base, grown);
  if (!helper_populated_ahead()) GTEST_SKIP() << "the system does not populate pages ahead";
  const std::size_t open_end = 21 * step;
  EXPECT_DEATH(base[open_end] = 1, "") << "a populated step is closed again";

  // Down to a small heap and up again: what was given back, and what the
  // helper populated above the old open end, reads as zero.
  ASSERT_TRUE(break_brk(base + 10));
  ASSERT_EQ(break_sbrk(30 * step), base + 10);
  EXPECT_EQ(base[9], 'x');
  for (std::size_t offset = break_page_size(); offset < 30 * step; offset += 512) {
    ASSERT_EQ(base[offset], 0) << "at offset " << offset;
  }
  EXPECT_TRUE(helper_populated_ahead());
  EXPECT_EQ(break_reserve(16 * page), true) << "a new region while the helper runs";
  EXPECT_EQ(break_populated_end(), 0u);
}

TEST_F(BreakTest, ATrimmedHeaderIsClearedBeforeLaterBlocksCoverIt) {
  select_mode('F');
  m_malloc(1);  // keeps the break off a page boundary
  void* a = m_malloc(16);
  void* b = m_malloc(16);
  std::memset(a, 'a', 16);
  std::memset(b, 'b', 16);
  m_free(b);
  m_free(a);
  ASSERT_EQ(check_heap(), "");
  ASSERT_EQ(meta1, meta2);
  void* c = m_malloc(16 + H + 16);  // grows over a's old space and b's old header
  ASSERT_EQ(c, a);
  const unsigned char* bytes = at(c);
  EXPECT_EQ(bytes[15], 'a') << "old text in the break's page stays visible";
  for (std::size_t i = 16; i < 16 + H; ++i) EXPECT_EQ(bytes[i], 0) << "old header byte " << i;
  EXPECT_EQ(bytes[16 + H], 'b');
}

// A block freed and allocated again at the top of the heap, in a loop: the
// break falls and rises by the same bytes each time, and after the first
// rise the system is not asked again, however long the loop and however
// large the block. Each new block still reads as zero from the end of the
// page where the break stood on, though the last one was written: whole up
// to 60 KiB, its first 8 KiB beyond (written bytes are cleared by hand, and
// a replayed block is never written at all).
TEST_F(BreakTest, ATopOfHeapLoopMakesNoSystemCalls) {
  const std::size_t step = break_default_open_step;
  const struct {
    const char* name;
    std::size_t below;  // the payload of a block kept under the loop; 0 for none
    std::size_t size;   // the payload of the block that comes and goes
  } cases[] = {
      {"from the start of the heap", 0, 5},
      {"over a small block", 5, 5},
      {"across a page boundary", page - H - 10, 5},
      {"across a step boundary", step - H - 10, 5},
      {"a block of 60 KiB", 0, 60 << 10},
      {"across a step boundary, 60 KiB", step - H - 10, 60 << 10},
      {"a block of 100 KB", 0, 100000},
      {"across a page boundary, 100 KB", page - H - 10, 100000},
      {"a block of many steps", 0, 5 * step + 100},
      {"over a small block, many steps", 5, 5 * step + 100},
      {"a block the helper runs ahead of", 0, std::size_t{40} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(break_reserve(32 * step));
    alloc_reset();
    select_mode('F');
    if (c.below != 0) {
      ASSERT_NE(m_malloc(c.below), nullptr);
    }
    unsigned char* base = at(break_base());
    const std::size_t low = at(break_current()) - base;
    const std::size_t low_page_end = (low + page - 1) / page * page;
    const std::size_t written = c.size <= (60 << 10) ? c.size : 8 << 10;
    // Every 61st written byte, and some 60 spread over the rest.
    const std::size_t stride = std::max<std::size_t>(61, c.size / 60 + 1);
    break_call_counts first{};
    for (int i = 0; i < 1000; ++i) {
      unsigned char* p = at(m_malloc(c.size));
      ASSERT_EQ(p, base + low + H);
      for (std::size_t j = std::max(low_page_end, low + H) - (low + H); j < c.size;
           j += j < written ? 61 : stride) {
        ASSERT_EQ(p[j], 0) << "cycle " << i << ", byte " << j;
      }
      std::memset(p, 'x', written);
      break_note_written(p, written);
      m_free(p);
      ASSERT_EQ(at(break_current()), base + low);
      if (i == 0) first = break_calls();
    }
    const break_call_counts last = break_calls();
    EXPECT_EQ(last.protect - first.protect, 0u);
    EXPECT_EQ(last.advise - first.advise, 0u);
  }
}

// Pages of `base` in [from, from + n) that the system holds.
std::size_t resident_pages(unsigned char* from, std::size_t n) {
  const std::size_t page = break_page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(from) / page * page;
  const std::size_t count = (reinterpret_cast<std::uintptr_t>(from) + n - start + page - 1) / page;
  std::vector<unsigned char> in_core(count);
  if (mincore(reinterpret_cast<void*>(start), count * page, in_core.data()) != 0) return SIZE_MAX;
  std::size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  return resident;
}

// A fall asks nothing of the system, and the bytes written above read as
// zero when the break rises over them again; once the break has made twice
// break_settle_moves moves without rising there, the pages are given back
// (one call) and what lies more than a step above is closed (one more).
TEST_F(BreakTest, ABreakThatStaysLowGivesThePagesBack) {
  const std::size_t step = break_default_open_step;
  for (const std::size_t fall : {3 * page, (std::size_t{64} << 10) + 1, 3 * step + 5}) {
    SCOPED_TRACE("a fall of " + std::to_string(fall) + " bytes");
    ASSERT_TRUE(break_reserve(8 * step));
    unsigned char* base = at(break_base());
    ASSERT_EQ(break_sbrk(10), base);
    const break_call_counts start = break_calls();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(break_sbrk(fall), base + 10);
      for (std::size_t j = page; j < fall; j += 97) ASSERT_EQ(base[j], 0) << "byte " << j;
      std::memset(base + 10, 'x', fall);
      break_note_written(base + 10, fall);
      ASSERT_TRUE(break_brk(base + 10));
    }
    // The falls ask nothing; each later rise clears what was written, by
    // hand up to 64 KiB, by one call beyond.
    const break_call_counts fallen = break_calls();
    const std::size_t cleared = (10 + fall + page - 1) / page * page - page;
    EXPECT_EQ(fallen.advise - start.advise, cleared > (64 << 10) ? 2u : 0u);
    EXPECT_EQ(fallen.protect - start.protect, fall > step ? 1u : 0u) << "the first rise opens";
    EXPECT_GT(resident_pages(base + page, fall - page), 0u);
    for (std::size_t i = 0; i < 2 * break_settle_moves; ++i) ASSERT_TRUE(break_brk(base + 10));
    const break_call_counts settled = break_calls();
    EXPECT_EQ(settled.advise - fallen.advise, 1u);
    EXPECT_EQ(settled.protect - fallen.protect, fall + 10 > 2 * step ? 1u : 0u);
    EXPECT_EQ(resident_pages(base + page, fall - page), 0u) << "the pages were given back";
    EXPECT_EQ(base[10], 'x') << "the break's own page keeps its bytes";
    ASSERT_EQ(break_sbrk(fall), base + 10);
    for (std::size_t j = page; j < fall; j += 97) ASSERT_EQ(base[j], 0) << "byte " << j;
  }
}

// The break moved at random, with bytes below it written after every move,
// against a model of what each byte must read: what was written below the
// break, what stays in the page where a falling break stopped, and zeros
// everywhere else, whatever the region asks of the system meanwhile.
TEST_F(BreakTest, RandomMovesKeepEveryByteAsTheModelSays) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  const std::size_t size = 96 * page;  // several times the lag
  for (const std::size_t step : {page, break_default_open_step}) {
    SCOPED_TRACE("open step " + std::to_string(step));
    ASSERT_TRUE(break_reserve(size, step));
    unsigned char* base = at(break_base());
    std::vector<unsigned char> model(size, 0);
    std::size_t offset = 0;
    for (int move = 0; move < 3000; ++move) {
      std::size_t target = 0;
      switch (rng() % 4) {
        case 0:
          target = rng() % (size + 1);
          break;
        case 1:
          target = offset + rng() % (3 * page);
          break;
        case 2:
          target = offset - std::min(offset, static_cast<std::size_t>(rng() % (3 * page)));
          break;
        default:
          target = offset - std::min(offset, static_cast<std::size_t>(rng() % (40 * page)));
      }
      target = std::min(target, size);
      if (target > offset && rng() % 2 == 0) {
        ASSERT_EQ(break_sbrk(target - offset), base + offset);
      } else {
        ASSERT_TRUE(break_brk(base + target));
      }
      if (target < offset) {
        const std::size_t page_end = (target + page - 1) / page * page;
        std::fill(model.begin() + static_cast<std::ptrdiff_t>(page_end), model.end(), 0);
      }
      offset = target;
      ASSERT_EQ(at(break_current()), base + offset);
      const auto mismatch = std::mismatch(base, base + offset, model.begin());
      ASSERT_EQ(mismatch.first, base + offset)
          << "move " << move << ": byte " << mismatch.first - base << " reads "
          << int{*mismatch.first} << ", not " << int{*mismatch.second};
      for (int w = 0; w < 4 && offset > 0; ++w) {
        const std::size_t from = rng() % offset;
        const std::size_t length =
            std::min(offset - from, static_cast<std::size_t>(rng() % (2 * page)));
        const auto value = static_cast<unsigned char>(1 + rng() % 255);
        std::memset(base + from, value, length);
        break_note_written(base + from, length);
        std::fill_n(model.begin() + static_cast<std::ptrdiff_t>(from), length, value);
      }
    }
  }
}

// What a source range holds before a copy: how its pages were written.
enum class source_fill { untouched, dense, sparse, alternate_pages, given_back, zeros };

const char* source_fill_name(source_fill f) {
  switch (f) {
    case source_fill::untouched:
      return "untouched";
    case source_fill::dense:
      return "dense";
    case source_fill::sparse:
      return "sparse";
    case source_fill::alternate_pages:
      return "alternate pages";
    case source_fill::given_back:
      return "given back";
    case source_fill::zeros:
      return "zeros";
  }
  return "?";
}

// break_copy by pages, against what a plain copy gives: the destination's
// bytes equal the source's, for sources written densely, sparsely or not at
// all, at every alignment of the two, over destinations that are fresh or
// hold old bytes; bytes beside the destination stay as they were. A
// destination fresh from the system stays unwritten where the source is.
TEST_F(BreakTest, CopyByPagesGivesWhatAPlainCopyGives) {
  const std::size_t region = 64 * page;  // within one open step: no huge pages
  const std::size_t n = 10 * page + 123;
  break_set_copy_query_min(0);
  for (const source_fill fill :
       {source_fill::untouched, source_fill::dense, source_fill::sparse,
        source_fill::alternate_pages, source_fill::given_back, source_fill::zeros}) {
    // What the destination holds before: nothing, old bytes on every page,
    // or old bytes on every other page.
    for (const int old_destination : {0, 1, 2}) {
      for (const std::size_t source_shift : {std::size_t{0}, std::size_t{1}, page - 1}) {
        for (const std::size_t destination_shift : {std::size_t{0}, std::size_t{37}}) {
          SCOPED_TRACE(std::string(source_fill_name(fill)) + " source at +" +
                       std::to_string(source_shift) + ", " +
                       (old_destination == 0   ? "fresh"
                        : old_destination == 1 ? "old"
                                               : "partly old") +
                       " destination at +" + std::to_string(destination_shift));
          ASSERT_TRUE(break_reserve(region));
          unsigned char* base = at(break_sbrk(region));
          ASSERT_NE(base, nullptr);
          unsigned char* source = base + 2 * page + source_shift;
          unsigned char* destination = base + 32 * page + destination_shift;
          std::vector<unsigned char> expected(n, 0);
          auto write = [&](std::size_t from, std::size_t length) {
            for (std::size_t i = from; i < from + length && i < n; ++i) {
              expected[i] = static_cast<unsigned char>(1 + i % 251);
              source[i] = expected[i];
            }
            if (from < n) break_note_written(source + from, std::min(length, n - from));
          };
          switch (fill) {
            case source_fill::untouched:
              break;
            case source_fill::dense:
              write(0, n);
              break;
            case source_fill::sparse:
              write(3 * page + 5, 1);
              write(n - 1, 1);
              break;
            case source_fill::alternate_pages:
              for (std::size_t p = 0; p < n; p += 2 * page) write(p, page);
              break;
            case source_fill::given_back:
              write(0, n);
              // Down and settled there, so that the pages are given back.
              for (std::size_t i = 0; i < 2 * break_settle_moves; ++i) ASSERT_TRUE(break_brk(base));
              ASSERT_EQ(break_sbrk(region), base);
              std::fill(expected.begin(), expected.end(), 0);
              break;
            case source_fill::zeros:
              std::memset(source, 0, n);
              break;
          }
          if (old_destination == 1) {
            std::memset(destination - 1, 'o', n + 2);
            break_note_written(destination - 1, n + 2);
          }
          if (old_destination == 2) {
            unsigned char* first_page = base + 32 * page;
            for (std::size_t p = 0; p < n + page; p += 2 * page) {
              std::memset(first_page + p, 'o', page);
              break_note_written(first_page + p, page);
            }
          }
          const break_call_counts before = break_calls();
          break_copy(destination, source, n);
          EXPECT_GT(break_calls().query, before.query) << "the copy asked the system";
          if (old_destination == 0 &&
              (fill == source_fill::untouched || fill == source_fill::given_back)) {
            EXPECT_EQ(resident_pages(destination, n), 0u) << "nothing was written";
          }
          const auto mismatch = std::mismatch(expected.begin(), expected.end(), destination);
          EXPECT_EQ(mismatch.first, expected.end())
              << "byte " << mismatch.first - expected.begin() << " reads " << int{*mismatch.second}
              << ", not " << int{*mismatch.first};
          if (old_destination == 1) {
            EXPECT_EQ(destination[-1], 'o');
            EXPECT_EQ(destination[n], 'o');
          } else if (old_destination == 0) {
            EXPECT_EQ(destination[-1], 0);
            EXPECT_EQ(destination[n], 0);
          }
        }
      }
    }
  }
  break_set_copy_query_min(break_default_copy_query_min);
}

TEST_F(BreakTest, SmallCopiesAreAPlainMemcpy) {
  unsigned char* base = at(break_sbrk(8 * page));
  ASSERT_NE(base, nullptr);
  const std::size_t n = std::min(break_copy_query_min() - 1, 3 * page);
  std::memset(base, 'a', n);
  const break_call_counts before = break_calls();
  break_copy(base + 4 * page, base, n);
  EXPECT_EQ(break_calls().query, before.query);
  EXPECT_EQ(base[4 * page + n - 1], 'a');
}

}  // namespace

namespace {

// A recorded size beyond the int range prints in full, not wrapped.
TEST(Report, PrintsSizesBeyondTheIntRangeInFull) {
  ASSERT_TRUE(break_reserve(std::size_t{4} << 30));  // address space only
  alloc_reset();
  select_mode('F');
  ASSERT_NE(m_malloc(3000000000u), nullptr);  // never touched, so it costs no memory
  std::string report;
  {
    output_buffer out(&report);
    write_report(out);
  }
  EXPECT_EQ(report, "0 3000000000\n");
  alloc_reset();
}

}  // namespace

namespace {

// A block of about 4 GB that was never written, moved by a resize to a
// bigger one: the copy reads and writes only the pages that were written,
// so the run stays small where a plain copy made all 4 GB resident.
TEST(HugeResize, AnUnwrittenBlockMovesWithoutBecomingResident) {
  const std::vector<std::string> args = {"--replay", "--policy=F", "--heap-limit=16G"};
  const run_result small = run_heapfit("0 2 3 1\na 0 4000\na 1 1\nr 0 4295\n", args);
  ASSERT_EQ(small.status, 0) << small.err;
  const run_result big = run_heapfit("0 2 3 1\na 0 4000000000\na 1 1\nr 0 4294967295\n", args);
  if (big.status == 2) GTEST_SKIP() << "no 16 GiB of address space here: " << big.err;
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out, "1 4000000000\n0 1\n0 4294967295\n");
  EXPECT_LT(big.peak_resident_kib, small.peak_resident_kib + (std::size_t{256} << 10))
      << "peak resident KiB, against " << small.peak_resident_kib << " for a small resize";
}

}  // namespace
