// The read-only view of the heap, and the report that renders it, against
// heaps built through the allocator's own interface.
#include "heap/heap_view.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_check.h"
#include "heap/program_break.h"
#include "report/report_writer.h"

namespace {

// Builds small heaps with known layouts and compares what a walk reports with blocks worked out by
// hand. Each table entry allocates and releases through the allocator, then one parameterised test
// flattens the walk into tuples and checks blocks, emptiness and height. Two further tests use a
// heap of their own to show that walking writes nothing and how the report prints it. All of them
// share one process-wide heap, so the fixtures reset it before and after each test.
static_assert(std::forward_iterator<heap_view::iterator>);

// offset, space, size, free, text
using block = std::tuple<std::size_t, std::size_t, std::size_t, bool, std::string>;

std::vector<block> seen() {
  std::vector<block> blocks;
  for (const block_view& b : heap_view()) {
    blocks.emplace_back(b.offset, b.space, b.size, b.free, std::string(b.text));
  }
  return blocks;
}

// Copies the characters without their terminator, so size must be at least the length of s. The
// text ends early only where the payload already holds a zero byte.
void* text(const char* s, std::size_t size) {
  void* p = m_malloc(size);
  if (p != nullptr) std::memcpy(p, s, std::strlen(s));
  return p;
}

struct view_case {
  const char* name;
  void (*build)();
  std::vector<block> expected;
};

// An expected offset is the sum of header and space over the blocks before it: with 32-byte
// headers and two spaces of 8, the third block starts at 2 * 32 + 16 = 80.
const view_case view_cases[] = {
    {"an empty heap", [] {}, {}},
    {"every block given back",
     [] {
       void* a = text("gone", 8);
       void* b = text("too", 8);
       m_free(a);
       m_free(b);
     },
     {}},
    {"texts up to a zero byte and filling the recorded size",
     [] {
       text("hi", 8);        // the rest of its payload is zero
       text("abcdefgh", 8);  // no terminator: the next header follows at once
       text("xyz", 3);       // no terminator: the break follows at once
     },
     {{0, 8, 8, false, "hi"}, {H + 8, 8, 8, false, "abcdefgh"}, {2 * H + 16, 3, 3, false, "xyz"}}},
    {"a zero byte inside the text ends it",
     [] {
       void* p = m_malloc(8);
       std::memcpy(p, "ab\0cd", 5);
     },
     {{0, 8, 8, false, "ab"}}},
    {"a free block shows no text",
     [] {
       // The block allocated after this one stays in use, so the freed block is not last and is
       // not trimmed away.
       void* a = text("stale", 16);
       text("kept", 4);
       m_free(a);
     },
     {{0, 16, 16, true, ""}, {H + 16, 4, 4, false, "kept"}}},
    {"a merged block spans the absorbed header",
     [] {
       // The space becomes 10 + 32 + 20 = 62 bytes, while the recorded size adds only the
       // payloads, 10 + 20 = 30.
       void* a = text("left", 10);
       void* b = text("right", 20);
       text("end", 5);
       m_free(a);
       m_free(b);
     },
     {{0, 30 + H, 30, true, ""}, {2 * H + 30, 5, 5, false, "end"}}},
    {"a merged block reused whole keeps its space and recorded size",
     [] {
       void* a = m_malloc(10);
       void* b = m_malloc(20);
       text("end", 5);
       m_free(a);
       m_free(b);
       void* c = m_malloc(25);  // 30 - 25 leaves no room for a header
       // Fills the recorded 30 bytes, not just the 25 requested, so the expected text shows that
       // reading stops at 30 although the space is 62.
       std::memset(c, 'm', 30);
     },
     {{0, 30 + H, 30, false, std::string(30, 'm')}, {2 * H + 30, 5, 5, false, "end"}}},
    {"a free block reused whole",
     [] {
       void* a = m_malloc(40);
       text("end", 5);
       m_free(a);
       text("again", 30);  // 40 - 30 leaves no room for a header
     },
     {{0, 40, 40, false, "again"}, {H + 40, 5, 5, false, "end"}}},
    {"a split block and its free remainder",
     [] {
       // The request for 10 leaves 100 - 10 - 32 = 58 bytes for the remainder, after its own
       // header.
       void* a = m_malloc(100);
       text("end", 5);
       m_free(a);
       text("front", 10);
     },
     {{0, 10, 10, false, "front"},
      {H + 10, 100 - 10 - H, 100 - 10 - H, true, ""},
      {H + 100, 5, 5, false, "end"}}},
    {"a resize that moves leaves its old block free and copies the text",
     [] {
       void* a = text("abc", 4);
       text("pin", 4);
       m_realloc(a, 50);
     },
     {{0, 4, 4, true, ""}, {H + 4, 4, 4, false, "pin"}, {2 * H + 8, 50, 50, false, "abc"}}},
    {"a resize that fits stays and keeps its recorded size",
     [] {
       void* a = text("abcdef", 6);
       m_realloc(a, 2);
     },
     {{0, 6, 6, false, "abcdef"}}},
};

class HeapView : public ::testing::TestWithParam<view_case> {
 protected:
  // A failed reservation is fatal here, so the test body does not run without its 1 MiB.
  void SetUp() override {
    ASSERT_TRUE(break_reserve(1 << 20));
    alloc_reset();
    select_mode('F');
  }
  void TearDown() override { alloc_reset(); }
};

// The consistency check comes first and is fatal, so a damaged heap is reported before the view
// walks it.
TEST_P(HeapView, ShowsEveryBlockInAddressOrder) {
  GetParam().build();
  ASSERT_EQ(check_heap(), "");
  EXPECT_EQ(seen(), GetParam().expected);
  const heap_view heap;
  EXPECT_EQ(heap.empty(), GetParam().expected.empty());
  std::size_t height = 0;
  // Sums space, not recorded size, because a merged block hides a header: 62 and 5 bytes give 32 +
  // 62 + 32 + 5 = 131.
  for (const block& b : GetParam().expected) height += H + std::get<1>(b);
  EXPECT_EQ(heap.height(), height);
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so two cases must differ in more than punctuation.
INSTANTIATE_TEST_SUITE_P(Heaps, HeapView, ::testing::ValuesIn(view_cases),
                         [](const ::testing::TestParamInfo<view_case>& info) {
                           // "a merged block" becomes "AMergedBlock".
                           std::string name;
                           bool word_start = true;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             // std::isalnum is undefined for negative values, which a plain char
                             // can hold.
                             const auto u = static_cast<unsigned char>(*c);
                             if (std::isalnum(u)) {
                               name += static_cast<char>(word_start ? std::toupper(u) : u);
                             }
                             word_start = u == ' ';
                           }
                           return name;
                         });

class HeapViewOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(break_reserve(1 << 20));
    alloc_reset();
    // Neither test allocates after a release, so the policy does not affect their layouts.
    select_mode('B');
  }
  void TearDown() override { alloc_reset(); }
};

