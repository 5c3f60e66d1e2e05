// The one-line heap picture, kept up to date from the decisions alone,
// against a picture drawn from a walk of the heap view after every
// operation. HEAPFIT_SEED=N replays a run.
#include "views/heap_picture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "support/test_seed.h"

namespace {

class picture_listener : public alloc_observer {
 public:
  explicit picture_listener(std::size_t width) : picture(width) {}
  void on_alloc_event(const alloc_event& e) override { picture.on_event(e); }
  heap_picture picture;
};

// The picture as a walk sees it, with cells of `cell` bytes: a free block's
// payload space is free, everything else below the break (headers, blocks
// in use) is in use.
std::string walked_picture(std::uint64_t cell) {
  const heap_view heap;
  const std::uint64_t cells = (heap.height() + cell - 1) / cell;
  std::vector<std::uint64_t> free_bytes(cells, 0);
  for (const block_view& b : heap) {
    if (!b.free) continue;
    for (std::uint64_t at = b.offset + H; at < b.offset + H + b.space; ++at)
      ++free_bytes[at / cell];
  }
  std::string line;
  for (std::uint64_t i = 0; i < cells; ++i) {
    const std::uint64_t end = std::min<std::uint64_t>((i + 1) * cell, heap.height());
    const std::uint64_t bytes = end - i * cell;
    line.push_back(free_bytes[i] == 0 ? '#' : free_bytes[i] == bytes ? '.' : ':');
  }
  return line;
}

class HeapPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(break_reserve(1 << 22));
    alloc_reset();
  }
  void TearDown() override {
    clear_alloc_observers();
    alloc_reset();
  }
};

TEST_F(HeapPicture, AgreesWithAWalkAfterEveryOperation) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  for (const char policy : {'F', 'B', 'W'}) {
    for (const std::size_t width : {2, 7, 64}) {
      SCOPED_TRACE(std::string("policy ") + policy + ", width " + std::to_string(width));
      alloc_reset();
      select_mode(policy);
      picture_listener listener(width);
      add_alloc_observer(&listener);
      std::mt19937_64 random(seed);
      std::vector<void*> live;
      for (int step = 0; step < 3000; ++step) {
        const auto choice = random() % 10;
        // Mostly small blocks, now and then a big one, so the scale grows
        // and trims bring the break down across cells.
        const std::size_t size = random() % 20 == 0 ? 1 + random() % 5000 : 1 + random() % 120;
        if (choice < 4 || live.empty()) {
          if (void* p = m_malloc(size)) live.push_back(p);
        } else if (choice < 7) {
          const std::size_t i = random() % live.size();
          m_free(live[i]);
          live.erase(live.begin() + static_cast<long>(i));
        } else {
          const std::size_t i = random() % live.size();
          if (void* p = m_realloc(live[i], size)) live[i] = p;
        }
        ASSERT_EQ(listener.picture.draw(), walked_picture(listener.picture.bytes_per_char()))
            << "step " << step;
        ASSERT_LE(listener.picture.draw().size(), width & ~std::size_t{1}) << "step " << step;
      }
      // Releasing everything trims the heap to nothing.
      for (void* p : live) m_free(p);
      EXPECT_EQ(listener.picture.draw(), "");
      remove_alloc_observer(&listener);
    }
  }
}

TEST_F(HeapPicture, MarksCellsInUseFreeAndBoth) {
  select_mode('F');
  picture_listener listener(64);
  add_alloc_observer(&listener);
  void* a = m_malloc(32);  // header 0-31, payload 32-63
  m_malloc(32);            // 64-127
  m_free(a);               // 32-63 free
  // 128 bytes in 64 cells of 2 bytes: 16 cells of header, 16 free, 32 in use.
  EXPECT_EQ(listener.picture.draw(),
            std::string(16, '#') + std::string(16, '.') + std::string(32, '#'));
  EXPECT_EQ(listener.picture.bytes_per_char(), 2u);
  m_malloc(200);  // the break passes 128 bytes: cells of 8, a free cell pair each
  EXPECT_EQ(listener.picture.bytes_per_char(), 8u);
  EXPECT_EQ(listener.picture.draw().substr(0, 10), "####....##");
}

}  // namespace
