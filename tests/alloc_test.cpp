// The allocator through its own interface, with the invariant walk after
// every operation.
#include "heap/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "heap/heap_check.h"
#include "heap/program_break.h"
#include "report/report_writer.h"
#include "support/same_bytes.h"

namespace {

// Drives one global heap through placement, splitting, merging, trimming, resizing and event
// reporting, and compares the outcome with addresses and shapes worked out beforehand. The first
// and last headers (meta1, meta2), the break, the policy, the model and the observers are state
// outside the fixture, so SetUp reserves a break and resets, and a test selects a policy before it
// can allocate. The fixture's alloc, release and resize wrap the m_ calls, and layout builds used
// and free blocks from them. Shapes read in address order: U10 F20 is a used block of 10 bytes,
// then a free one of 20.
unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }

class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reservation of 1 << 20 bytes (1048576) is a limit that tests rely on: one asks for
    // exactly that much, another for twice it, and both requests must fail. A failed ASSERT here
    // keeps the test body from running on a heap with no room.
    ASSERT_TRUE(break_reserve(1 << 20));
    alloc_reset();
  }
  void TearDown() override {
    // Tests register observers that are locals of the test body, and those are destroyed before
    // TearDown runs. The list is emptied first so that nothing after it can reach a dead observer.
    clear_alloc_observers();
    alloc_reset();
  }

  // Requests that fail come through here too, so the walk also covers a heap that has just refused
  // one. The check is an EXPECT because ASSERT needs a function that returns void.
  void* alloc(std::size_t n) {
    void* p = m_malloc(n);
    EXPECT_EQ(check_heap(), "") << "after m_malloc(" << n << ")";
    return p;
  }
  void release(void* p) {
    m_free(p);
    EXPECT_EQ(check_heap(), "") << "after m_free";
  }
  void* resize(void* p, std::size_t n) {
    void* q = m_realloc(p, n);
    EXPECT_EQ(check_heap(), "") << "after m_realloc(" << n << ")";
    return q;
  }
  // Allocates blocks of the given sizes, then frees those marked free; a
  // caller that wants no merging puts a used block between free ones.
  // Returns the payloads.
  std::vector<void*> layout(const std::vector<std::pair<std::size_t, bool>>& blocks) {
    std::vector<void*> payloads;
    for (const auto& [size, free] : blocks) payloads.push_back(alloc(size));
    // Releasing starts only after the last allocation, so no freed block is reused meanwhile and
    // payloads[i] stays the block of blocks[i], in address order. Pointers to freed blocks stay in
    // the result for comparing addresses. A free block listed last would be trimmed away, which is
    // why callers end with a used one.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].second) release(payloads[i]);
    }
    return payloads;
  }
};

TEST_F(AllocTest, FirstAllocationTakesSizePlusHeaderAtTheOldBreak) {
  select_mode('F');
  EXPECT_EQ(meta1, nullptr);
  unsigned char* old_break = bytes(break_current());
  void* p = alloc(100);
  EXPECT_EQ(bytes(break_current()), old_break + 100 + H);
  EXPECT_EQ(static_cast<void*>(meta1), static_cast<void*>(old_break));
  EXPECT_EQ(meta1, meta2);
  EXPECT_EQ(bytes(p), old_break + H);
  EXPECT_EQ(meta_of_payload(p), meta1);
  EXPECT_EQ(meta_size(meta1), 100u);
  EXPECT_EQ(meta_free(meta1), 0);
}

TEST_F(AllocTest, NoPolicyOrZeroBytesReturnsNullAndChangesNothing) {
  for (char letter : {'f', 'x', ' '}) {
    select_mode(letter);
    EXPECT_EQ(placement_mode(), -1);
    EXPECT_EQ(alloc(10), nullptr);
  }
  select_mode('B');
  EXPECT_EQ(placement_mode(), 2);
  select_mode('q');
  EXPECT_EQ(placement_mode(), 2) << "an unknown letter leaves the policy as it was";
  // A policy is set by now, so the null comes from the zero size alone. The empty list and the
  // break still at its base show that not even a header was made.
  EXPECT_EQ(alloc(0), nullptr);
  EXPECT_EQ(meta1, nullptr);
  EXPECT_EQ(break_current(), break_base());
}