// Building a view and walking it leaves every byte of the heap as it was.
TEST_F(HeapViewOnce, ChangesNoByteOfTheHeap) {
  void* a = text("first", 40);
  text("abcdefgh", 8);
  void* c = text("third", 12);
  text("end", 3);
  // The two released blocks have blocks in use between and after them, so they neither merge nor
  // trim, and four blocks remain.
  m_free(a);
  m_free(c);
  const auto* base = static_cast<const unsigned char*>(break_base());
  const auto* top = static_cast<const unsigned char*>(break_current());
  const std::vector<unsigned char> before(base, top);
  const std::string shape = heap_shape();
  std::size_t blocks = 0;
  for (const block_view& b : heap_view()) blocks += b.size > 0;
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(std::vector<unsigned char>(base, top), before);
  EXPECT_EQ(break_current(), top);
  EXPECT_EQ(heap_shape(), shape);
}

// The report is one line per block: "1 SIZE" for a free block, "0 SIZE" and
// the text for a block in use.
TEST_F(HeapViewOnce, ReportRendersTheView) {
  void* a = text("gone", 16);
  void* b = text("more", 4);
  text("abcdefgh", 8);
  void* c = m_malloc(6);
  std::memcpy(c, "x\0yz", 4);
  text("", 2);
  text("last", 4);
  m_free(a);
  m_free(b);  // merged: its space is 20 + H, its recorded size 20
  std::string report;
  {
    // The inner scope destroys the buffer before the report is compared.
    output_buffer out(&report);
    write_report(out);
  }
  // No separator stands between size and text; the space seen in script reports belongs to the
  // stored text.
  EXPECT_EQ(report, "1 20\n0 8abcdefgh\n0 6x\n0 2\n0 4last\n");
}

}  // namespace
