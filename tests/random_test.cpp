// Long random sequences of allocator operations against a plain model of the
// block list, with the invariant walk and every live entry's bytes checked
// after each operation. HEAPFIT_SEED=N replays a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_check.h"
#include "heap/program_break.h"
#include "report/output_buffer.h"
#include "report/report_writer.h"
#include "script/command_reader.h"
#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/in_process_run.h"
#include "script/script_reader.h"
#include "support/script_check.h"
#include "support/test_seed.h"
#include "views/explain.h"
#include "views/metrics.h"
#include "workload.h"

namespace {

constexpr std::size_t npos = SIZE_MAX;

// The block list as a vector of offsets from the heap's base, with each
// operation written the plainest way.
struct model {
  struct block {
    std::size_t offset;
    std::size_t size;
    bool free;
  };
  std::vector<block> blocks;
  std::size_t top = 0;
  std::size_t limit = 0;
  int mode = -1;

  std::size_t find(std::size_t n) const {
    std::size_t kept = npos;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (!blocks[i].free || blocks[i].size < n) continue;
      if (mode == 1) return i;
      if (kept == npos || (mode == 2 && blocks[i].size < blocks[kept].size) ||
          (mode == 3 && blocks[i].size > blocks[kept].size)) {
        kept = i;
      }
    }
    return kept;
  }
  // Returns the payload offset, or npos.
  std::size_t malloc(std::size_t n) {
    if (mode == -1 || n == 0) return npos;
    const std::size_t i = find(n);
    if (i != npos) {
      block& b = blocks[i];
      b.free = false;
      if (b.size - n > H) {
        const block rest{b.offset + H + n, b.size - n - H, true};
        b.size = n;
        blocks.insert(blocks.begin() + static_cast<long>(i) + 1, rest);
      }
      return blocks[i].offset + H;
    }
    if (n > limit || limit - n < H || top > limit - n - H) return npos;
    blocks.push_back({top, n, false});
    top += n + H;
    return blocks.back().offset + H;
  }
  std::size_t index_of(std::size_t payload) const {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].offset + H == payload) return i;
    }
    return npos;
  }
  void free(std::size_t payload) {
    std::size_t i = index_of(payload);
    blocks[i].free = true;
    if (i > 0 && blocks[i - 1].free) {
      blocks[i - 1].size += blocks[i].size;
      blocks.erase(blocks.begin() + static_cast<long>(i));
      --i;
    }
    if (i + 1 < blocks.size() && blocks[i + 1].free) {
      blocks[i].size += blocks[i + 1].size;
      blocks.erase(blocks.begin() + static_cast<long>(i) + 1);
    }
    while (!blocks.empty() && blocks.back().free) {
      top = blocks.back().offset;
      blocks.pop_back();
    }
  }
  std::size_t realloc(std::size_t payload, std::size_t n) {
    if (blocks[index_of(payload)].size >= n) return payload;
    const std::size_t moved = malloc(n);
    if (moved != npos) free(payload);
    return moved;
  }
  std::string shape() const {
    std::string s;
    for (const block& b : blocks) {
      if (!s.empty()) s += ' ';
      s += (b.free ? 'F' : 'U') + std::to_string(b.size);
    }
    return s;
  }
};

struct entry {
  void* ptr;
  std::string bytes;  // what the test last wrote there
};

class RandomTest : public ::testing::TestWithParam<char> {};

TEST_P(RandomTest, AllocatorMatchesModel) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  model m;
  m.limit = below(2) == 0 ? 1 << 20 : 24 * 1024;  // a tight heap makes requests fail too
  ASSERT_TRUE(break_reserve(m.limit));
  alloc_reset();
  select_mode(GetParam());
  m.mode = placement_mode();
  const auto base = reinterpret_cast<std::uintptr_t>(break_base());
  auto offset = [&](void* p) {
    return p == nullptr ? npos : reinterpret_cast<std::uintptr_t>(p) - base;
  };
  auto request = [&]() -> std::size_t {
    switch (below(10)) {
      case 0:
        return below(4);  // 0 and tiny sizes
      case 1:
        return H + below(3);
      case 2:
        return below(3000);
      default:
        return 1 + below(120);
    }
  };
  auto fill = [&](entry& e, std::size_t n) {
    e.bytes.resize(n);
    for (char& c : e.bytes) c = static_cast<char>(rng());
    std::memcpy(e.ptr, e.bytes.data(), n);
  };

  std::vector<entry> live;
  for (int step = 0; step < 8000; ++step) {
    const std::size_t op = below(10);
    std::string what;
    if (op < 4 || live.empty()) {
      const std::size_t n = request();
      what = "m_malloc(" + std::to_string(n) + ")";
      ASSERT_EQ(find_block(n), find_block_walk(n)) << what << " at step " << step;
      void* p = m_malloc(n);
      ASSERT_EQ(offset(p), m.malloc(n)) << what << " at step " << step;
      if (p != nullptr) {
        live.push_back({p, {}});
        fill(live.back(), n);
      }
    } else if (op < 7) {
      const std::size_t i = below(live.size());
      what = "m_free";
      m.free(offset(live[i].ptr));
      m_free(live[i].ptr);
      live.erase(live.begin() + static_cast<long>(i));
    } else {
      const std::size_t i = below(live.size());
      const std::size_t n = request();
      what = "m_realloc(" + std::to_string(n) + ")";
      void* p = m_realloc(live[i].ptr, n);
      ASSERT_EQ(offset(p), m.realloc(offset(live[i].ptr), n)) << what << " at step " << step;
      if (p != nullptr) {
        live[i].ptr = p;
        if (n > live[i].bytes.size()) fill(live[i], n);
      }
    }
    ASSERT_EQ(check_heap(), "") << what << " at step " << step;
    ASSERT_EQ(heap_shape(), m.shape()) << what << " at step " << step;
    for (const entry& e : live) {
      ASSERT_EQ(std::memcmp(e.ptr, e.bytes.data(), e.bytes.size()), 0)
          << "an entry's bytes changed after " << what << " at step " << step;
    }
  }
  alloc_reset();
}