TEST_F(AllocTest, RequestsBeyondTheLimitOrWrappingFailWithoutChange) {
  select_mode('F');
  void* a = alloc(10);
  const std::string before = heap_shape();
  void* top = break_current();
  // SIZE_MAX + H wraps to H - 1, and SIZE_MAX - H + 1 + H wraps to 0, sums that would pass a plain
  // limit check. SIZE_MAX - H + H is SIZE_MAX, the largest sum that does not wrap. 1 << 20 equals
  // the whole reservation, so a block of that size has no room for its header.
  for (std::size_t n : {std::size_t{1} << 20, SIZE_MAX, SIZE_MAX - H + 1, SIZE_MAX - H}) {
    EXPECT_EQ(alloc(n), nullptr) << n;
  }
  EXPECT_EQ(heap_shape(), before);
  EXPECT_EQ(break_current(), top);
  EXPECT_NE(a, nullptr);
}

struct placement_case {
  const char* name;
  char policy;
  std::vector<std::pair<std::size_t, bool>> blocks;  // size, released
  std::size_t request;
  int expected;  // index of the block chosen, or -1 for growth
};

class PlacementTest : public AllocTest, public ::testing::WithParamInterface<placement_case> {};

TEST_P(PlacementTest, ChoosesTheBlockThePolicyNames) {
  const placement_case& c = GetParam();
  select_mode(c.policy);
  std::vector<void*> payloads = layout(c.blocks);
  const std::string before = heap_shape();
  void* top = break_current();
  void* p = alloc(c.request);
  if (c.expected < 0) {
    EXPECT_EQ(bytes(p), bytes(top) + H) << "expected growth, heap was " << before;
  } else {
    // The index counts used blocks as well, so 2 means the second free block. For best fit over 60
    // and 45 with a request of 40 the leftovers are 20 and 5, and the block at index 2 wins.
    EXPECT_EQ(p, payloads[static_cast<std::size_t>(c.expected)]) << "heap was " << before;
  }
}

