// The free index on its own, against a plain ordered model: it never touches
// the blocks it names, so made-up addresses serve. Large runs grow the tree
// several levels deep and shrink it back to nothing.
#include "heap/free_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_check.h"
#include "heap/program_break.h"
#include "support/test_seed.h"

namespace {

meta_struct* block(std::uintptr_t address) { return reinterpret_cast<meta_struct*>(address); }

// The answers of the list walk, from a map of address to size.
meta_struct* model_find(const std::map<std::uintptr_t, std::size_t>& free_blocks, int mode,
                        std::size_t n) {
  const std::pair<const std::uintptr_t, std::size_t>* kept = nullptr;
  for (const auto& b : free_blocks) {
    if (b.second < n) continue;
    if (mode == 1) return block(b.first);
    if (kept == nullptr || (mode == 2 && b.second < kept->second) ||
        (mode == 3 && b.second > kept->second)) {
      kept = &b;
    }
  }
  return kept == nullptr ? nullptr : block(kept->first);
}

using model_entry = std::pair<std::uintptr_t, std::size_t>;  // address, size

// The index's order: by address for first fit, by (size, address) for best
// and worst fit.
struct tree_order {
  int mode;
  bool operator()(const model_entry& a, const model_entry& b) const {
    if (mode != 1 && a.second != b.second) return a.second < b.second;
    return a.first < b.first;
  }
};

class FreeIndexTest : public ::testing::TestWithParam<int> {};

TEST_P(FreeIndexTest, AnswersAsTheWalkWhileGrowingAndShrinking) {
  const int mode = GetParam();
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return rng() % n; };

  free_index_reset(mode);
  std::map<std::uintptr_t, std::size_t> model;
  std::set<model_entry, tree_order> in_order{tree_order{mode}};  // the model again, for ranks
  auto check = [&](int step) {
    ASSERT_EQ(free_index_count(), model.size()) << "step " << step;
    ASSERT_EQ(free_index_check(), "") << "step " << step;
    for (const auto& [address, size] : model) {
      ASSERT_TRUE(free_index_contains(block(address), size)) << address << " step " << step;
      ASSERT_FALSE(free_index_contains(block(address), size + 1)) << address << " step " << step;
      ASSERT_FALSE(free_index_contains(block(address + 1), size)) << address << " step " << step;
      if (model.size() > 200) break;  // a sample of the entries is enough for big trees
    }
    ASSERT_LE(free_index_bytes(), 64 * model.size() + 1024) << "step " << step;
    ASSERT_EQ(free_index_rank(block(0), 0), 0u) << "step " << step;
    ASSERT_EQ(free_index_rank(block(std::numeric_limits<std::uintptr_t>::max()),
                              std::numeric_limits<std::size_t>::max()),
              model.size())
        << "step " << step;
    // Every entry's rank, and keys it does not hold beside a spread of them:
    // the same block with another size, and the address just above. Big trees
    // are ranked at every eighth check only.
    if (model.size() <= 2048 || step % (8 * 97) == 0) {
      const std::vector<model_entry> order(in_order.begin(), in_order.end());
      const auto entries_before = [&](std::uintptr_t address, std::size_t size) {
        const model_entry key{address, size};
        return static_cast<std::size_t>(
            std::lower_bound(order.begin(), order.end(), key, in_order.key_comp()) - order.begin());
      };
      const std::size_t stride = 1 + order.size() / 256;
      for (std::size_t r = 0; r < order.size(); ++r) {
        const auto [address, size] = order[r];
        ASSERT_EQ(free_index_rank(block(address), size), r) << address << " step " << step;
        if (r % stride != 0) continue;
        ASSERT_EQ(free_index_rank(block(address), size + 1), entries_before(address, size + 1))
            << address << " step " << step;
        ASSERT_EQ(free_index_rank(block(address + 1), size), entries_before(address + 1, size))
            << address << " step " << step;
      }
    }
    for (int k = 0; k < 4; ++k) {
      const std::size_t n = below(4) == 0 ? below(2000) : below(200);
      ASSERT_EQ(free_index_find(n), model_find(model, mode, n)) << "n " << n << " step " << step;
    }
  };
  // Grow to many entries, then churn, then remove everything.
  const int phases[3] = {30000, 30000, 0};
  int step = 0;
  for (int phase = 0; phase < 3; ++phase) {
    for (int i = 0; phase == 2 ? !model.empty() : i < phases[phase]; ++i, ++step) {
      const std::uint64_t roll = below(10);
      const bool grow = phase == 0 ? roll < 8 : phase == 1 ? roll < 5 : false;
      if (grow || model.empty()) {
        // Addresses far apart, so a neighbour can always move in place.
        const std::uintptr_t address = 4096 + below(1u << 30) * 64;
        if (model.count(address) != 0) continue;
        const std::size_t size = 1 + (below(3) == 0 ? below(3000) : below(150));
        model[address] = size;
        in_order.insert({address, size});
        free_index_add(block(address), size);
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(below(std::min<std::size_t>(model.size(), 64))));
        if (below(2) == 0) {
          it = model.lower_bound(4096 + below(1u << 30) * 64);
          if (it == model.end()) it = model.begin();
        }
        const auto after = std::next(it);
        if (phase == 1 && below(2) == 0 && (after == model.end() || after->first > it->first + 1)) {
          // A split remainder or a merged block: same place, new address and size.
          const std::uintptr_t moved = it->first + 1;
          const std::size_t size = 1 + below(3000);
          free_index_replace(block(it->first), it->second, block(moved), size);
          in_order.erase(*it);
          model.erase(it);
          model[moved] = size;
          in_order.insert({moved, size});
        } else {
          free_index_remove(block(it->first), it->second);
          in_order.erase(*it);
          model.erase(it);
        }
      }
      if (step % 97 == 0 || model.size() < 40) check(step);
      if (HasFatalFailure()) return;
    }
  }
  check(step);
  free_index_reset(-1);
}

