// The one-line heap picture, kept up to date from the decisions alone,
// against a picture drawn from a walk of the heap view after every
// operation. HEAPFIT_SEED=N replays a run.
#include "views/heap_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "support/run_binary.h"
#include "support/test_seed.h"
#include "views/heap_map.h"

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

const std::pair<char, resize_rule> policies_and_rules[] = {
    {'F', resize_rule::move},     {'B', resize_rule::move},     {'W', resize_rule::move},
    {'F', resize_rule::in_place}, {'B', resize_rule::in_place}, {'W', resize_rule::in_place}};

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
  // Under either resize rule: in place, a resize shrinks, grows into a free
  // neighbour or raises the break.
  for (const auto& [policy, rule] : policies_and_rules) {
    for (const std::size_t width : {2, 7, 64}) {
      SCOPED_TRACE(std::string("policy ") + policy + ", resize " + resize_rule_name(rule) +
                   ", width " + std::to_string(width));
      alloc_reset();
      select_mode(policy);
      set_heap_model(heap_model{merge_rule::recorded, 1, rule});
      picture_listener listener(width);
      const observing listening(&listener);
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
    }
  }
}

TEST_F(HeapPicture, MarksCellsInUseFreeAndBoth) {
  select_mode('F');
  picture_listener listener(64);
  const observing listening(&listener);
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

namespace {

// What a walk says each byte below the break is: 'H', '#' or '.'.
std::string byte_kinds() {
  std::string kinds;
  for (const block_view& b : heap_view()) {
    kinds.append(H, 'H');
    kinds.append(b.space, b.free ? '.' : '#');
  }
  return kinds;
}

// The rows of the map, without the legend and the offsets.
std::string map_cells(std::size_t width, std::size_t rows) {
  std::string out;
  {
    output_buffer buffer(&out);
    write_heap_map(heap_view(), buffer, width, rows);
  }
  std::string cells;
  for (std::size_t at = out.find('|'); at != std::string::npos; at = out.find('|', at)) {
    const std::size_t end = out.find('|', at + 1);
    cells += out.substr(at + 1, end - at - 1);
    at = end + 1;
  }
  return cells;
}

TEST_F(HeapPicture, MapShowsWhatMostOfEachCellIs) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 random(seed);
  select_mode('B');
  std::vector<void*> live;
  for (int step = 0; step < 400; ++step) {
    if (random() % 3 != 0 || live.empty()) {
      live.push_back(m_malloc(1 + random() % 300));
    } else {
      const std::size_t i = random() % live.size();
      m_free(live[i]);
      live.erase(live.begin() + static_cast<long>(i));
    }
    if (step % 40 != 39) continue;
    const std::string kinds = byte_kinds();
    for (const auto& [width, rows] :
         {std::pair<std::size_t, std::size_t>{64, 16}, {7, 3}, {1, 1}}) {
      std::uint64_t cell = 1;
      while (kinds.size() > cell * width * rows) cell *= 2;
      std::string expected;
      for (std::size_t from = 0; from < kinds.size(); from += cell) {
        const std::string part = kinds.substr(from, cell);
        const auto h = std::count(part.begin(), part.end(), 'H');
        const auto used = std::count(part.begin(), part.end(), '#');
        const auto free = std::count(part.begin(), part.end(), '.');
        // Ties go to the header, then to bytes in use.
        expected.push_back(used > h && used >= free ? '#' : free > h && free > used ? '.' : 'H');
      }
      ASSERT_EQ(map_cells(width, rows), expected) << "width " << width << ", step " << step;
    }
  }
}

// The map kept from the decisions, for a map after every command, is the
// map a walk draws, after every operation: cells join as the break rises and
// the smaller cells kept along come back when it falls far enough for them.
struct map_listener : alloc_observer {
  map_listener(std::size_t width, std::size_t rows) : map(width, rows) {}
  void on_alloc_event(const alloc_event& e) override { map.on_event(e); }
  heap_map_keeper map;
};

TEST_F(HeapPicture, KeptMapEqualsTheWalksAfterEveryOperation) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  // Under either resize rule: in place, a resize shrinks, grows into a free
  // neighbour or raises the break.
  for (const auto& [policy, rule] : policies_and_rules) {
    for (const auto& [width, rows] : {std::pair<std::size_t, std::size_t>{64, 16}, {7, 3}}) {
      SCOPED_TRACE(std::string("policy ") + policy + ", resize " + resize_rule_name(rule) +
                   ", width " + std::to_string(width));
      alloc_reset();
      select_mode(policy);
      set_heap_model(heap_model{merge_rule::recorded, 1, rule});
      map_listener listener(width, rows);
      const observing listening(&listener);
      std::mt19937_64 random(seed);
      std::vector<void*> live;
      for (int step = 0; step < 2000; ++step) {
        const auto choice = random() % 10;
        // Now and then a big block, last, whose release trims the break far;
        // seldom a huge one, so that the blocks below it change while the
        // cells are large, and its release leaves the map cells many sizes
        // smaller.
        const auto roll = random() % 100;
        const std::size_t size = roll == 0  ? 1 + random() % 2000000
                                 : roll < 4 ? 1 + random() % 20000
                                            : 1 + random() % 120;
        if (choice < 4 || live.empty()) {
          if (void* p = m_malloc(size)) live.push_back(p);
        } else if (choice < 7) {
          const std::size_t i = random() % 3 == 0 ? live.size() - 1 : random() % live.size();
          m_free(live[i]);
          live.erase(live.begin() + static_cast<long>(i));
        } else {
          const std::size_t i = random() % live.size();
          if (void* p = m_realloc(live[i], size)) live[i] = p;
        }
        std::string kept;
        std::string walked;
        {
          output_buffer a(&kept);
          output_buffer b(&walked);
          listener.map.write(a);
          write_heap_map(heap_view(), b, width, rows);
        }
        ASSERT_EQ(kept, walked) << "step " << step;
      }
      for (void* p : live) m_free(p);
      std::string kept;
      {
        output_buffer a(&kept);
        listener.map.write(a);
      }
      EXPECT_NE(kept.find("(the heap is empty)"), std::string::npos);
    }
  }
}

