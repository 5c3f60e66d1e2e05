// The allocator's program break behaves as a process's data segment does.
#include "heap/program_break.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "heap/alloc.h"
#include "report/report_writer.h"
#include "support/heap_check.h"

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
  ASSERT_NE(break_sbrk(page), nullptr);
  base[page] = 1;
  ASSERT_TRUE(break_brk(base + 10));
  EXPECT_DEATH(base[page] = 1, "") << "a page given back faults again";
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