// The allocator takes the block it was just given: a search is followed by a
// remove or replace of that very entry, sometimes after a search that found
// nothing, or with other changes in between. Each way must leave the index
// as the walk sees the blocks.
enum class after_find { remove, split, grow_back, miss_then_remove, add_then_split };

struct take_case {
  const char* name;
  after_find action;
};

const take_case take_cases[] = {
    {"Remove", after_find::remove},
    {"SplitRemainder", after_find::split},
    {"GrowBackByAMerge", after_find::grow_back},
    {"SearchThatFailsThenRemove", after_find::miss_then_remove},
    {"AddThenSplitRemainder", after_find::add_then_split},
};

TEST_P(FreeIndexTest, TakesTheBlockItFound) {
  const int mode = GetParam();
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return rng() % n; };
  for (const take_case& c : take_cases) {
    SCOPED_TRACE(c.name);
    free_index_reset(mode);
    std::map<std::uintptr_t, std::size_t> model;
    auto add = [&](std::uintptr_t address, std::size_t size) {
      if (model.count(address) != 0) return;
      model[address] = size;
      free_index_add(block(address), size);
    };
    for (int i = 0; i < 2500; ++i) add(4096 + below(1u << 20) * 64, 1 + below(400));
    for (int step = 0; step < 4000 && !model.empty(); ++step) {
      const std::size_t n = 1 + below(300);
      meta_struct* found = free_index_find(n);
      ASSERT_EQ(found, model_find(model, mode, n)) << "n " << n << " step " << step;
      if (found == nullptr) {
        add(4096 + below(1u << 20) * 64, 1 + below(400));
        continue;
      }
      const auto it = model.find(reinterpret_cast<std::uintptr_t>(found));
      const std::uintptr_t address = it->first;
      const std::size_t size = it->second;
      const auto after = std::next(it);
      const bool room = after == model.end() || after->first > address + 1;
      switch (c.action) {
        case after_find::miss_then_remove:
          ASSERT_EQ(free_index_find(std::numeric_limits<std::size_t>::max()), nullptr);
          [[fallthrough]];
        case after_find::remove:
          free_index_remove(found, size);
          model.erase(it);
          break;
        case after_find::add_then_split:
          add(4096 + below(1u << 20) * 64, 1 + below(400));
          [[fallthrough]];
        case after_find::split:
        case after_find::grow_back:
          if (!room || (c.action != after_find::grow_back && size <= n)) {
            free_index_remove(found, size);
            model.erase(address);
            break;
          }
          {
            const std::size_t rest =
                c.action == after_find::grow_back ? size + below(500) : size - n;
            free_index_replace(found, size, block(address + 1), rest);
            model.erase(address);
            model[address + 1] = rest;
          }
          break;
      }
      if (below(8) == 0) add(4096 + below(1u << 20) * 64, 1 + below(400));
      if (step % 101 == 0) {
        ASSERT_EQ(free_index_check(), "") << "step " << step;
      }
    }
    ASSERT_EQ(free_index_check(), "");
    ASSERT_EQ(free_index_count(), model.size());
    for (const auto& [address, size] : model)
      ASSERT_TRUE(free_index_contains(block(address), size));
  }
  free_index_reset(-1);
}

