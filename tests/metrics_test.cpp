// The metrics against figures worked out independently: random commands run
// one at a time through the executor, each checked against a plain copy of
// the block list it started from, and small scripts with their figures
// worked out by hand. HEAPFIT_SEED=N replays a random run.
#include "views/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_check.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/driver.h"
#include "script/executor.h"
#include "script/in_process_run.h"
#include "support/test_seed.h"

namespace {

constexpr std::size_t none = SIZE_MAX;

struct plain_block {
  std::size_t offset;
  std::size_t size;
  bool free;
};

std::vector<plain_block> walk() {
  std::vector<plain_block> blocks;
  for (const block_view& b : heap_view()) blocks.push_back({b.offset, b.size, b.free});
  return blocks;
}

std::string shape(const std::vector<plain_block>& blocks) {
  std::string s;
  for (const plain_block& b : blocks) {
    if (!s.empty()) s += ' ';
    s += b.free ? 'F' : 'U';
    s += std::to_string(b.size);
    s += '@';
    s += std::to_string(b.offset);
  }
  return s;
}

// What one command does, worked out the plainest way on a copy of the block
// list as a walk found it before the command.
struct plain_heap {
  std::vector<plain_block> blocks;
  std::size_t top = 0;
  std::size_t limit = 0;
  int mode = -1;
  // What the command's decisions add to the metrics.
  heap_metrics adds;
  // Under the whole rule a merge records the absorbed header's bytes too.
  bool merge_whole = false;

  std::size_t free_bytes() const {
    std::size_t n = 0;
    for (const plain_block& b : blocks) n += b.free ? b.size : 0;
    return n;
  }
  std::size_t at(std::size_t offset) const {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].offset == offset) return i;
    }
    return none;
  }
  // The block the policy chooses, walking the list in address order, and
  // the free blocks that walk looks at.
  std::size_t choose(std::size_t n, std::uint64_t& looked) const {
    std::size_t kept = none;
    looked = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (!blocks[i].free) continue;
      ++looked;
      if (blocks[i].size < n) continue;
      if (mode == 1) return i;
      if (kept == none || (mode == 2 && blocks[i].size < blocks[kept].size) ||
          (mode == 3 && blocks[i].size > blocks[kept].size)) {
        kept = i;
      }
    }
    return kept;
  }
  // The offset of the block handed out, or none.
  std::size_t request(std::size_t n) {
    if (mode == -1 || n == 0) {
      ++adds.fail;
      return none;
    }
    std::size_t i = none;
    if (!blocks.empty()) {
      std::uint64_t looked = 0;
      i = choose(n, looked);
      adds.free_blocks_examined += looked;
    }
    if (i != none) {
      plain_block& b = blocks[i];
      b.free = false;
      if (b.size - n > H) {
        const plain_block rest{b.offset + H + n, b.size - n - H, true};
        b.size = n;
        blocks.insert(blocks.begin() + static_cast<long>(i) + 1, rest);
        ++adds.split;
      } else {
        ++adds.reuse;
      }
      return blocks[i].offset;
    }
    if (n > SIZE_MAX - H || n + H > limit - top) {
      ++adds.fail;
      return none;
    }
    if (free_bytes() >= n) ++adds.grow_despite_free;
    blocks.push_back({top, n, false});
    top += n + H;
    ++adds.grow;
    if (top > adds.heap_peak) adds.heap_peak = top;
    return blocks.back().offset;
  }
  // Under the in-place resize rule: the block at `offset` cut down to n
  // bytes, its tail a free block released as any other.
  void shrink(std::size_t offset, std::size_t n) {
    const std::size_t i = at(offset);
    const plain_block tail{offset + H + n, blocks[i].size - n - H, false};
    blocks[i].size = n;
    blocks.insert(blocks.begin() + static_cast<long>(i) + 1, tail);
    ++adds.shrink_in_place;
    release(tail.offset);
  }
  // The block at `offset` grown to n bytes where it stands, or false: into a
  // free right neighbour (header included, the rest split off as a request
  // splits), by the break for the last block, or by both for a free last
  // neighbour too small.
  bool grow(std::size_t offset, std::size_t n) {
    const std::size_t i = at(offset);
    const std::size_t s = blocks[i].size;
    const bool last = i + 1 == blocks.size();
    const bool right_free = !last && blocks[i + 1].free;
    const std::size_t f = right_free ? blocks[i + 1].size : 0;
    std::size_t raise = 0;
    if (right_free && s + H + f >= n) {
      blocks.erase(blocks.begin() + static_cast<long>(i) + 1);
      if (s + H + f - n > H) {
        blocks[i].size = n;
        const plain_block rest{offset + H + n, s + f - n, true};
        blocks.insert(blocks.begin() + static_cast<long>(i) + 1, rest);
      } else {
        blocks[i].size = s + H + f;
      }
    } else if (last || (right_free && i + 2 == blocks.size())) {
      raise = n - s - (last ? 0 : H + f);
      if (raise > limit - top) return false;
      if (!last) blocks.erase(blocks.begin() + static_cast<long>(i) + 1);
      blocks[i].size = n;
      top += raise;
      if (top > adds.heap_peak) adds.heap_peak = top;
    } else {
      return false;
    }
    ++adds.grow_in_place;
    return true;
  }
  void release(std::size_t offset) {
    std::size_t i = at(offset);
    blocks[i].free = true;
    const std::size_t header_bytes = merge_whole ? H : 0;
    if (i > 0 && blocks[i - 1].free) {
      blocks[i - 1].size += blocks[i].size + header_bytes;
      blocks.erase(blocks.begin() + static_cast<long>(i));
      --i;
      ++adds.merge;
    }
    if (i + 1 < blocks.size() && blocks[i + 1].free) {
      blocks[i].size += blocks[i + 1].size + header_bytes;
      blocks.erase(blocks.begin() + static_cast<long>(i) + 1);
      ++adds.merge;
    }
    while (!blocks.empty() && blocks.back().free) {
      top = blocks.back().offset;
      blocks.pop_back();
      ++adds.trim;
    }
  }
};