// Long churn on a roomy heap, so that thousands of free blocks build up; the
// index must name the very block the walk names on every request.
TEST_P(RandomTest, IndexAgreesWithWalk) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  ASSERT_TRUE(break_reserve(std::size_t{256} << 20));
  alloc_reset();
  select_mode(GetParam());
  std::vector<void*> live;
  for (int step = 0; step < 15000; ++step) {
    const std::size_t n = below(8) == 0 ? 1 + below(5000) : 1 + below(200);
    if (below(3) != 0 || live.empty()) {
      ASSERT_EQ(find_block(n), find_block_walk(n)) << "request " << n << " at step " << step;
      if (void* p = m_malloc(n)) live.push_back(p);
    } else {
      const std::size_t i = below(live.size());
      if (below(2) == 0) {
        m_free(live[i]);
        live[i] = live.back();
        live.pop_back();
      } else {
        ASSERT_EQ(find_block(n), find_block_walk(n)) << "resize " << n << " at step " << step;
        if (void* p = m_realloc(live[i], n)) live[i] = p;
      }
    }
  }
  ASSERT_EQ(check_heap(), "");
  alloc_reset();
}

INSTANTIATE_TEST_SUITE_P(Policies, RandomTest, ::testing::Values('F', 'B', 'W'),
                         [](const auto& info) { return std::string(1, info.param); });

}  // namespace

namespace {

// Generated workloads through the whole driver, every placement checked
// against the walk.
TEST(GeneratedScripts, PlaceEveryRequestAsTheWalk) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  set_index_verification(true);
  for (workload_kind kind : {workload_kind::growth, workload_kind::churn, workload_kind::text}) {
    for (char policy : {'F', 'B', 'W'}) {
      const std::string script = generate_workload(kind, policy, 6000, seed);
      const std::size_t before = index_disagreements();
      EXPECT_EQ(run_script_checked(script), "") << policy;
      EXPECT_EQ(index_disagreements(), before) << "policy " << policy;
    }
  }
  set_index_verification(false);
}

// Past a few tens of MiB of heap the command loop looks ahead for the entries
// that resizes name; churn on such a heap, with resizes of entries that do
// not exist among them, still places every request as the walk does.
TEST(GeneratedScripts, PlaceAsTheWalkWhileLookingAhead) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  ASSERT_TRUE(break_reserve(std::size_t{256} << 20));
  set_index_verification(true);
  const std::size_t disagreements = index_disagreements();
  for (char policy : {'F', 'B', 'W'}) {
    std::string script = generate_workload(workload_kind::churn, policy, 10000, seed);
    // After the header: a block big enough to start the look-ahead, and
    // between the commands, resizes of entries far past the last one.
    const std::size_t body = script.find('\n') + 1;
    std::string lines = "r 40000000\n";
    for (std::size_t at = body, n = 0; at < script.size(); ++n) {
      const std::size_t end = script.find('\n', at) + 1;
      lines.append(script, at, end - at);
      if (n % 97 == 0) lines += n % 2 == 0 ? "f 4000000000 8\n" : "f 99999999 8\n";
      at = end;
    }
    script = script.substr(0, body) + lines;
    std::string report;
    std::string errors;
    {
      output_buffer report_out(&report);
      output_buffer errors_out(&errors);
      diagnostics diag("-", errors_out);
      script_reader in(script);
      run_script(in, report_out, diag);
    }
    EXPECT_GT(break_peak(), std::size_t{40000000}) << policy;
    EXPECT_EQ(check_heap(), "") << policy;
    EXPECT_EQ(index_disagreements(), disagreements) << policy;
    EXPECT_NE(errors.find("there is no entry 99999999"), std::string::npos) << policy;
  }
  set_index_verification(false);
}

// The command loop reads ahead once the heap is big; over a file read in
// chunks of any size, so that refills fall anywhere among the commands read
// ahead, a run says and stores what it does over memory. The count ends the
// loop at commands of every kind, so that the unread rest is counted from
// wherever the reading ahead left it.
TEST(GeneratedScripts, ReadAheadAcrossRefillsAsOverMemory) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  ASSERT_TRUE(break_reserve(std::size_t{256} << 20));
  const std::string generated = generate_workload(workload_kind::churn, 'B', 3000, seed);
  std::string body = "r 40000000\n";
  std::size_t at = generated.find('\n') + 1;
  for (std::size_t n = 0; at < generated.size(); ++n) {
    const std::size_t end = generated.find('\n', at) + 1;
    body.append(generated, at, end - at);
    if (n % 89 == 0) body += "r x\nf 1 99999999999\nr\n\n7\nq\n";
    if (n % 97 == 0) body += "s a text\r\n\r\n\r r 3\n";
    at = end;
  }
  const std::uint64_t passes = count_command_passes(body) + 1;  // and the header's line end
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file.get());
  for (const std::uint64_t count : {passes - 1, passes - 2, passes / 2, passes / 2 + 1,
                                    passes / 2 + 2, passes / 2 + 3, passes + 5}) {
    const std::string script = std::to_string(count) + " B\n" + body;
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, script.data(), script.size(), 0), static_cast<ssize_t>(script.size()));
    const auto run = [&](script_reader& in) {
      std::string out;
      {
        output_buffer out_buffer(&out);
        diagnostics diag("-", out_buffer);
        run_script(in, out_buffer, diag);
      }
      return out;
    };
    script_reader over_memory{std::string_view(script)};
    const std::string expected = run(over_memory);
    EXPECT_GT(break_peak(), std::size_t{40000000});
    ASSERT_NE(expected.find("CR line ends"), std::string::npos);
    if (count < passes - 2) {  // the rest holds commands, not just the last line end
      ASSERT_NE(expected.find("a count of " + std::to_string(passes - 1) + " reads the whole"),
                std::string::npos);
    }
    for (const std::size_t chunk : {1, 7, 100, 4096}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", chunks of " + std::to_string(chunk));
      ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
      script_reader in(fd, chunk);
      EXPECT_EQ(run(in), expected);
    }
  }
}

}  // namespace

namespace {

// The model again with the mechanism's settings: merges that record the
// absorbed header (whole), and requests of at least the threshold each in a
// mapping of its own, outside the list, the limit bounding the heap and the
// mappings together. Handles are payload offsets, or for a mapping
// mapped_key + its serial.
constexpr std::size_t mapped_key = std::size_t{1} << 62;
struct mapping_model : model {
  bool whole = false;
  std::uint64_t threshold = 0;
  struct mapping {
    std::size_t serial;
    std::size_t size;
  };
  std::vector<mapping> mappings;  // oldest first
  std::size_t serials = 0;
  std::uint64_t mapped = 0, mapped_peak = 0, heap_peak = 0, footprint_peak = 0;