// A wrong count of the entries below a child, at any level of the tree, is
// named by the check; put right, the check passes again.
struct skew_case {
  const char* name;
  std::size_t entry;  // the entry, in address order, whose way down is skewed
  long delta;
};

const skew_case skew_cases[] = {
    {"OneTooManyOnTheWayToTheFirst", 0, 1},
    {"OneTooFewOnTheWayToTheFirst", 0, -1},
    {"OneTooManyOnTheWayToAMiddleOne", 2500, 1},
    {"ManyTooFewOnTheWayToTheLast", 4999, -40},
};

TEST_P(FreeIndexTest, CheckNamesAWrongCountBelowAChild) {
  const int mode = GetParam();
  free_index_reset(mode);
  EXPECT_FALSE(free_index_skew_count(block(4096), 10, 1, 1)) << "a lone leaf keeps no counts";
  std::vector<model_entry> entries;
  for (std::uintptr_t i = 0; i < 5000; ++i) {
    entries.emplace_back(4096 + 64 * i, 1 + (i * 37) % 500);
    free_index_add(block(entries.back().first), entries.back().second);
  }
  ASSERT_EQ(free_index_check(), "");
  for (const skew_case& c : skew_cases) {
    const auto [address, size] = entries[c.entry];
    int h = 1;
    for (; free_index_skew_count(block(address), size, h, c.delta); ++h) {
      SCOPED_TRACE(std::string(c.name) + " at height " + std::to_string(h));
      const std::string problem = free_index_check();
      EXPECT_NE(problem.find("a node at height " + std::to_string(h) + " records "),
                std::string::npos)
          << problem;
      EXPECT_NE(problem.find(" entries below child "), std::string::npos) << problem;
      ASSERT_TRUE(free_index_skew_count(block(address), size, h, -c.delta));
      EXPECT_EQ(free_index_check(), "");
    }
    EXPECT_GE(h, 3) << c.name << ": the tree grew at least two inner levels";
  }
  free_index_reset(-1);
}

INSTANTIATE_TEST_SUITE_P(Policies, FreeIndexTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return std::string(1, "?FBW"[info.param]); });

}  // namespace