// An entry as the test keeps it: whether it holds a block, where, and the
// bytes last asked for it.
struct entry_state {
  bool holds = false;
  std::size_t offset = 0;
  std::uint64_t asked = 0;
};

std::size_t allocator_size(std::int32_t value) {
  return static_cast<std::size_t>(static_cast<std::int64_t>(value));
}

// A request of n bytes as the allocator is asked for it: rounded up to a
// multiple of `align`, unless that would wrap.
std::size_t aligned(std::size_t n, std::size_t align) {
  return n > SIZE_MAX - (align - 1) ? n : (n + align - 1) / align * align;
}

void add_decisions(heap_metrics& total, const heap_metrics& adds) {
  total.grow += adds.grow;
  total.reuse += adds.reuse;
  total.split += adds.split;
  total.merge += adds.merge;
  total.trim += adds.trim;
  total.move += adds.move;
  total.stay += adds.stay;
  total.shrink_in_place += adds.shrink_in_place;
  total.grow_in_place += adds.grow_in_place;
  total.fail += adds.fail;
  total.free_blocks_examined += adds.free_blocks_examined;
  total.grow_despite_free += adds.grow_despite_free;
  if (adds.heap_peak > total.heap_peak) total.heap_peak = adds.heap_peak;
}

// The figures read from a walk of the heap as it is now.
void add_final(heap_metrics& m, std::size_t height, std::uint64_t live) {
  m.heap_final = height;
  if (height > m.heap_peak) m.heap_peak = height;
  m.live_final = live;
  if (live > m.live_peak) m.live_peak = live;
  m.blocks_final = m.free_blocks_final = m.free_bytes_final = m.largest_free_final = 0;
  m.hidden_bytes_final = 0;
  for (const block_view& b : heap_view()) {
    ++m.blocks_final;
    m.hidden_bytes_final += b.space - b.size;
    if (!b.free) continue;
    ++m.free_blocks_final;
    m.free_bytes_final += b.size;
    if (b.size > m.largest_free_final) m.largest_free_final = b.size;
  }
  if (m.hidden_bytes_final > m.hidden_bytes_peak) m.hidden_bytes_peak = m.hidden_bytes_final;
  m.utilization = m.heap_peak == 0 ? 0 : double(m.live_peak) / double(m.heap_peak);
  m.external_fragmentation_final =
      m.free_bytes_final == 0 ? 0 : 1 - double(m.largest_free_final) / double(m.free_bytes_final);
}