  static std::uint64_t length(std::size_t n) { return (n + H + 4095) / 4096 * 4096; }
  void peaks() {
    heap_peak = std::max<std::uint64_t>(heap_peak, top);
    mapped_peak = std::max(mapped_peak, mapped);
    footprint_peak = std::max(footprint_peak, top + mapped);
  }
  std::size_t map(std::size_t n) {
    if (top + mapped + length(n) > limit) return npos;
    mappings.push_back({serials, n});
    mapped += length(n);
    peaks();
    return mapped_key + serials++;
  }
  std::size_t mapping_at(std::size_t handle) const {
    for (std::size_t i = 0; i < mappings.size(); ++i) {
      if (mapped_key + mappings[i].serial == handle) return i;
    }
    return npos;
  }
  void unmap(std::size_t handle) {
    const std::size_t i = mapping_at(handle);
    mapped -= length(mappings[i].size);
    mappings.erase(mappings.begin() + static_cast<long>(i));
  }
  std::size_t allocate(std::size_t n) {
    if (mode == -1 || n == 0) return npos;
    if (threshold != 0 && n >= threshold) return map(n);
    // Growth within the limit, less what the mappings hold.
    const std::size_t saved = limit;
    limit = limit - std::min<std::size_t>(limit, mapped);
    const std::size_t got = model::malloc(n);
    limit = saved;
    peaks();
    return got;
  }
  void release(std::size_t handle) {
    if (handle >= mapped_key) return unmap(handle);
    std::size_t i = index_of(handle);
    blocks[i].free = true;
    const std::size_t extra = whole ? H : 0;
    if (i > 0 && blocks[i - 1].free) {
      blocks[i - 1].size += blocks[i].size + extra;
      blocks.erase(blocks.begin() + static_cast<long>(i));
      --i;
    }
    if (i + 1 < blocks.size() && blocks[i + 1].free) {
      blocks[i].size += blocks[i + 1].size + extra;
      blocks.erase(blocks.begin() + static_cast<long>(i) + 1);
    }
    while (!blocks.empty() && blocks.back().free) {
      top = blocks.back().offset;
      blocks.pop_back();
    }
  }
  std::size_t resize(std::size_t handle, std::size_t n) {
    if (handle >= mapped_key) {
      mapping& m = mappings[mapping_at(handle)];
      if (n == 0 || (n >= threshold && length(n) == length(m.size))) {
        if (n != 0) {
          mapped -= length(m.size);
          m.size = n;
          mapped += length(n);
        }
        return handle;
      }
    } else if (blocks[index_of(handle)].size >= n) {
      return handle;
    }
    const std::size_t moved = allocate(n);
    if (moved != npos) release(handle);
    return moved;
  }
  std::string shape() const {
    std::string s = model::shape();
    for (const mapping& m : mappings) s += (s.empty() ? "M" : " M") + std::to_string(m.size);
    return s;
  }
};

struct mapping_case {
  char policy;
  bool whole;
  std::size_t align;
};

class MappingModelTest : public ::testing::TestWithParam<mapping_case> {};

// Every placement, the heap's shape with its mappings, and the mapped and
// footprint figures equal the model's after every operation.
TEST_P(MappingModelTest, AllocatorMatchesModel) {
  const mapping_case c = GetParam();
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  mapping_model m;
  m.limit = below(2) == 0 ? 1 << 22 : 96 * 1024;  // a tight limit makes mappings fail too
  m.whole = c.whole;
  m.threshold = 1000 + below(9000);
  ASSERT_TRUE(break_reserve(m.limit));
  alloc_reset();
  heap_model settings;
  settings.merge = c.whole ? merge_rule::whole : merge_rule::recorded;
  settings.align = c.align;
  settings.mmap_threshold = m.threshold;
  set_heap_model(settings);
  select_mode(c.policy);
  m.mode = placement_mode();
  const auto base = reinterpret_cast<std::uintptr_t>(break_base());
  // The real result as a model handle: a mapping by its place among those
  // held (the model's serial of the mapping at that place).
  auto handle = [&](void* p) -> std::size_t {
    if (p == nullptr) return npos;
    if (!meta_mapped(meta_of_payload(p))) return reinterpret_cast<std::uintptr_t>(p) - base;
    std::size_t place = 0;
    for (const meta_struct* x = map1; x != meta_of_payload(p); x = meta_next(x)) ++place;
    return place < m.mappings.size() ? mapped_key + m.mappings[place].serial : npos - 1;
  };
  auto request = [&]() -> std::size_t {
    const std::size_t n = below(4) == 0 ? below(3 * m.threshold) : 1 + below(200);
    return static_cast<std::size_t>(model_request_size(n));
  };
  struct live_entry {
    void* ptr;
    std::size_t key;
    std::string bytes;
  };
  auto fill = [&](live_entry& e, std::size_t n) {
    e.bytes.resize(n);
    for (char& ch : e.bytes) ch = static_cast<char>(rng());
    std::memcpy(e.ptr, e.bytes.data(), n);
  };
  std::vector<live_entry> live;
  for (int step = 0; step < 4000; ++step) {
    const std::size_t op = below(10);
    std::string what;
    if (op < 4 || live.empty()) {
      const std::size_t n = request();
      what = "m_malloc(" + std::to_string(n) + ")";
      void* p = m_malloc(n);
      const std::size_t expected = m.allocate(n);
      ASSERT_EQ(handle(p), expected) << what << " at step " << step;
      if (p != nullptr) {
        live.push_back({p, expected, {}});
        fill(live.back(), n);
      }
    } else if (op < 7) {
      const std::size_t i = below(live.size());
      what = "m_free";
      m.release(live[i].key);
      m_free(live[i].ptr);
      live.erase(live.begin() + static_cast<long>(i));
    } else {
      const std::size_t i = below(live.size());
      const std::size_t n = request();
      what = "m_realloc(" + std::to_string(n) + ")";
      void* p = m_realloc(live[i].ptr, n);
      const std::size_t expected = m.resize(live[i].key, n);
      ASSERT_EQ(handle(p), expected) << what << " at step " << step;
      if (p != nullptr) {
        // A mapping that shrinks, staying or moving, keeps only n bytes.
        if (n != 0 && n < live[i].bytes.size() && live[i].key >= mapped_key) {
          live[i].bytes.resize(n);
        }
        live[i].ptr = p;
        live[i].key = expected;
        if (n > live[i].bytes.size()) fill(live[i], n);
      }
    }
    ASSERT_EQ(check_heap(), "") << what << " at step " << step;
    ASSERT_EQ(heap_shape(), m.shape()) << what << " at step " << step;
    ASSERT_EQ(mapped_bytes(), m.mapped) << what << " at step " << step;
    for (const live_entry& e : live) {
      const std::size_t n = std::min(e.bytes.size(), meta_size(meta_of_payload(e.ptr)));
      ASSERT_EQ(std::memcmp(e.ptr, e.bytes.data(), n), 0)
          << "an entry's bytes changed after " << what << " at step " << step;
    }
  }
  alloc_reset();
}

INSTANTIATE_TEST_SUITE_P(Settings, MappingModelTest,
                         ::testing::Values(mapping_case{'F', false, 1}, mapping_case{'B', false, 1},
                                           mapping_case{'W', false, 1}, mapping_case{'F', true, 1},
                                           mapping_case{'B', false, 16},
                                           mapping_case{'W', true, 16}),
                         [](const auto& info) {
                           return std::string(1, info.param.policy) +
                                  (info.param.whole ? "Whole" : "Recorded") + "Align" +
                                  std::to_string(info.param.align);
                         });

}  // namespace