namespace {

// A missed update of the index is caught by the next heap check. Each case
// puts the index out of step with the block list behind the allocator's back,
// checks, and puts it back.
struct desync_case {
  const char* name;
  void (*spoil)(meta_struct* free_block, meta_struct* used_block);
  void (*mend)(meta_struct* free_block, meta_struct* used_block);
  const char* problem;
};

const desync_case desync_cases[] = {
    {"MissedAdd", [](meta_struct* f, meta_struct*) { free_index_remove(f, meta_size(f)); },
     [](meta_struct* f, meta_struct*) { free_index_add(f, meta_size(f)); },
     "block 2: free block of 60 bytes is not in the free index"},
    {"MissedRemove", [](meta_struct*, meta_struct* u) { free_index_add(u, meta_size(u)); },
     [](meta_struct*, meta_struct* u) { free_index_remove(u, meta_size(u)); },
     "the free index holds 3 entries, the list 2 free blocks"},
    {"StaleSize",
     [](meta_struct* f, meta_struct*) { free_index_replace(f, meta_size(f), f, meta_size(f) + 1); },
     [](meta_struct* f, meta_struct*) { free_index_replace(f, meta_size(f) + 1, f, meta_size(f)); },
     "block 2: free block of 60 bytes is not in the free index"},
    {"OrderOfAnotherPolicy",
     [](meta_struct*, meta_struct*) { free_index_reset(placement_mode() == 2 ? 1 : 2); },
     [](meta_struct*, meta_struct*) {
       free_index_reset(placement_mode());
       for (meta_struct* b = meta1; b != nullptr; b = meta_next(b)) {
         if (meta_free(b) != 0) free_index_add(b, meta_size(b));
       }
     },
     "the free index keeps the order of mode"},
};

TEST(HeapCheck, NamesAFreeIndexOutOfStepWithTheList) {
  ASSERT_TRUE(break_reserve(1 << 20));
  for (char policy : {'F', 'B', 'W'}) {
    for (const desync_case& c : desync_cases) {
      SCOPED_TRACE(std::string(1, policy) + " " + c.name);
      alloc_reset();
      select_mode(policy);
      // F40 U1 F60 U1: two free blocks kept apart, the last block in use.
      void* p[4];
      for (std::size_t i = 0; i < 4; ++i) p[i] = m_malloc(i % 2 == 0 ? 40 + 10 * i : 1);
      m_free(p[0]);
      m_free(p[2]);
      ASSERT_EQ(heap_shape(), "F40 U1 F60 U1");
      ASSERT_EQ(check_heap(), "");
      meta_struct* free_block = meta_of_payload(p[2]);
      meta_struct* used_block = meta_of_payload(p[1]);
      c.spoil(free_block, used_block);
      const std::string problem = check_heap();
      EXPECT_NE(problem.find(c.problem), std::string::npos)
          << "the check says \"" << problem << "\", not \"" << c.problem << "\"";
      c.mend(free_block, used_block);
      EXPECT_EQ(check_heap(), "");
      EXPECT_EQ(m_malloc(50), p[2]) << "placement works on the mended index";
    }
  }
  alloc_reset();
}

// A heap corrupted behind the allocator's back is caught by the walk, which
// names the invariant broken. Each case spoils one header of U40 U1 F60 U1
// (kept in the free index where the case needs it), checks, and mends it.
struct corruption_case {
  const char* name;
  void (*spoil)(meta_struct* const* b);
  void (*mend)(meta_struct* const* b);
  const char* problem;
};

const corruption_case corruption_cases[] = {
    {"PrevOutOfStep", [](meta_struct* const* b) { meta_set_prev(b[2], b[0]); },
     [](meta_struct* const* b) { meta_set_prev(b[2], b[1]); },
     "invariant 1, next from meta1 reaches meta2 and prev mirrors next: block 2: prev does not "
     "name the block before"},
    {"FreeFlagNeitherZeroNorOne", [](meta_struct* const* b) { meta_set_free(b[1], 7); },
     [](meta_struct* const* b) { meta_set_free(b[1], 0); }, "invariant 1, next from meta1"},
    {"SizeBeyondItsSpace", [](meta_struct* const* b) { meta_set_size(b[0], 41); },
     [](meta_struct* const* b) { meta_set_size(b[0], 40); },
     "invariant 5, a block's recorded size never exceeds its space: block 0: recorded size "
     "exceeds the space"},
    {"NextBelowTheBlock", [](meta_struct* const* b) { meta_set_next(b[1], b[0]); },
     [](meta_struct* const* b) { meta_set_next(b[1], b[2]); },
     "invariant 2, headers ascend and each block's space ends where the next begins: block 1: next "
     "is not above it"},
    {"LastBlockFree",
     [](meta_struct* const* b) {
       meta_set_free(b[3], 1);
       free_index_add(b[3], 1);
     },
     [](meta_struct* const* b) {
       free_index_remove(b[3], 1);
       meta_set_free(b[3], 0);
     },
     "invariant 3, the last block is in use: block 3"},
    {"TwoFreeNeighbours",
     [](meta_struct* const* b) {
       meta_set_free(b[1], 1);
       free_index_add(b[1], 1);
     },
     [](meta_struct* const* b) {
       free_index_remove(b[1], 1);
       meta_set_free(b[1], 0);
     },
     "invariant 4, no two neighbouring blocks are both free: block 2"},
    {"FreeBlockNotIndexed", [](meta_struct* const* b) { meta_set_free(b[0], 1); },
     [](meta_struct* const* b) { meta_set_free(b[0], 0); },
     "invariant 6, the free index holds exactly the free blocks: block 0: free block of 40 bytes "
     "is not in the free index"},
};

TEST(HeapCheck, NamesTheInvariantACorruptedHeapBreaks) {
  ASSERT_TRUE(break_reserve(1 << 20));
  for (char policy : {'F', 'B', 'W'}) {
    for (const corruption_case& c : corruption_cases) {
      SCOPED_TRACE(std::string(1, policy) + " " + c.name);
      alloc_reset();
      select_mode(policy);
      meta_struct* b[4];
      for (std::size_t i = 0; i < 4; ++i) {
        b[i] = meta_of_payload(m_malloc(i % 2 == 0 ? 40 + 10 * i : 1));
      }
      m_free(meta_payload(b[2]));
      ASSERT_EQ(heap_shape(), "U40 U1 F60 U1");
      ASSERT_EQ(check_heap(), "");
      c.spoil(b);
      const std::string problem = check_heap();
      EXPECT_NE(problem.find(c.problem), std::string::npos)
          << "the check says \"" << problem << "\", not \"" << c.problem << "\"";
      c.mend(b);
      EXPECT_EQ(check_heap(), "");
    }
  }
  alloc_reset();
}

// The held coalescing rules leave free neighbours apart, and the deferred one
// leaves a free block at the end: the walk accepts each only under the rule
// that makes it, and names it under the others.
TEST(HeapCheck, AcceptsFreeNeighboursAndAFreeEndOnlyUnderTheRulesThatLeaveThem) {
  ASSERT_TRUE(break_reserve(1 << 20));
  const corruption_case& last_free = corruption_cases[4];
  const corruption_case& neighbours = corruption_cases[5];
  ASSERT_EQ(std::string(last_free.name), "LastBlockFree");
  ASSERT_EQ(std::string(neighbours.name), "TwoFreeNeighbours");
  const struct {
    coalesce_rule rule;
    const corruption_case& spoil;
    bool accepted;
  } cases[] = {
      {coalesce_rule::immediate, last_free, false}, {coalesce_rule::immediate, neighbours, false},
      {coalesce_rule::deferred, last_free, true},   {coalesce_rule::deferred, neighbours, true},
      {coalesce_rule::never, last_free, false},     {coalesce_rule::never, neighbours, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(coalesce_rule_name(c.rule)) + " " + c.spoil.name);
    alloc_reset();
    heap_model model;
    model.coalesce = c.rule;
    set_heap_model(model);
    select_mode('F');
    meta_struct* b[4];
    for (std::size_t i = 0; i < 4; ++i)
      b[i] = meta_of_payload(m_malloc(i % 2 == 0 ? 40 + 10 * i : 1));
    m_free(meta_payload(b[2]));
    ASSERT_EQ(heap_shape(), "U40 U1 F60 U1");
    c.spoil.spoil(b);
    const std::string problem = check_heap();
    if (c.accepted) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.spoil.problem), std::string::npos) << problem;
    }
    c.spoil.mend(b);
    EXPECT_EQ(check_heap(), "");
  }
  alloc_reset();
}