// Four cells of 64 bytes hold a heap of 254 bytes, the last cell in use;
// a tower above it takes the map to cells of 4 KiB, and its trim brings the
// 64-byte cells back, the last one as it was.
TEST_F(HeapPicture, KeptMapBringsBackTheLastSmallerCellWhenATowerIsTrimmed) {
  select_mode('F');
  map_listener listener(4, 1);
  const observing listening(&listener);
  const auto agree = [&](const char* after) {
    std::string kept;
    std::string walked;
    {
      output_buffer a(&kept);
      output_buffer b(&walked);
      listener.map.write(a);
      write_heap_map(heap_view(), b, 4, 1);
    }
    EXPECT_EQ(kept, walked) << "after " << after;
  };
  m_malloc(100);
  m_malloc(90);
  ASSERT_EQ(heap_view().height(), 2 * H + 190);
  agree("the two blocks");
  void* tower = m_malloc(10000);
  agree("the tower");
  m_free(tower);
  ASSERT_EQ(heap_view().height(), 2 * H + 190);
  agree("the tower's trim");
}

TEST_F(HeapPicture, MapOfTheWalkthrough) {
  select_mode('F');
  void* hello = m_malloc(6);
  m_malloc(4);
  m_free(hello);
  m_malloc(10);
  std::string out;
  {
    output_buffer buffer(&out);
    write_heap_map(heap_view(), buffer);
  }
  EXPECT_EQ(out,
            "\nmap: 1 byte a character; 'H' header, '#' in use, '.' free (what most of a cell's "
            "bytes are)\n"
            "           0 |" +
                std::string(32, 'H') + std::string(6, '.') + std::string(26, 'H') +
                "|\n"
                "          64 |" +
                std::string(6, 'H') + std::string(4, '#') + std::string(32, 'H') +
                std::string(10, '#') + "|\n");
}

}  // namespace

namespace {

// The map's cells are the smallest power of two that fits the heap in 16
// rows of 64: exactly 1,024 bytes still take 1 byte a character, 16 rows;
// one byte more takes 2 bytes a character, 9 rows.
TEST(HeapMapEdges, ExactlyOneKibibyteIsOneByteACharacter) {
  struct edge {
    const char* script;
    const char* scale;
    std::size_t rows;
  };
  for (const edge& e : {edge{"2 F\nr 992\n", "1 byte a character", 16},
                        edge{"2 F\nr 993\n", "2 bytes a character", 9}}) {
    const run_result r = run_heapfit(e.script, {"--map"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("map: " + std::string(e.scale) + ";"), std::string::npos) << r.out;
    std::size_t rows = 0;
    for (std::size_t at = r.out.find(" |"); at != std::string::npos;
         at = r.out.find(" |", at + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, e.rows) << r.out;
  }
}

}  // namespace