// Every field that differs, as "name: got X, expected Y; ...".
std::string differences(const heap_metrics& got, const heap_metrics& want) {
  std::string out;
  if (got.policy != want.policy) out += "policy: got " + got.policy + ", expected " + want.policy;
#define HEAPFIT_FIELD(name)                                                                     \
  if (got.name != want.name) {                                                                  \
    out += std::string(out.empty() ? "" : "; ") + #name + ": got " + std::to_string(got.name) + \
           ", expected " + std::to_string(want.name);                                           \
  }
  HEAPFIT_FIELD(commands)
  HEAPFIT_FIELD(grow)
  HEAPFIT_FIELD(reuse)
  HEAPFIT_FIELD(split)
  HEAPFIT_FIELD(merge)
  HEAPFIT_FIELD(trim)
  HEAPFIT_FIELD(move)
  HEAPFIT_FIELD(stay)
  HEAPFIT_FIELD(shrink_in_place)
  HEAPFIT_FIELD(grow_in_place)
  HEAPFIT_FIELD(fail)
  HEAPFIT_FIELD(heap_peak)
  HEAPFIT_FIELD(heap_final)
  HEAPFIT_FIELD(live_peak)
  HEAPFIT_FIELD(live_final)
  HEAPFIT_FIELD(utilization)
  HEAPFIT_FIELD(blocks_final)
  HEAPFIT_FIELD(free_blocks_final)
  HEAPFIT_FIELD(free_bytes_final)
  HEAPFIT_FIELD(largest_free_final)
  HEAPFIT_FIELD(external_fragmentation_final)
  HEAPFIT_FIELD(free_blocks_examined)
  HEAPFIT_FIELD(grow_despite_free)
  HEAPFIT_FIELD(hidden_bytes_final)
  HEAPFIT_FIELD(hidden_bytes_peak)
#undef HEAPFIT_FIELD
  return out;
}

std::string policy_of(char letter) {
  switch (letter) {
    case 'F':
      return "first";
    case 'B':
      return "best";
    case 'W':
      return "worst";
    default:
      return "none";
  }
}

// Random commands for one run: sizes near the edges (0, negative, a header's
// worth, more than the heap holds), resizes that stay, move or name no
// entry, texts with zero bytes and bytes of every value.
class command_maker {
 public:
  command_maker(std::mt19937_64& rng, std::size_t limit) : rng_(rng), limit_(limit) {}

  command next(const std::vector<entry_state>& entries, const std::vector<plain_block>& blocks) {
    command c;
    c.line = ++line_;
    const std::size_t pick = below(20);
    if (pick < 4) {
      c.kind = command_kind::text;
      text_.resize(below(8) == 0 ? 0 : 1 + below(70));
      for (char& ch : text_) {
        ch = static_cast<char>(below(10) == 0 ? 0 : 1 + below(255));
        if (ch == '\n') ch = ' ';
      }
      c.text = text_;
    } else if (pick < 9 || entries.empty()) {
      c.kind = command_kind::reserve;
      c.size = size();
    } else {
      c.kind = command_kind::resize;
      const auto count = static_cast<std::int32_t>(entries.size());
      c.index = below(25) == 0 ? (below(2) == 0 ? -1 - int(below(3)) : count + int(below(3)))
                               : int(below(entries.size()));
      c.size = size();
      switch (below(6)) {
        case 0:
          to_a_hole(c, entries, blocks);
          break;
        case 1:
          beside_a_hole(c, entries, blocks);
          break;
        case 2:
          // No more than the block records, so that it stays.
          if (const plain_block* b = block_of(c.index, entries, blocks)) {
            c.size = std::int32_t(below(b->size + 1));
          }
          break;
        default:
          break;
      }
    }
    return c;
  }

 private:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  static const plain_block* block_of(std::int32_t index, const std::vector<entry_state>& entries,
                                     const std::vector<plain_block>& blocks) {
    if (index < 0 || std::size_t(index) >= entries.size() || !entries[std::size_t(index)].holds) {
      return nullptr;
    }
    for (const plain_block& b : blocks) {
      if (b.offset == entries[std::size_t(index)].offset) return &b;
    }
    return nullptr;
  }
  static std::int32_t entry_at(std::size_t offset, const std::vector<entry_state>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].holds && entries[i].offset == offset) return std::int32_t(i);
    }
    return -1;
  }
  // The last block to a size a free block holds: it moves there, and its old
  // block goes back to the break.
  void to_a_hole(command& c, const std::vector<entry_state>& entries,
                 const std::vector<plain_block>& blocks) {
    if (blocks.empty()) return;
    const plain_block& last = blocks.back();
    for (const plain_block& b : blocks) {
      if (!b.free || b.size <= last.size) continue;
      c.index = entry_at(last.offset, entries);
      c.size = std::int32_t(last.size + 1 + below(b.size - last.size));
      return;
    }
  }
  // A block beside a free block, to less than the two hold together: when it
  // moves to the end, its old block merges into a hole it would fit.
  void beside_a_hole(command& c, const std::vector<entry_state>& entries,
                     const std::vector<plain_block>& blocks) {
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
      const plain_block& used = blocks[i].free ? blocks[i + 1] : blocks[i];
      const plain_block& hole = blocks[i].free ? blocks[i] : blocks[i + 1];
      if (used.free || !hole.free || hole.size < 2 || below(3) != 0) continue;
      c.index = entry_at(used.offset, entries);
      c.size = std::int32_t(used.size + 1 + below(hole.size - 1));
      return;
    }
  }
  std::int32_t size() {
    switch (below(25)) {
      case 0:
        return 0;
      case 1:
        return -1 - std::int32_t(below(100));
      case 2:
        return std::int32_t(limit_ / 4 + below(limit_));  // more than the heap has left, often
      case 3:
        return std::int32_t(H - 2 + below(5));
      case 4:
      case 5:
        return std::int32_t(1 + below(2000));
      default:
        return std::int32_t(1 + below(150));
    }
  }

  std::mt19937_64& rng_;
  std::size_t limit_;
  long line_ = 1;
  std::string text_;
};