// After an operation that leaves the heap broken, the check names the
// invariant and the operation, and stops the program.
TEST(HeapCheckDeathTest, AbortsNamingTheInvariantAndTheOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(break_reserve(1 << 20));
  alloc_reset();
  select_mode('B');
  void* p = m_malloc(40);
  void* q = m_malloc(1);
  m_malloc(1);
  EXPECT_DEATH(
      {
        meta_set_free(meta_of_payload(p), 1);
        meta_set_free(meta_of_payload(q), 1);
        check_heap_or_abort("m_free", q, 0);
      },
      "heapfit: heap check failed after m_free of the block at offset 72: invariant 6, the free "
      "index holds exactly the free blocks: block 0");
  EXPECT_DEATH(check_heap_or_abort("m_realloc", (meta_set_size(meta_of_payload(p), 41), p), 100),
               "after m_realloc of the block at offset 0 to 100 bytes: invariant 5");
  EXPECT_DEATH(check_heap_or_abort("m_malloc", (meta_set_next(meta2, meta1), nullptr), 7),
               "after m_malloc of 7 bytes: invariant 2");
#ifdef HEAPFIT_CHECK
  // The checking build runs the walk after every operation of its own.
  EXPECT_DEATH(
      {
        meta_set_size(meta_of_payload(p), 41);
        m_free(q);
      },
      "heapfit: heap check failed after m_free of the block at offset 72: invariant 5");
#endif
  alloc_reset();
}