namespace {

// The whole driver against a model of the heap's bytes: generated scripts and
// traces run in process under each setting, and the report (every block's
// record and text, then the mapped entries) and every metric equal what the
// model works out command by command. The model keeps the heap as a string
// of bytes from the base: a text writes its bytes before the first zero, a
// move copies the recorded bytes, a header that leaves the list reads as
// zero, and whole pages the break falls below read as zero when it rises
// over them again. Handles are block offsets, or mapped_key + a serial.
struct driver_model {
  struct block {
    std::size_t offset;
    std::size_t size;
    bool free;
    std::uint64_t joined = 0;  // when it joined the free list
  };
  struct mapping {
    std::size_t serial;
    std::size_t size;
    std::string bytes;  // the payload's room: the length less a header
  };
  int mode = -1;
  bool whole = false;
  bool in_place = false;
  coalesce_rule coalesce = coalesce_rule::immediate;
  std::size_t align = 1;
  std::uint64_t threshold = 0;
  std::size_t limit = 0;
  std::size_t page = 4096;
  list_order order = list_order::address;
  std::size_t rover = 0;  // next fit's, as an offset: 0 lies at or below every block
  std::uint64_t joins = 0;
  std::vector<block> blocks;
  std::size_t top = 0;
  std::vector<mapping> mappings;
  std::size_t serials = 0;
  std::uint64_t mapped = 0;
  std::string mem;
  heap_metrics m;
  std::uint64_t live = 0, live_mapped = 0, heap_live_peak = 0;

  // An entry as the driver keeps it: its handle and the bytes last asked.
  struct entry {
    std::size_t handle = npos;
    std::uint64_t asked = 0;
    bool allocated = false;  // a trace's id, allocated and not yet freed
  };
  std::vector<entry> entries;

  // Each search's plain walk, when asked for: the offsets of the free blocks
  // it examined in list order and, under next fit, the rover it started from
  // and the block it began at (npos when no free block ends beyond it).
  struct walk {
    std::vector<std::size_t> examined;
    std::size_t rover = 0;
    std::size_t start = npos;
  };
  std::vector<walk>* walks = nullptr;