struct random_case {
  char letter;
  heap_model model;
};

class MetricsRandomTest : public ::testing::TestWithParam<random_case> {
 protected:
  void TearDown() override {
    clear_alloc_observers();
    alloc_reset();
  }
};

// After every command, every metric equals what a walk of the heap and the
// test's own entries say; every request adds to free_blocks_examined exactly
// what a walk of the list before it examines.
TEST_P(MetricsRandomTest, EachCommandMatchesAWalkOfTheHeap) {
  const char letter = GetParam().letter;
  const heap_model model = GetParam().model;
  const bool in_place = model.resize == resize_rule::in_place;
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  heap_metrics seen;  // decision kinds the runs reached, added up

  for (int run_number = 0; run_number < 4; ++run_number) {
    // A tight heap makes requests fail for room; a roomy one builds up holes.
    const std::size_t limit = run_number % 2 == 0 ? std::size_t{4} << 20 : 256 * 1024;
    ASSERT_TRUE(break_reserve(limit));
    std::string errors;
    output_buffer errors_out(&errors);
    diagnostics diag("-", errors_out);
    executor run(diag);
    run.reset();
    set_heap_model(model);
    select_mode(letter);
    metrics_observer observer;
    add_alloc_observer(&observer);

    command_maker maker(rng, limit);
    std::vector<entry_state> entries;
    heap_metrics want;
    want.policy = policy_of(letter);
    for (int step = 0; step < 1500; ++step) {
      plain_heap plain{walk(),
                       heap_view().height(),
                       break_limit(),
                       placement_mode(),
                       {},
                       model.merge == merge_rule::whole};
      const command c = maker.next(entries, plain.blocks);
      std::string what;
      bool carried_out = true;
      // The request the command makes, if any, and where its block goes.
      if (c.kind == command_kind::text || c.kind == command_kind::reserve) {
        const std::size_t n = c.kind == command_kind::text ? c.text.size() : allocator_size(c.size);
        what = c.kind == command_kind::text ? "text of " + std::to_string(n) + " bytes"
                                            : "reserve " + std::to_string(c.size);
        const std::size_t at = plain.request(aligned(n, model.align));
        // The live bytes are what was asked; a negative reserve asks for none.
        const std::uint64_t asked = c.kind == command_kind::text ? n : std::uint64_t(c.size);
        entries.push_back({at != none, at, at != none ? asked : 0});
      } else if (c.index < 0 || std::size_t(c.index) >= entries.size()) {
        what = "resize of no entry " + std::to_string(c.index);
        carried_out = false;
      } else {
        what = "resize " + std::to_string(c.index) + " to " + std::to_string(c.size);
        entry_state& e = entries[std::size_t(c.index)];
        const std::size_t n = aligned(allocator_size(c.size), model.align);
        const auto asked = std::uint64_t(c.size);
        if (!e.holds) {
          const std::size_t at = plain.request(n);
          e = {at != none, at, at != none ? asked : 0};
        } else if (const std::size_t s = plain.blocks[plain.at(e.offset)].size; s >= n) {
          if (in_place && s - n > H) {
            plain.shrink(e.offset, n);
          } else {
            ++plain.adds.stay;
          }
          e.asked = asked;
        } else if (in_place && plain.grow(e.offset, n)) {
          e.asked = asked;
        } else if (const std::size_t at = plain.request(n); at != none) {
          ++plain.adds.move;
          plain.release(e.offset);
          e = {true, at, asked};
        }
      }
      const std::uint64_t examined_before = observer.finish().free_blocks_examined;
      run.apply(c);
      what += " at step " + std::to_string(step) + " of run " + std::to_string(run_number);

      // The plain copy is right about the heap, so its decisions are the
      // decisions made; and the entries are where the test put them.
      ASSERT_EQ(check_heap(), "") << what;
      ASSERT_EQ(shape(walk()), shape(plain.blocks)) << what;
      ASSERT_EQ(heap_view().height(), plain.top) << what;
      ASSERT_EQ(arr1.size(), entries.size()) << what;
      const auto* base = static_cast<const unsigned char*>(break_base());
      std::uint64_t live = 0;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const void* want_at = entries[i].holds ? base + entries[i].offset + H : nullptr;
        ASSERT_EQ(arr1[i], want_at) << "entry " << i << " after " << what;
        if (entries[i].holds) live += entries[i].asked;
      }

      const heap_metrics got = observer.finish();
      ASSERT_EQ(got.free_blocks_examined - examined_before, plain.adds.free_blocks_examined)
          << "free blocks examined by " << what << " on " << shape(plain.blocks);
      if (carried_out) ++want.commands;
      add_decisions(want, plain.adds);
      add_decisions(seen, plain.adds);
      add_final(want, heap_view().height(), live);
      ASSERT_EQ(differences(got, want), "") << what;
    }
    clear_alloc_observers();
  }
  // The runs reached every kind of decision, so each figure above was tried.
  if (letter != 'x') {
    const std::pair<const char*, std::uint64_t> kinds[] = {
        {"grow", seen.grow},
        {"reuse", seen.reuse},
        {"split", seen.split},
        {"merge", seen.merge},
        {"trim", seen.trim},
        {"move", seen.move},
        {"stay", seen.stay},
        {"fail", seen.fail},
        {"grow_despite_free", seen.grow_despite_free}};
    for (const auto& [name, count] : kinds) {
      EXPECT_GT(count, 0u) << "no run made a decision of kind " << name;
    }
    if (in_place) {
      EXPECT_GT(seen.shrink_in_place, 0u) << "no run shrank a block in place";
      EXPECT_GT(seen.grow_in_place, 0u) << "no run grew a block in place";
    } else {
      EXPECT_EQ(seen.shrink_in_place + seen.grow_in_place, 0u) << "a resize in place under move";
    }
  }
}