// Removing or replacing an entry the index does not hold means the allocator
// lost track of a free block; builds that check misses stop right there.
struct miss_case {
  const char* name;
  void (*call)();
};

meta_struct* held() { return block(4096); }  // held with 50 bytes in every case

const miss_case miss_cases[] = {
    {"RemoveOfAnotherBlock", [] { free_index_remove(block(8192), 50); }},
    {"RemoveWithAnotherSize", [] { free_index_remove(held(), 51); }},
    {"ReplaceOfAnotherBlock", [] { free_index_replace(block(8192), 50, block(8193), 20); }},
    {"ReplaceWithAnotherSize", [] { free_index_replace(held(), 49, block(4097), 20); }},
};

void hold_one(int mode) {
  free_index_reset(mode);
  free_index_add(held(), 50);
  free_index_add(block(1 << 20), 70);
}

TEST(FreeIndexMiss, AbortsNamingTheEntryWhereChecked) {
  if (!free_index_checks_misses()) {
    GTEST_SKIP() << "the core is built without HEAPFIT_VERIFY_INDEX (a Debug build has it)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int mode : {1, 2, 3}) {
    for (const miss_case& c : miss_cases) {
      SCOPED_TRACE(std::to_string(mode) + " " + c.name);
      hold_one(mode);
      EXPECT_DEATH(c.call(),
                   "heapfit: free index: asked to (remove|replace) block 0x[0-9a-f]+ "
                   "of [0-9]+ bytes, which it does not hold");
      EXPECT_EQ(free_index_count(), 2u);
    }
  }
  free_index_reset(-1);
}

TEST(FreeIndexMiss, ChangesNothingWhereNotChecked) {
  if (free_index_checks_misses()) GTEST_SKIP() << "this build aborts on a miss";
  for (int mode : {1, 2, 3}) {
    for (const miss_case& c : miss_cases) {
      SCOPED_TRACE(std::to_string(mode) + " " + c.name);
      hold_one(mode);
      c.call();
      EXPECT_EQ(free_index_count(), 2u);
      EXPECT_TRUE(free_index_contains(held(), 50));
      EXPECT_EQ(free_index_check(), "");
      EXPECT_EQ(free_index_find(60), block(1 << 20)) << "the other entry's figures still hold";
    }
  }
  free_index_reset(-1);
}

}  // namespace