  static std::uint64_t length(std::size_t n) { return (n + H + 4095) / 4096 * 4096; }
  std::size_t rounded(std::size_t n) const { return (n + align - 1) / align * align; }
  bool maps(std::size_t n) const { return threshold != 0 && n >= threshold; }
  void peaks() {
    m.heap_peak = std::max<std::uint64_t>(m.heap_peak, top);
    m.mapped_peak = std::max(m.mapped_peak, mapped);
    m.footprint_peak = std::max<std::uint64_t>(m.footprint_peak, top + mapped);
  }
  std::size_t at(std::size_t offset) const {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].offset == offset) return i;
    }
    return npos;
  }
  std::size_t mapping_at(std::size_t handle) const {
    for (std::size_t i = 0; i < mappings.size(); ++i) {
      if (mapped_key + mappings[i].serial == handle) return i;
    }
    return npos;
  }
  std::uint64_t free_bytes() const {
    std::uint64_t n = 0;
    for (const block& b : blocks) n += b.free ? b.size : 0;
    return n;
  }
  void clear(std::size_t from, std::size_t n) {
    EXPECT_LE(from + n, mem.size());
    std::fill_n(mem.begin() + long(from), n, '\0');
  }
  char* bytes_of(std::size_t handle) {
    if (handle >= mapped_key) return mappings[mapping_at(handle)].bytes.data();
    return mem.data() + handle + H;
  }
  std::size_t size_of(std::size_t handle) const {
    if (handle >= mapped_key) return mappings[mapping_at(handle)].size;
    return blocks[at(handle)].size;
  }

  std::size_t allocate(std::size_t n) {
    if (mode == -1 || n == 0) {
      ++m.fail;
      return npos;
    }
    if (maps(n)) {
      if (top + mapped + length(n) > limit) {
        ++m.fail;
        return npos;
      }
      mappings.push_back({serials, n, std::string(length(n) - H, '\0')});
      mapped += length(n);
      peaks();
      return mapped_key + serials++;
    }
    std::size_t kept = search(n);
    if (kept == npos && coalesce == coalesce_rule::deferred && free_count() != 0) {
      coalescing_pass();
      kept = search(n);
    }
    if (kept != npos) {
      block& b = blocks[kept];
      b.free = false;
      if (b.size - n > H) {
        const block rest{b.offset + H + n, b.size - n - H, true, joins++};
        b.size = n;
        blocks.insert(blocks.begin() + long(kept) + 1, rest);
        ++m.split;
      } else {
        ++m.reuse;
      }
      rover = end_of(kept);
      return blocks[kept].offset;
    }
    if (top + mapped + H + n > limit) {
      ++m.fail;
      return npos;
    }
    if (free_bytes() >= n) ++m.grow_despite_free;
    blocks.push_back({top, n, false});
    top += H + n;
    rover = top;
    ++m.grow;
    peaks();
    return blocks.back().offset;
  }
  // The policy's choice among the free blocks for n bytes, each free block
  // looked at counted as examined.
  std::size_t search(std::size_t n) {
    // The free list in its order, walked plainly.
    std::vector<std::size_t> list;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].free) list.push_back(i);
    }
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      switch (order) {
        case list_order::lifo:
          return blocks[a].joined > blocks[b].joined;
        case list_order::fifo:
          return blocks[a].joined < blocks[b].joined;
        case list_order::size:
          return blocks[a].size < blocks[b].size;
        case list_order::address:
          break;
      }
      return false;
    });
    std::size_t began = npos;
    if (mode == 4) {
      // From the first free block ending beyond the rover, around once.
      std::size_t start = 0;
      while (start < list.size() && end_of(list[start]) <= rover) ++start;
      if (start < list.size()) began = blocks[list[start]].offset;
      std::rotate(list.begin(), list.begin() + long(start), list.end());
    }
    if (walks != nullptr) walks->push_back({{}, rover, began});
    std::size_t kept = npos;
    for (const std::size_t i : list) {
      ++m.free_blocks_examined;
      if (walks != nullptr) walks->back().examined.push_back(blocks[i].offset);
      if (blocks[i].size < n) continue;
      if (mode == 1 || mode == 4) {
        kept = i;
        break;
      }
      if (kept == npos || (mode == 2 && blocks[i].size < blocks[kept].size) ||
          (mode == 3 && blocks[i].size > blocks[kept].size)) {
        kept = i;
      }
    }
    return kept;
  }
  std::size_t end_of(std::size_t i) const {
    return i + 1 < blocks.size() ? blocks[i + 1].offset : top;
  }
  std::size_t free_count() const {
    std::size_t n = 0;
    for (const block& b : blocks) n += b.free ? 1 : 0;
    return n;
  }
  // The deferred rule's pass: each free block absorbs the free blocks right
  // after it, lowest first, then the free tail goes back to the break.
  void coalescing_pass() {
    ++m.coalesce_passes;
    const std::size_t extra = whole ? H : 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t merges = m.merge;
      while (blocks[i].free && i + 1 < blocks.size() && blocks[i + 1].free) {
        blocks[i].size += blocks[i + 1].size + extra;
        clear(blocks[i + 1].offset, H);
        blocks.erase(blocks.begin() + long(i) + 1);
        ++m.merge;
      }
      if (m.merge != merges) blocks[i].joined = joins++;  // the run's result joins anew
    }
    trim();
  }
  // Free blocks at the end of the heap given back to the break, one by one.
  void trim() {
    while (!blocks.empty() && blocks.back().free) {
      const std::size_t fell_to = blocks.back().offset;
      clear(fell_to, H);
      const std::size_t kept_to = std::min(top, (fell_to + page - 1) / page * page);
      clear(kept_to, top - kept_to);
      top = fell_to;
      blocks.pop_back();
      ++m.trim;
    }
  }
  // The free block at index i merged with its free neighbours and the free
  // tail given back to the break, as the coalescing rule says.
  void settle(std::size_t i) {
    blocks[i].joined = joins++;
    if (coalesce == coalesce_rule::deferred) return;
    if (coalesce == coalesce_rule::never) return trim();
    const std::size_t extra = whole ? H : 0;
    if (i > 0 && blocks[i - 1].free) {
      blocks[i - 1].size += blocks[i].size + extra;
      blocks[i - 1].joined = joins++;
      clear(blocks[i].offset, H);
      blocks.erase(blocks.begin() + long(i));
      --i;
      ++m.merge;
    }
    if (i + 1 < blocks.size() && blocks[i + 1].free) {
      blocks[i].size += blocks[i + 1].size + extra;
      blocks[i].joined = joins++;
      clear(blocks[i + 1].offset, H);
      blocks.erase(blocks.begin() + long(i) + 1);
      ++m.merge;
    }
    trim();
  }
  void release(std::size_t handle) {
    if (handle == npos) return;
    if (handle >= mapped_key) {
      const std::size_t i = mapping_at(handle);
      mapped -= length(mappings[i].size);
      mappings.erase(mappings.begin() + long(i));
      return;
    }
    const std::size_t i = at(handle);
    blocks[i].free = true;
    settle(i);
  }
  bool grow_where_it_stands(std::size_t i, std::size_t n) {
    const std::size_t s = blocks[i].size;
    const bool last = i + 1 == blocks.size();
    const bool right_free = !last && blocks[i + 1].free;
    const std::size_t f = right_free ? blocks[i + 1].size : 0;
    if (right_free && s + H + f >= n) {
      clear(blocks[i + 1].offset, H);
      blocks.erase(blocks.begin() + long(i) + 1);
      if (s + H + f - n > H) {
        blocks[i].size = n;
        blocks.insert(blocks.begin() + long(i) + 1,
                      {blocks[i].offset + H + n, s + f - n, true, joins++});
      } else {
        blocks[i].size = s + H + f;
      }
    } else if (last || (right_free && i + 2 == blocks.size())) {
      const std::size_t raise = n - s - (last ? 0 : H + f);
      if (top + mapped + raise > limit) return false;
      if (!last) {
        clear(blocks[i + 1].offset, H);
        blocks.erase(blocks.begin() + long(i) + 1);
      }
      blocks[i].size = n;
      top += raise;
      peaks();
    } else {
      return false;
    }
    ++m.grow_in_place;
    return true;
  }
  // The handle afterwards, or npos when the resize failed and kept it.
  std::size_t resize(std::size_t handle, std::size_t n) {
    if (handle == npos) return allocate(n);
    if (handle >= mapped_key) {
      mapping& x = mappings[mapping_at(handle)];
      if (n == 0 || (maps(n) && length(n) == length(x.size))) {
        ++m.stay;
        if (n != 0) x.size = n;
        return handle;
      }
    } else if (const std::size_t i = at(handle); blocks[i].size >= n) {
      const std::size_t s = blocks[i].size;
      if (in_place && s - n > H) {
        blocks[i].size = n;
        blocks.insert(blocks.begin() + long(i) + 1, {handle + H + n, s - n - H, true});
        ++m.shrink_in_place;
        settle(i + 1);
      } else {
        ++m.stay;
      }
      return handle;
    } else if (in_place && grow_where_it_stands(i, n)) {
      return handle;
    }
    const std::size_t old_size = size_of(handle);
    const std::size_t moved = allocate(n);
    if (moved == npos) return npos;
    const std::size_t copied = handle >= mapped_key ? std::min(n, old_size) : old_size;
    std::memmove(bytes_of(moved), bytes_of(handle), copied);
    ++m.move;
    release(handle);
    return moved;
  }

  // The end of a command the driver carries out: the live bytes as its
  // metrics count them, at command ends.
  void counted(entry& e, bool done, std::uint64_t asked) {
    ++m.commands;
    if (done) {
      live += asked - e.asked;
      e.asked = asked;
    } else if (e.handle == npos) {
      live -= e.asked;
      e.asked = 0;
    }
    live_mapped = 0;
    for (const entry& x : entries)
      live_mapped += x.handle >= mapped_key && x.handle != npos ? x.asked : 0;
    m.live_peak = std::max(m.live_peak, live);
    heap_live_peak = std::max(heap_live_peak, live - live_mapped);
    std::uint64_t hidden = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t end = i + 1 < blocks.size() ? blocks[i + 1].offset : top;
      hidden += end - blocks[i].offset - H - blocks[i].size;
    }
    m.hidden_bytes_peak = std::max(m.hidden_bytes_peak, hidden);
    m.hidden_bytes_final = hidden;
  }
  void store(const std::string& text) {
    entries.push_back({});
    entry& e = entries.back();
    e.handle = allocate(rounded(text.size()));
    if (e.handle != npos) {
      const std::size_t n = std::min(text.size(), text.find('\0'));
      std::memcpy(bytes_of(e.handle), text.data(), n);
    }
    counted(e, e.handle != npos, text.size());
  }
  void reserve(std::size_t n) {
    entries.push_back({});
    entries.back().handle = allocate(rounded(n));
    counted(entries.back(), entries.back().handle != npos, n);
  }
  void resize_entry(std::size_t index, std::size_t n) {
    entry& e = entries[index];
    const std::size_t got = resize(e.handle, rounded(n));
    if (got != npos) e.handle = got;
    counted(e, got != npos, n);
  }
  entry& id(std::size_t i) {
    if (i >= entries.size()) entries.resize(i + 1);
    return entries[i];
  }
  void release_id(std::size_t i) {
    entry& e = id(i);
    release(e.handle);
    e.handle = npos;
    e.allocated = false;
    counted(e, false, 0);
  }

  // Runs a generated script (header "COUNT LETTER") or trace (allocate,
  // resize and free of ids).
  void run(const std::string& input, bool trace) {
    std::istringstream in(input);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      char op = 0;
      words >> op;
      if (trace) {
        long long id_or_none = 0;
        std::size_t n = 0;
        words >> id_or_none >> n;
        const auto i = static_cast<std::size_t>(id_or_none);
        if (id_or_none == -1) {  // a free of the null pointer: a command, and no entry's
          entry none;
          counted(none, false, 0);
        } else if (op == 'a') {
          entry& e = id(i);
          e.allocated = true;
          e.handle = allocate(rounded(n));
          counted(e, e.handle != npos, n);
        } else if (op == 'r') {
          id(i).allocated = true;
          resize_entry(i, n);
        } else {
          release_id(i);
        }
      } else if (op == 's') {
        store(line.substr(1));
      } else if (op == 'r') {
        std::size_t n = 0;
        words >> n;
        reserve(n);
      } else {
        std::size_t i = 0, n = 0;
        words >> i >> n;
        resize_entry(i, n);
      }
    }
  }

  std::string report() const {
    auto text = [](const char* p, std::size_t n) {
      return std::string(p, std::min(n, std::string_view(p, n).find('\0')));
    };
    std::string s;
    for (const block& b : blocks) {
      s += b.free ? "1 " + std::to_string(b.size)
                  : "0 " + std::to_string(b.size) + text(mem.data() + b.offset + H, b.size);
      s += '\n';
    }
    for (const mapping& x : mappings) {
      s += "m " + std::to_string(x.size) + text(x.bytes.data(), x.size) + '\n';
    }
    return s;
  }
  heap_metrics metrics(const heap_model& model) const {
    heap_metrics r = m;
    r.policy = mode == 1 ? "first" : mode == 2 ? "best" : mode == 4 ? "next" : "worst";
    r.model = model;
    r.heap_final = top;
    r.live_final = live;
    r.blocks_final = blocks.size();
    for (const block& b : blocks) {
      if (!b.free) continue;
      ++r.free_blocks_final;
      r.free_bytes_final += b.size;
      r.largest_free_final = std::max<std::uint64_t>(r.largest_free_final, b.size);
    }
    const std::uint64_t held = threshold != 0 ? heap_live_peak : m.live_peak;
    r.utilization = r.heap_peak == 0 ? 0 : double(held) / double(r.heap_peak);
    r.external_fragmentation_final =
        r.free_bytes_final == 0 ? 0 : 1 - double(r.largest_free_final) / double(r.free_bytes_final);
    r.mapped_final = mapped;
    r.footprint_utilization =
        r.footprint_peak == 0 ? 0 : double(m.live_peak) / double(r.footprint_peak);
    return r;
  }
};