// Free blocks are separated by used ones, so none of them merge.
INSTANTIATE_TEST_SUITE_P(
    Policies, PlacementTest,
    ::testing::Values(
        placement_case{"FirstTakesFirstLargeEnough",
                       'F',
                       {{60, true}, {1, false}, {40, true}, {1, false}},
                       40,
                       0},
        placement_case{
            "FirstSkipsSmallBlocks", 'F', {{20, true}, {1, false}, {50, true}, {1, false}}, 40, 2},
        placement_case{"BestTakesSmallestLeftover",
                       'B',
                       {{60, true}, {1, false}, {45, true}, {1, false}},
                       40,
                       2},
        placement_case{"BestTiesGoToLowestAddress",
                       'B',
                       {{45, true}, {1, false}, {45, true}, {1, false}},
                       40,
                       0},
        placement_case{"BestTakesExactFit",
                       'B',
                       {{45, true}, {1, false}, {40, true}, {1, false}, {41, true}, {1, false}},
                       40,
                       2},
        placement_case{
            "WorstTakesLargest", 'W', {{45, true}, {1, false}, {60, true}, {1, false}}, 40, 2},
        placement_case{
            "WorstIgnoresExactFit", 'W', {{40, true}, {1, false}, {60, true}, {1, false}}, 40, 2},
        placement_case{"WorstTiesGoToLowestAddress",
                       'W',
                       {{60, true}, {1, false}, {60, true}, {1, false}},
                       40,
                       0},
        placement_case{
            "GrowsWhenNothingFits", 'B', {{30, true}, {1, false}, {39, true}, {1, false}}, 40, -1},
        placement_case{"WorstGrowsWhenLargestIsTooSmall", 'W', {{30, true}, {1, false}}, 40, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AllocTest, LeftoverOfExactlyHIsHandedOutWholeAndHPlusOneSplits) {
  select_mode('F');
  // The first free block leaves 40 + H - 40 = H bytes, which a header would fill with nothing
  // behind it, so the block is handed out with its full recorded size. One byte more leaves room
  // for a header and a payload of 1, which shows as F1.
  std::vector<void*> p = layout({{40 + H, true}, {1, false}, {40 + H + 1, true}, {1, false}});
  EXPECT_EQ(alloc(40), p[0]);
  const std::string whole = std::to_string(40 + H);
  EXPECT_EQ(heap_shape(), "U" + whole + " U1 F" + std::to_string(40 + H + 1) + " U1");
  EXPECT_EQ(alloc(40), p[2]);
  EXPECT_EQ(heap_shape(), "U" + whole + " U1 U40 F1 U1");
  meta_struct* rest = meta_next(meta_of_payload(p[2]));
  EXPECT_EQ(bytes(rest), bytes(p[2]) + 40) << "the remainder's header follows the first part";
  EXPECT_EQ(meta_prev(meta_next(rest)), rest);
}

TEST_F(AllocTest, ReleaseMergesEachShape) {
  struct merge_case {
    std::vector<std::size_t> sizes;
    std::vector<int> release_order;
    std::string shape;
  };
  // A merged block records the sum of the payloads and leaves out the header it absorbed.
  // Releasing 0, 2 and then 1 of 10, 20, 30, 40 gives F10 U20 F30 U40 first and then 10 + 20 + 30
  // = F60. A free block does not stay at the end: 20 and 30 merge into 50, and the break drops to
  // leave U10.
  const std::vector<merge_case> cases = {
      {{10, 20, 30}, {1}, "U10 F20 U30"},         // no free neighbour
      {{10, 20, 30}, {0, 1}, "F30 U30"},          // into the predecessor
      {{10, 20, 30, 40}, {1, 0}, "F30 U30 U40"},  // the successor
      {{10, 20, 30, 40}, {0, 2, 1}, "F60 U40"},   // both sides
      {{10, 20, 30}, {2}, "U10 U20"},             // last block trimmed
      {{10, 20, 30}, {1, 2}, "U10"},              // last merged, then trimmed
      {{10, 20}, {0, 1}, ""},                     // everything given back
  };
  for (const merge_case& c : cases) {
    alloc_reset();
    select_mode('F');
    std::vector<void*> p;
    for (std::size_t s : c.sizes) p.push_back(alloc(s));
    for (int i : c.release_order) release(p[static_cast<std::size_t>(i)]);
    EXPECT_EQ(heap_shape(), c.shape);
  }
}

TEST_F(AllocTest, TrimLowersTheBreakToTheRemovedHeader) {
  select_mode('F');
  void* a = alloc(10);
  void* b = alloc(20);
  void* c = alloc(30);
  release(b);
  release(c);  // merges into b, then both leave
  EXPECT_EQ(bytes(break_current()), bytes(b) - H);
  EXPECT_EQ(meta2, meta_of_payload(a));
  EXPECT_EQ(meta_next(meta2), nullptr);
  release(a);
  EXPECT_EQ(meta1, nullptr);
  EXPECT_EQ(break_current(), break_base());
}

TEST_F(AllocTest, ReleaseOfNullDoesNothing) {
  select_mode('F');
  alloc(10);
  m_free(nullptr);
  EXPECT_EQ(heap_shape(), "U10");
}

TEST_F(AllocTest, MergedHeaderBytesNeverShowInAReusedBlock) {
  select_mode('F');
  void* a = alloc(8);
  void* b = alloc(8);
  alloc(1);
  std::memset(a, 'a', 8);
  std::memset(b, 'b', 8);
  release(a);
  release(b);
  void* c = alloc(16);  // the merged block records 8 + 8 and is reused whole
  ASSERT_EQ(c, a);
  const unsigned char* text = bytes(c);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 8), "aaaaaaaa");
  // b's old header lies at offsets 8 to 8 + H - 1 of the merged block. The recorded size of 16
  // already reaches 8 bytes into it, so those bytes must be zero by the time the block is handed
  // out. b's text lies beyond the recorded size and is left as it was.
  for (std::size_t i = 8; i < 8 + H; ++i) EXPECT_EQ(text[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text + 8 + H), 8), "bbbbbbbb");
}