const random_case random_cases[] = {
    {'F', {}},
    {'B', {}},
    {'W', {}},
    {'x', {}},
    {'F', {merge_rule::whole, 1}},
    {'B', {merge_rule::whole, 1}},
    {'W', {merge_rule::whole, 1}},
    {'F', {merge_rule::recorded, 16}},
    {'B', {merge_rule::whole, 8}},
    {'W', {merge_rule::recorded, 4}},
    {'F', {merge_rule::recorded, 1, resize_rule::in_place}},
    {'B', {merge_rule::recorded, 1, resize_rule::in_place}},
    {'W', {merge_rule::recorded, 1, resize_rule::in_place}},
    {'F', {merge_rule::whole, 1, resize_rule::in_place}},
    {'B', {merge_rule::whole, 16, resize_rule::in_place}},
    {'W', {merge_rule::recorded, 8, resize_rule::in_place}},
    {'W', {merge_rule::whole, 1, resize_rule::in_place}},
    {'F', {merge_rule::recorded, 4, resize_rule::in_place}},
};

INSTANTIATE_TEST_SUITE_P(Policies, MetricsRandomTest, ::testing::ValuesIn(random_cases),
                         [](const auto& info) {
                           const random_case& c = info.param;
                           std::string name =
                               c.letter == 'x' ? "NoPolicy" : std::string(1, c.letter);
                           if (c.model.merge == merge_rule::whole) name += "MergeWhole";
                           if (c.model.align != 1) name += "Align" + std::to_string(c.model.align);
                           if (c.model.resize == resize_rule::in_place) name += "InPlace";
                           return name;
                         });

// ---- small scripts with their figures worked out by hand ----