// Every metric as "name=value", ratios to the last bit.
std::string all_fields(const heap_metrics& m) {
  std::string s;
  for (const metric_field& f : metric_fields(m)) {
    char digits[40];
    std::snprintf(digits, sizeof digits, "%.17g", f.ratio);
    s += std::string(f.name) + '=' +
         (f.type == metric_field::kind::text    ? f.text
          : f.type == metric_field::kind::count ? std::to_string(f.count)
                                                : std::string(digits)) +
         '\n';
  }
  return s;
}

struct driver_case {
  char policy;
  merge_rule merge;
  std::size_t align;
  resize_rule resize;
  bool mapped;  // a threshold drawn from the seed, else none
  list_order order = list_order::address;
  coalesce_rule coalesce = coalesce_rule::immediate;
};

class DriverModelTest : public ::testing::TestWithParam<driver_case> {};

TEST_P(DriverModelTest, ReportAndMetricsMatchTheModel) {
  const driver_case c = GetParam();
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  heap_metrics seen;
  // Each kind on a roomy heap and on one so tight that requests and
  // mappings fail.
  int run = 0;
  for (const workload_kind kind : {workload_kind::churn, workload_kind::text, workload_kind::trace,
                                   workload_kind::churn, workload_kind::trace}) {
    const bool trace = kind == workload_kind::trace;
    const std::size_t limit = run++ % 2 == 0 ? std::size_t{1} << 20 : 48 * 1024;
    // A script's header names first, best or worst fit; --policy says next.
    const std::string input =
        generate_workload(kind, c.policy == 'N' ? 'F' : c.policy, 3000, rng());
    run_settings settings;
    settings.policy = c.policy;
    settings.replay = trace;
    settings.model.merge = c.merge;
    settings.model.align = c.align;
    settings.model.resize = c.resize;
    settings.model.mmap_threshold = c.mapped ? 100 + rng() % 1500 : 0;
    settings.model.order = c.order;
    settings.model.coalesce = c.coalesce;
    SCOPED_TRACE("kind " + std::to_string(int(kind)) + ", limit " + std::to_string(limit) +
                 ", threshold " + std::to_string(settings.model.mmap_threshold));

    ASSERT_TRUE(break_reserve(limit));
    std::string errors;
    metrics_observer observer;
    run_in_process(input, errors, settings, {&observer});
    std::string report;
    {
      output_buffer out(&report);
      write_report(out);
    }
    ASSERT_EQ(check_heap(), "");

    driver_model want;
    want.mode = placement_mode();
    want.whole = c.merge == merge_rule::whole;
    want.in_place = c.resize == resize_rule::in_place;
    want.coalesce = c.coalesce;
    want.align = c.align;
    want.threshold = settings.model.mmap_threshold;
    want.order = c.order;
    want.limit = break_limit();
    want.page = break_page_size();
    want.mem.assign(want.limit + want.page, '\0');
    want.run(input, trace);
    ASSERT_EQ(report, want.report());
    ASSERT_EQ(all_fields(observer.finish()), all_fields(want.metrics(settings.model)));
    seen.shrink_in_place += want.m.shrink_in_place;
    seen.grow_in_place += want.m.grow_in_place;
    seen.mapped_peak += want.m.mapped_peak;
    seen.move += want.m.move;
    seen.fail += want.m.fail;
    seen.merge += want.m.merge;
    seen.coalesce_passes += want.m.coalesce_passes;
    seen.free_blocks_final += want.m.free_blocks_final;
  }
  alloc_reset();
  // The runs reached what the setting changes, so the comparison tried it.
  if (c.resize == resize_rule::in_place) {
    EXPECT_GT(seen.shrink_in_place, 0u);
    EXPECT_GT(seen.grow_in_place, 0u);
  }
  if (c.mapped) {
    EXPECT_GT(seen.mapped_peak, 0u);
  }
  EXPECT_GT(seen.move, 0u);
  EXPECT_GT(seen.fail, 0u);
  if (c.coalesce == coalesce_rule::deferred) {
    EXPECT_GT(seen.coalesce_passes, 0u);
    EXPECT_GT(seen.merge, 0u);
  } else if (c.coalesce == coalesce_rule::never) {
    EXPECT_EQ(seen.merge, 0u);
  }
}