TEST_F(AllocTest, ResizeKeepsLargeEnoughBlocksAndMovesOthers) {
  select_mode('F');
  void* a = alloc(10);
  std::memcpy(a, "0123456789", 10);
  void* b = alloc(20);
  EXPECT_EQ(resize(a, 5), a);
  EXPECT_EQ(resize(a, 10), a);
  EXPECT_EQ(heap_shape(), "U10 U20");
  void* moved = resize(a, 30);
  EXPECT_EQ(bytes(moved), bytes(b) + 20 + H);
  EXPECT_EQ(std::memcmp(moved, "0123456789", 10), 0);
  EXPECT_EQ(heap_shape(), "F10 U20 U30");
  // The last block moves into the earlier free space and is given back.
  void* big = alloc(100);
  void* tail = alloc(5);
  release(big);
  // The free block of 100 splits into 50 and, with the 32-byte header, 100 - 50 - 32 = 18 free
  // bytes. Once the contents are copied, tail's old block is freed, merges with that remainder
  // and, being last, is trimmed, so neither shows in the shape.
  void* into = resize(tail, 50);
  EXPECT_EQ(into, big);
  EXPECT_EQ(heap_shape(), "F10 U20 U30 U50");
}

// The default model runs plain bodies chosen by one flag; a model set after
// the policy, and set back, must reach every operation all the same.
TEST_F(AllocTest, ModelSetAfterThePolicyReachesEveryOperation) {
  select_mode('F');
  heap_model in_place;
  in_place.resize = resize_rule::in_place;
  set_heap_model(in_place);
  void* a = alloc(100);
  EXPECT_EQ(resize(a, 10), a);
  EXPECT_EQ(heap_shape(), "U10");  // the tail went back to the break
  set_heap_model(heap_model{});
  void* b = alloc(50);
  EXPECT_EQ(resize(b, 10), b);
  EXPECT_EQ(heap_shape(), "U10 U50");  // a plain resize keeps its block
  heap_model held;
  held.coalesce = coalesce_rule::never;
  set_heap_model(held);
  void* c = alloc(10);
  void* d = alloc(10);
  // Without this used block d would be the last one when released, and a trim rather than the
  // missing merge could decide the shape.
  alloc(10);
  release(c);
  release(d);
  EXPECT_EQ(heap_shape(), "U10 U50 F10 F10 U10");  // never merged
}

TEST_F(AllocTest, ResizeOfABlockReusedWholeStaysUpToItsRecordedSize) {
  select_mode('F');
  std::vector<void*> p = layout({{40 + H, true}, {1, false}});
  void* q = alloc(40);
  ASSERT_EQ(q, p[0]);
  // Only 40 bytes were asked for, but the block was too small to split and still records 40 + H,
  // and a resize goes by the recorded size.
  EXPECT_EQ(resize(q, 40 + H), q);
}

TEST_F(AllocTest, ResizeOfNullAllocatesAndFailureKeepsTheBlock) {
  select_mode('F');
  void* a = resize(nullptr, 12);
  ASSERT_NE(a, nullptr);
  std::memcpy(a, "twelve bytes", 12);
  const std::string before = heap_shape();
  EXPECT_EQ(resize(a, std::size_t{1} << 21), nullptr);
  EXPECT_EQ(resize(a, SIZE_MAX), nullptr);
  EXPECT_EQ(heap_shape(), before);
  EXPECT_EQ(std::memcmp(a, "twelve bytes", 12), 0);
}