std::string example(const char* name) {
  std::ifstream in(std::filesystem::path(HEAPFIT_EXAMPLES) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every metric as "name=value", ratios with four decimals, in their order.
std::string rendered(const heap_metrics& m) {
  std::string s;
  for (const metric_field& f : metric_fields(m)) {
    if (!s.empty()) s += ' ';
    s += std::string(f.name) + '=';
    if (f.type == metric_field::kind::text) {
      s += f.text;
    } else if (f.type == metric_field::kind::count) {
      s += std::to_string(f.count);
    } else {
      char digits[32];
      std::snprintf(digits, sizeof digits, "%.4f", f.ratio);
      s += digits;
    }
  }
  return s;
}

struct metrics_case {
  const char* name;
  std::string script;
  std::size_t heap_limit;
  std::string metrics;
  run_settings settings = {};
};

void PrintTo(const metrics_case& c, std::ostream* os) { *os << c.name; }

const metrics_case metrics_cases[] = {
    // Entry 1 is released between the free blocks entries 0 and 2 left: two
    // merges. Its move grew the heap for 110 bytes while exactly as many free
    // bytes lay in two pieces.
    {"ReleaseBetweenTwoFreeBlocksMergesTwice",
     "-2 F\nr 50\nr 20\nr 60\nr 1\nf 0 500\nf 2 500\nf 1 110\n", 1 << 20,
     "policy=first merge_rule=recorded align=1 resize=move commands=7 grow=7 reuse=0 split=0 "
     "merge=2 trim=0 "
     "move=3 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 "
     "heap_peak=1465 heap_final=1465 live_peak=1111 live_final=1111 utilization=0.7584 "
     "blocks_final=5 free_blocks_final=1 free_bytes_final=130 largest_free_final=130 "
     "external_fragmentation_final=0.0000 free_blocks_examined=3 grow_despite_free=1 "
     "hidden_bytes_final=64 hidden_bytes_peak=64"},
    // The last block moves into a merged free block, handed out whole, and its
    // old block goes back to the break; the next reserve grows from there.
    {"LastBlockMovedIntoAHoleIsTrimmed", "-2 F\nr 20\nr 20\nr 2\nf 0 21\nf 1 22\nf 1 23\nr 30\n",
     1 << 20,
     "policy=first merge_rule=recorded align=1 resize=move commands=7 grow=6 reuse=1 split=0 "
     "merge=1 trim=1 "
     "move=3 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 "
     "heap_peak=253 heap_final=253 live_peak=76 live_final=76 utilization=0.3004 "
     "blocks_final=4 free_blocks_final=0 free_bytes_final=0 largest_free_final=0 "
     "external_fragmentation_final=0.0000 free_blocks_examined=2 grow_despite_free=0 "
     "hidden_bytes_final=32 hidden_bytes_peak=32"},
    // On a 1024-byte heap: a reserve with no room and no free block (none
    // examined), a resize of the null entry it left, a resize of no entry
    // (not a command), a resize that stays and lowers the live bytes, a
    // negative and a 0-byte request, and a reserve with no room while one
    // free block is there to examine.
    {"FailuresSkipsAndAStay",
     "-2 F\nr 100\nr 2000\nf 1 10\nf 5 10\nf 1 4\nf 0 -1\nr 0\nf 0 200\nr 900\n", 1024,
     "policy=first merge_rule=recorded align=1 resize=move commands=8 grow=3 reuse=0 split=0 "
     "merge=0 trim=0 "
     "move=1 stay=1 "
     "shrink_in_place=0 grow_in_place=0 fail=4 "
     "heap_peak=406 heap_final=406 live_peak=204 live_final=204 utilization=0.5025 "
     "blocks_final=3 free_blocks_final=1 free_bytes_final=100 largest_free_final=100 "
     "external_fragmentation_final=0.0000 free_blocks_examined=1 grow_despite_free=0 "
     "hidden_bytes_final=0 hidden_bytes_peak=0"},
    {"NoPolicyFailsEveryRequestExaminingNone", "-2 x\ns hi\nr 10\nf 0 4\nf 3 1\n", 1 << 20,
     "policy=none merge_rule=recorded align=1 resize=move commands=3 grow=0 reuse=0 split=0 "
     "merge=0 trim=0 "
     "move=0 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=3 "
     "heap_peak=0 heap_final=0 live_peak=0 live_final=0 utilization=0.0000 "
     "blocks_final=0 free_blocks_final=0 free_bytes_final=0 largest_free_final=0 "
     "external_fragmentation_final=0.0000 free_blocks_examined=0 grow_despite_free=0 "
     "hidden_bytes_final=0 hidden_bytes_peak=0"},
    // Holes of 50, 41 and 60 bytes, then a request for 40: first fit stops at
    // the first hole, best and worst fit look at all three.
    {"FirstFitStopsAtTheHoleItTakes", example("first-fit.hf"), 1 << 20,
     "policy=first merge_rule=recorded align=1 resize=move commands=10 grow=9 reuse=1 split=0 "
     "merge=0 trim=0 "
     "move=3 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 "
     "heap_peak=3442 heap_final=3442 live_peak=3043 live_final=3043 utilization=0.8841 "
     "blocks_final=9 free_blocks_final=2 free_bytes_final=101 largest_free_final=60 "
     "external_fragmentation_final=0.4059 free_blocks_examined=4 grow_despite_free=0 "
     "hidden_bytes_final=0 hidden_bytes_peak=0"},
    {"BestFitLooksAtEveryHole", example("best-fit.hf"), 1 << 20,
     "policy=best merge_rule=recorded align=1 resize=move commands=10 grow=9 reuse=1 split=0 "
     "merge=0 trim=0 "
     "move=3 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 "
     "heap_peak=3442 heap_final=3442 live_peak=3043 live_final=3043 utilization=0.8841 "
     "blocks_final=9 free_blocks_final=2 free_bytes_final=110 largest_free_final=60 "
     "external_fragmentation_final=0.4545 free_blocks_examined=6 grow_despite_free=0 "
     "hidden_bytes_final=0 hidden_bytes_peak=0"},
    {"WorstFitLooksAtEveryHole", example("worst-fit.hf"), 1 << 20,
     "policy=worst merge_rule=recorded align=1 resize=move commands=10 grow=9 reuse=1 split=0 "
     "merge=0 trim=0 "
     "move=3 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 "
     "heap_peak=3442 heap_final=3442 live_peak=3043 live_final=3043 utilization=0.8841 "
     "blocks_final=9 free_blocks_final=2 free_bytes_final=91 largest_free_final=50 "
     "external_fragmentation_final=0.4505 free_blocks_examined=6 grow_despite_free=0 "
     "hidden_bytes_final=0 hidden_bytes_peak=0"},
    // Three blocks of 100 bytes, the first two freed side by side: the merge
    // hides the absorbed header's 32 bytes, so 220 bytes do not fit in the
    // 200 it records and the heap grows.
    {"MergedBlockHidesAHeaderUnderTheRecordedRule",
     "0 4 6 1\na 0 100\na 1 100\na 2 100\nf 0\nf 1\na 3 220\n",
     1 << 20,
     "policy=first merge_rule=recorded align=1 resize=move commands=6 grow=4 reuse=0 split=0 "
     "merge=1 trim=0 "
     "move=0 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 heap_peak=648 heap_final=648 live_peak=320 "
     "live_final=320 "
     "utilization=0.4938 blocks_final=3 free_blocks_final=1 free_bytes_final=200 "
     "largest_free_final=200 external_fragmentation_final=0.0000 free_blocks_examined=1 "
     "grow_despite_free=0 hidden_bytes_final=32 hidden_bytes_peak=32",
     {'F', true, {merge_rule::recorded, 1}}},
    // The same under the whole rule: the merged block records 232 bytes and
    // takes the 220 whole, as 12 bytes over would not hold a header.
    {"MergedBlockRecordsItsWholeSpaceUnderTheWholeRule",
     "0 4 6 1\na 0 100\na 1 100\na 2 100\nf 0\nf 1\na 3 220\n",
     1 << 20,
     "policy=first merge_rule=whole align=1 resize=move commands=6 grow=3 reuse=1 split=0 merge=1 "
     "trim=0 "
     "move=0 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 heap_peak=396 heap_final=396 live_peak=320 "
     "live_final=320 "
     "utilization=0.8081 blocks_final=2 free_blocks_final=0 free_bytes_final=0 "
     "largest_free_final=0 external_fragmentation_final=0.0000 free_blocks_examined=1 "
     "grow_despite_free=0 hidden_bytes_final=0 hidden_bytes_peak=0",
     {'F', true, {merge_rule::whole, 1}}},
    // The middle block, then the first, then the last are freed: the first
    // merge hides a header, the last release merges again and the whole
    // heap goes back to the break, taking its hidden bytes with it.
    {"TrimOfAMergedBlockGivesBackItsHiddenBytes",
     "0 3 6 1\na 0 100\na 1 100\na 2 100\nf 1\nf 0\nf 2\n",
     1 << 20,
     "policy=first merge_rule=recorded align=1 resize=move commands=6 grow=3 reuse=0 split=0 "
     "merge=2 trim=1 "
     "move=0 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 heap_peak=396 heap_final=0 live_peak=300 "
     "live_final=0 "
     "utilization=0.7576 blocks_final=0 free_blocks_final=0 free_bytes_final=0 "
     "largest_free_final=0 external_fragmentation_final=0.0000 free_blocks_examined=0 "
     "grow_despite_free=0 hidden_bytes_final=0 hidden_bytes_peak=32",
     {'F', true, {merge_rule::recorded, 1}}},
    // Requests of 6 and 20 bytes take 16 and 32 under --align=16; the live
    // bytes stay what was asked, so the padding shows as lost utilization.
    {"AlignedRequestsKeepTheLiveBytesAsked",
     "-2 F\ns hello\nr 20\n",
     1 << 20,
     "policy=first merge_rule=recorded align=16 resize=move commands=2 grow=2 reuse=0 split=0 "
     "merge=0 "
     "trim=0 move=0 stay=0 "
     "shrink_in_place=0 grow_in_place=0 fail=0 heap_peak=112 heap_final=112 live_peak=26 "
     "live_final=26 "
     "utilization=0.2321 blocks_final=2 free_blocks_final=0 free_bytes_final=0 "
     "largest_free_final=0 external_fragmentation_final=0.0000 free_blocks_examined=0 "
     "grow_despite_free=0 hidden_bytes_final=0 hidden_bytes_peak=0",
     {0, false, {merge_rule::recorded, 16}}},
    // In place: 100 shrinks to 20 (its tail a free block of 48), grows to 60
    // into that block (the rest a free block of 8); the last block grows by
    // the break to 200 and shrinks to 5, its tail trimmed; 8 bytes less 0
    // leave no room for a header and a byte, so the last resize stays.
    {"ResizesInPlaceShrinkGrowAndStay",
     "-2 F\nr 100\nr 10\nf 0 20\nf 0 60\nf 1 200\nf 1 5\nr 1\nf 2 0\n",
     1 << 20,
     "policy=first merge_rule=recorded align=1 resize=in-place commands=8 grow=2 reuse=1 split=0 "
     "merge=0 trim=1 move=0 stay=1 shrink_in_place=2 grow_in_place=2 fail=0 heap_peak=364 "
     "heap_final=169 live_peak=260 live_final=65 utilization=0.7143 blocks_final=3 "
     "free_blocks_final=0 free_bytes_final=0 largest_free_final=0 "
     "external_fragmentation_final=0.0000 free_blocks_examined=1 grow_despite_free=0 "
     "hidden_bytes_final=0 hidden_bytes_peak=0",
     {0, false, {merge_rule::recorded, 1, resize_rule::in_place}}},
    // Entry 0 (40) grows in place to 100 into a recorded merge of 40 and 30
    // (space 102): 40 + 32 + 70 leaves a rest of 10 whose space keeps the
    // 32 bytes the merge hid.
    {"GrowthInPlaceCarriesTheHiddenBytes",
     "-2 F\nr 40\nr 40\nr 30\nr 1\nf 1 500\nf 2 300\nf 0 100\n",
     1 << 20,
     "policy=first merge_rule=recorded align=1 resize=in-place commands=7 grow=6 reuse=0 split=0 "
     "merge=1 trim=0 move=2 stay=0 shrink_in_place=0 grow_in_place=1 fail=0 heap_peak=1103 "
     "heap_final=1103 live_peak=901 live_final=901 utilization=0.8169 blocks_final=5 "
     "free_blocks_final=1 free_bytes_final=10 largest_free_final=10 "
     "external_fragmentation_final=0.0000 free_blocks_examined=1 grow_despite_free=0 "
     "hidden_bytes_final=32 hidden_bytes_peak=32",
     {0, false, {merge_rule::recorded, 1, resize_rule::in_place}}},
};

class MetricsScriptTest : public ::testing::TestWithParam<metrics_case> {
 protected:
  void TearDown() override {
    clear_alloc_observers();
    alloc_reset();
  }
};

TEST_P(MetricsScriptTest, FiguresAsWorkedOutByHand) {
  const metrics_case& c = GetParam();
  ASSERT_TRUE(break_reserve(c.heap_limit));
  std::string errors;
  metrics_observer observer;
  run_in_process(c.script, errors, c.settings, {&observer});
  EXPECT_EQ(rendered(observer.finish()), c.metrics);
}

INSTANTIATE_TEST_SUITE_P(Scripts, MetricsScriptTest, ::testing::ValuesIn(metrics_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Forty free blocks of 10, 12, ... 88 bytes between blocks in use: a request
// of 60 under first fit takes the 26th, so a walk examines 26, past the 16
// the index's ranked descent counts within one leaf.
TEST(MetricsExamined, FirstFitCountsPastSixteenFreeBlocks) {
  std::string trace = "0 81 121 1\n";
  for (int i = 0; i < 80; ++i)
    trace += "a " + std::to_string(i) + " " + std::to_string(10 + i) + "\n";
  for (int i = 0; i < 80; i += 2) trace += "f " + std::to_string(i) + "\n";
  trace += "a 80 60\n";
  ASSERT_TRUE(break_reserve(1 << 20));
  std::string errors;
  metrics_observer observer;
  run_settings settings;
  settings.policy = 'F';
  settings.replay = true;
  run_in_process(trace, errors, settings, {&observer});
  EXPECT_EQ(observer.finish().free_blocks_examined, 26u) << errors;
  alloc_reset();
}

}  // namespace