std::vector<driver_case> driver_cases() {
  std::vector<driver_case> cases;
  for (char policy : {'F', 'B', 'W'}) {
    for (const auto& [merge, align] : {std::pair{merge_rule::recorded, std::size_t{1}},
                                       std::pair{merge_rule::whole, std::size_t{1}},
                                       std::pair{merge_rule::recorded, std::size_t{16}},
                                       std::pair{merge_rule::whole, std::size_t{16}}}) {
      cases.push_back({policy, merge, align, resize_rule::move, false});
      cases.push_back({policy, merge, align, resize_rule::in_place, false});
      cases.push_back({policy, merge, align, resize_rule::move, true});
      cases.push_back({policy, merge, align, resize_rule::in_place, true});
    }
    // The held coalescing rules, alone and with each other setting.
    for (const coalesce_rule rule : {coalesce_rule::deferred, coalesce_rule::never}) {
      const list_order a = list_order::address;
      cases.push_back({policy, merge_rule::recorded, 1, resize_rule::move, false, a, rule});
      cases.push_back({policy, merge_rule::whole, 1, resize_rule::move, false, a, rule});
      cases.push_back({policy, merge_rule::recorded, 16, resize_rule::in_place, false, a, rule});
      cases.push_back({policy, merge_rule::recorded, 1, resize_rule::move, true, a, rule});
      cases.push_back({policy, merge_rule::whole, 16, resize_rule::in_place, true, a, rule});
      // Each rule with a list order other than the address's.
      const list_order other = policy == 'F' ? list_order::lifo : list_order::fifo;
      cases.push_back({policy, merge_rule::whole, 16, resize_rule::in_place, true, other, rule});
    }
  }
  // Next fit under every combination; each list order under each policy
  // alone and with the other settings.
  for (const driver_case& c : std::vector<driver_case>(cases)) {
    if (c.policy == 'F' && c.order == list_order::address) {
      cases.push_back({'N', c.merge, c.align, c.resize, c.mapped, c.order, c.coalesce});
    }
  }
  for (char policy : {'F', 'B', 'W'}) {
    for (const list_order order : {list_order::lifo, list_order::fifo, list_order::size}) {
      cases.push_back({policy, merge_rule::recorded, 1, resize_rule::move, false, order});
      cases.push_back({policy, merge_rule::whole, 1, resize_rule::in_place, false, order});
      cases.push_back({policy, merge_rule::recorded, 16, resize_rule::move, true, order});
      cases.push_back({policy, merge_rule::whole, 16, resize_rule::in_place, true, order});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Settings, DriverModelTest, ::testing::ValuesIn(driver_cases()),
                         [](const auto& info) {
                           const driver_case& c = info.param;
                           std::string name(1, c.policy);
                           name += c.merge == merge_rule::whole ? "Whole" : "Recorded";
                           name += "Align" + std::to_string(c.align);
                           if (c.resize == resize_rule::in_place) name += "InPlace";
                           if (c.mapped) name += "Mapped";
                           if (c.order != list_order::address)
                             name += std::string("Order") + list_order_name(c.order);
                           if (c.coalesce != coalesce_rule::immediate)
                             name += c.coalesce == coalesce_rule::deferred ? "Deferred" : "Never";
                           return name;
                         });

// A search as a decision of --explain --json tells it: the count examined,
// the offsets in list order (up to a limit, then named), and under next fit
// the rover and the block the search began at (npos for null).
struct told_search {
  std::size_t examined = 0;
  std::vector<std::size_t> blocks;
  std::size_t limit = npos;
  std::size_t rover = npos;
  std::size_t start = npos;
};

std::size_t number_after(const std::string& s, const std::string& key, std::size_t fallback) {
  const std::size_t at = s.find("\"" + key + "\":");
  if (at == std::string::npos || s.compare(at + key.size() + 3, 4, "null") == 0) return fallback;
  return std::stoull(s.substr(at + key.size() + 3));
}

// Every decision of the steps that names examined blocks, in order.
std::vector<told_search> told_searches(const std::string& steps) {
  std::vector<told_search> told;
  for (std::size_t at = steps.find("\"examined\":"); at != std::string::npos;
       at = steps.find("\"examined\":", at + 1)) {
    const std::string decision = steps.substr(at, steps.find('}', at) - at);
    const std::size_t list = decision.find("\"examined_blocks\":[");
    if (list == std::string::npos) continue;
    told_search t;
    t.examined = number_after(decision, "examined", 0);
    t.limit = number_after(decision, "examined_blocks_limit", npos);
    t.rover = number_after(decision, "rover", npos);
    t.start = number_after(decision, "search_start", npos);
    std::istringstream offsets(decision.substr(list + 19, decision.find(']', list) - list - 19));
    for (std::string offset; std::getline(offsets, offset, ',');)
      t.blocks.push_back(std::stoull(offset));
    told.push_back(t);
  }
  return told;
}

struct search_case {
  char policy;
  list_order order;
};

class ExplainSearchTest : public ::testing::TestWithParam<search_case> {};

// The examined blocks a decision's JSON names are the model's plain walk of
// the free list in its order: first fit's up to the block taken, best and
// worst fit's all of them, next fit's from where it began around once; past
// the limit the first ones, and the limit named. Under address order the
// three policies name none, as before the orders.
TEST_P(ExplainSearchTest, JsonExaminedBlocksAreTheModelsWalk) {
  const search_case c = GetParam();
  const bool told = c.policy == 'N' || c.order != list_order::address;
  constexpr std::size_t recorded = 64;
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  std::size_t searches = 0;
  std::size_t past_limit = 0;
  // Generated scripts and traces, on a roomy heap and a tight one; then a
  // trace that frees every other one of 200 blocks, in shuffled order, and
  // asks for more than any holds, and for less.
  std::string fragmented = "0 200 500 1\n";
  {
    std::vector<int> ids;
    for (int id = 0; id < 200; ++id) {
      fragmented += "a " + std::to_string(id) + " " + std::to_string(8 + rng() % 90) + "\n";
      if (id % 2 == 0) ids.push_back(id);
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    for (const int id : ids) fragmented += "f " + std::to_string(id) + "\n";
    for (const int id : ids) {
      fragmented += "a " + std::to_string(id) + " " + std::to_string(1 + rng() % 120) + "\n";
    }
  }
  int run = 0;
  for (const workload_kind kind :
       {workload_kind::churn, workload_kind::trace, workload_kind::churn, workload_kind::trace}) {
    const bool trace = kind == workload_kind::trace;
    const std::size_t limit = run == 2 ? 48 * 1024 : std::size_t{1} << 20;
    const std::string input =
        run++ == 3 ? fragmented
                   : generate_workload(kind, c.policy == 'N' ? 'F' : c.policy, 3000, rng());
    run_settings settings;
    settings.policy = c.policy;
    settings.replay = trace;
    settings.model.order = c.order;
    SCOPED_TRACE("kind " + std::to_string(int(kind)) + ", limit " + std::to_string(limit));
    ASSERT_TRUE(break_reserve(limit));
    std::string steps;
    std::string errors;
    {
      output_buffer out(&steps);
      explain_options options;
      options.json = true;
      options.picture_width = 0;
      explain_writer explain(out, options);
      run_in_process(input, errors, settings, {&explain});
    }
    driver_model want;
    std::vector<driver_model::walk> walks;
    want.walks = &walks;
    want.mode = placement_mode();
    want.order = c.order;
    want.limit = break_limit();
    want.page = break_page_size();
    want.mem.assign(want.limit + want.page, '\0');
    want.run(input, trace);

    const std::vector<told_search> seen = told_searches(steps);
    if (!told) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), walks.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE("search " + std::to_string(i));
      const std::vector<std::size_t>& walked = walks[i].examined;
      ASSERT_EQ(seen[i].examined, walked.size());
      const std::size_t shown = std::min(walked.size(), recorded);
      ASSERT_EQ(seen[i].blocks,
                std::vector<std::size_t>(walked.begin(), walked.begin() + long(shown)));
      ASSERT_EQ(seen[i].limit, walked.size() > recorded ? recorded : npos);
      if (c.policy == 'N') {
        ASSERT_EQ(seen[i].rover, walks[i].rover);
        ASSERT_EQ(seen[i].start, walks[i].start);
      } else {
        ASSERT_EQ(seen[i].rover, npos);
      }
      past_limit += walked.size() > recorded ? 1 : 0;
    }
    searches += seen.size();
  }
  alloc_reset();
  if (told) {
    EXPECT_GT(searches, 0u);
    EXPECT_GT(past_limit, 0u);  // the runs searched past the limit too
  }
}

std::vector<search_case> search_cases() {
  std::vector<search_case> cases{{'N', list_order::address}};
  for (char policy : {'F', 'B', 'W'}) {
    for (const list_order order :
         {list_order::address, list_order::lifo, list_order::fifo, list_order::size}) {
      cases.push_back({policy, order});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Orders, ExplainSearchTest, ::testing::ValuesIn(search_cases()),
                         [](const auto& info) {
                           return std::string(1, info.param.policy) +
                                  list_order_name(info.param.order);
                         });

}  // namespace