// A resize copied by pages leaves the heap a plain copy leaves, byte for
// byte: its report and the moved block's every byte, into a free block that
// still holds old bytes and into a new block at the break, from sources
// written densely, sparsely, in part or not at all.
TEST_F(AllocTest, ResizeCopiedByPagesLeavesWhatAPlainCopyLeaves) {
  const std::size_t page = break_page_size();
  const std::size_t n = 12 * page + 5;
  enum class fill { untouched, dense, sparse, first_half };
  struct outcome {
    std::string report;
    std::string moved;  // the moved block's whole payload
    std::size_t queries = 0;
  };
  auto run = [&](fill f, bool reuse, std::size_t query_min) {
    outcome out;
    EXPECT_TRUE(break_reserve(1 << 20));  // fresh pages every run
    alloc_reset();
    select_mode('F');
    // SIZE_MAX puts these copies below the minimum, so no query is made, while 0 lets the copy by
    // pages run. The setting outlives the run, so the default is put back before returning.
    break_set_copy_query_min(query_min);
    void* old = nullptr;
    if (reuse) {
      old = alloc(n + 2 * page);
      std::memset(old, 'o', n + 2 * page);
      alloc(1);  // keeps the free block from being given back
    }
    auto* source = bytes(alloc(n));
    if (reuse) release(old);
    switch (f) {
      case fill::untouched:
        break;
      case fill::dense:
        for (std::size_t i = 0; i < n; ++i) source[i] = static_cast<unsigned char>('a' + i % 26);
        break;
      case fill::sparse:
        std::memcpy(source, "sparse", 6);
        source[5 * page + 7] = 'x';
        source[n - 1] = 'y';
        break;
      case fill::first_half:
        std::memset(source, 'h', n / 2);
        break;
    }
    const std::size_t calls_before = break_calls().query;
    // With reuse, the released block holds n and two pages, so n and one page fit and are split
    // from it. Without reuse, n and three pages find no free block and go to the break.
    const std::size_t new_size = reuse ? n + page : n + 3 * page;
    auto* moved = bytes(resize(source, new_size));
    out.queries = break_calls().query - calls_before;
    if (reuse) {
      EXPECT_EQ(moved, old) << "the free block is reused";
    }
    out.moved.assign(reinterpret_cast<const char*>(moved), new_size);
    {
      output_buffer report(&out.report);
      write_report(report);
    }
    break_set_copy_query_min(break_default_copy_query_min);
    return out;
  };
  for (const fill f : {fill::untouched, fill::dense, fill::sparse, fill::first_half}) {
    for (const bool reuse : {false, true}) {
      SCOPED_TRACE("fill " + std::to_string(static_cast<int>(f)) +
                   (reuse ? ", into a free block" : ", at the break"));
      const outcome plain = run(f, reuse, SIZE_MAX);
      const outcome by_pages = run(f, reuse, 0);
      EXPECT_EQ(plain.queries, 0u);
      // Without this check both runs could have copied plainly, and their agreement would show
      // nothing.
      EXPECT_GT(by_pages.queries, 0u);
      EXPECT_TRUE(same_bytes(by_pages.report, plain.report));
      EXPECT_TRUE(same_bytes(by_pages.moved, plain.moved));
    }
  }
}

struct recording_observer : alloc_observer {
  std::vector<alloc_event> seen;
  void on_alloc_event(const alloc_event& e) override { seen.push_back(e); }
  std::vector<alloc_event_kind> kinds() const {
    std::vector<alloc_event_kind> out;
    for (const alloc_event& e : seen) out.push_back(e.kind);
    return out;
  }
};

// The check against the walk runs whether or not anyone listens.
TEST_F(AllocTest, IndexVerificationChecksEveryPlacementWithNoObserver) {
  select_mode('B');
  const auto payloads = layout({{64, true}, {16, false}, {200, true}, {16, false}});
  set_index_verification(true);
  const std::size_t checks = index_checks();
  const std::size_t disagreements = index_disagreements();
  EXPECT_EQ(alloc(60), payloads[0]);
  EXPECT_EQ(alloc(100), payloads[2]);
  set_index_verification(false);
  EXPECT_EQ(index_checks() - checks, 2u);
  EXPECT_EQ(index_disagreements(), disagreements);
  alloc(8);
  EXPECT_EQ(index_checks() - checks, 2u) << "checked with verification off";
}

TEST_F(AllocTest, ObserverSeesEachDecision) {
  recording_observer o;
  add_alloc_observer(&o);
  select_mode('F');
  void* a = alloc(100);
  void* b = alloc(10);
  release(a);
  alloc(10);            // split
  // Splitting 100 for 10 left 100 - 10 - 32 = 58 bytes, so 58 fits exactly and is a reuse, not a
  // split. c then lies between two used blocks; releasing b, the last block, joins the two and
  // trims them.
  void* c = alloc(58);  // the remainder, whole
  release(c);           // a release with no merge
  release(b);           // merges and trims
  using k = alloc_event_kind;
  EXPECT_EQ(o.kinds(), (std::vector<k>{k::grow, k::grow, k::release, k::split, k::reuse, k::release,
                                       k::release, k::merge, k::trim}));
}

TEST_F(AllocTest, ObserversHearTheCommandAndWhyARequestFailed) {
  recording_observer first;
  recording_observer second;
  add_alloc_observer(&first);
  add_alloc_observer(&second);
  using k = alloc_event_kind;
  using r = alloc_fail_reason;
  // The heap hands a command's context on without reading it.
  const int one = 1;
  alloc_begin_command(&one);
  EXPECT_EQ(m_malloc(10), nullptr);  // no policy yet
  alloc_end_command();
  select_mode('F');
  const int two = 2;
  alloc_begin_command(&two);
  EXPECT_EQ(m_malloc(0), nullptr);
  // Adding the 32-byte header to SIZE_MAX - 8 wraps to 23. The request must still be refused, with
  // no_room as its reason.
  EXPECT_EQ(m_malloc(SIZE_MAX - 8), nullptr);
  alloc_end_command();
  m_malloc(4);  // outside any command
  const std::vector<std::tuple<k, r, const void*>> expected = {
      {k::command_begin, r::none, &one}, {k::fail, r::no_policy, &one},
      {k::command_end, r::none, &one},   {k::command_begin, r::none, &two},
      {k::fail, r::zero_bytes, &two},    {k::fail, r::no_room, &two},
      {k::command_end, r::none, &two},   {k::grow, r::none, nullptr},
  };
  std::vector<std::tuple<k, r, const void*>> got;
  for (const alloc_event& e : first.seen) got.emplace_back(e.kind, e.reason, e.context);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(second.seen.size(), first.seen.size()) << "every observer hears every decision";
  remove_alloc_observer(&first);
  m_malloc(4);
  EXPECT_EQ(first.seen.size(), expected.size());
  EXPECT_EQ(second.seen.size(), expected.size() + 1);
}

}  // namespace

namespace {

TEST_F(AllocTest, AnObserverListensForTheScopeOfItsGuardOnly) {
  select_mode('F');
  recording_observer outer;
  recording_observer inner;
  {
    const observing to_outer(&outer);
    m_malloc(4);
    {
      const observing to_inner(&inner);
      const observing to_nothing(nullptr);
      m_malloc(4);
    }
    m_malloc(4);
  }
  m_malloc(4);
  // Each m_malloc(4) grows the heap and sends one event. outer hears the calls before, inside and
  // after the inner scope, inner only the middle one, and the fourth comes after the guards are
  // gone.
  EXPECT_EQ(outer.seen.size(), 3u);
  EXPECT_EQ(inner.seen.size(), 1u);
  EXPECT_FALSE(alloc_observed()) << "the last guard gone, no one listens";
}

TEST_F(AllocTest, FindBlockOfZeroBytesWithNoFreeBlockFindsNothing) {
  for (char policy : {'F', 'B', 'W'}) {
    alloc_reset();
    select_mode(policy);
    EXPECT_EQ(find_block(0), nullptr) << policy;
    void* a = alloc(10);
    alloc(10);
    // Zero bytes would fit any block, so null here shows that used blocks are no candidates. The
    // second block keeps a from being trimmed, so after its release there is one free block to
    // find under each policy.
    EXPECT_EQ(find_block(0), nullptr) << policy;
    release(a);
    EXPECT_EQ(find_block(0), meta_of_payload(a)) << policy;
  }
}

}  // namespace
