// The timeline against walks of the heap: random commands run one at a time
// through the executor, the recorder's open segments checked after each
// against a history built from the walks, its raster cell by cell against
// one added up step by step from the same history; and small traces with
// their segments worked out by hand. HEAPFIT_SEED=N replays a random run.
#include "views/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/driver.h"
#include "script/executor.h"
#include "script/in_process_run.h"
#include "support/test_seed.h"

namespace {

std::string shown(const timeline_segment& s) {
  return std::to_string(s.offset) + "+" + std::to_string(s.extent) + " [" +
         std::to_string(s.start) + "," + std::to_string(s.end) + ") " + (s.free ? "F" : "U");
}

std::string shown(std::vector<timeline_segment> segments) {
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.start < b.start;
  });
  std::string s;
  for (const timeline_segment& x : segments) s += (s.empty() ? "" : "; ") + shown(x);
  return s;
}

std::string shown(const std::vector<timeline_mapping>& mappings) {
  std::string s;
  for (const timeline_mapping& m : mappings) {
    s += (s.empty() ? "" : "; ") + std::to_string(m.length) + " for " + std::to_string(m.size) +
         " [" + std::to_string(m.start) + "," + std::to_string(m.end) + ")";
  }
  return s;
}

// The history as walks of the heap after each step tell it.
struct walked_history {
  std::map<std::uint64_t, timeline_segment> open;  // by offset; `end` unused
  std::vector<timeline_segment> closed;
  std::vector<std::uint64_t> heights;  // of each step
  // The mappings by the order first seen (a step's new ones oldest first,
  // as the list of mappings holds them), with the headers of those held.
  std::vector<timeline_mapping> mappings;
  std::map<const meta_struct*, std::size_t> held;
  std::vector<std::uint64_t> mapped;  // bytes mapped after each step

  void after(std::uint64_t step) {
    std::map<const meta_struct*, std::size_t> still;
    std::uint64_t bytes = 0;
    for (const meta_struct* m = map1; m != nullptr; m = meta_next(m)) {
      const std::uint64_t length = mapping_length(meta_size(m));
      bytes += length;
      const auto was = held.find(m);
      // A mapping keeps its length while it stays; the same header with
      // another length would be a new mapping at the old address.
      if (was != held.end() && mappings[was->second].length == length) {
        still.insert(*was);
        held.erase(was);
        continue;
      }
      still.emplace(m, mappings.size());
      mappings.push_back({step, 0, length, meta_size(m)});
    }
    for (const auto& [header, at] : held) mappings[at].end = step;
    held = std::move(still);
    mapped.push_back(bytes);

    std::map<std::uint64_t, timeline_segment> now;
    for (const block_view& b : heap_view()) {
      const timeline_segment seen{step, 0, b.offset, H + b.space, b.free};
      const auto was = open.find(b.offset);
      if (was != open.end() && was->second.extent == seen.extent && was->second.free == seen.free) {
        now.emplace(b.offset, was->second);
        open.erase(was);
      } else {
        now.emplace(b.offset, seen);
      }
    }
    // What is left changed or went.
    for (const auto& [offset, s] : open) {
      closed.push_back({s.start, step, offset, s.extent, s.free});
    }
    open = std::move(now);
    heights.push_back(heap_view().height());
  }
  std::vector<timeline_segment> open_ending(std::uint64_t end) const {
    std::vector<timeline_segment> v;
    for (const auto& [offset, s] : open) v.push_back({s.start, end, offset, s.extent, s.free});
    return v;
  }
  std::vector<timeline_segment> all(std::uint64_t end) const {
    std::vector<timeline_segment> v = closed;
    for (const timeline_segment& s : open_ending(end)) v.push_back(s);
    return v;
  }
  std::vector<timeline_mapping> mappings_held(std::uint64_t end) const {
    std::vector<std::size_t> places;
    for (const auto& [header, at] : held) places.push_back(at);
    std::sort(places.begin(), places.end());
    std::vector<timeline_mapping> v;
    for (const std::size_t at : places) {
      v.push_back(mappings[at]);
      v.back().end = end;
    }
    return v;
  }
  std::vector<timeline_mapping> all_mappings(std::uint64_t end) const {
    std::vector<timeline_mapping> v = mappings;
    for (const auto& [header, at] : held) v[at].end = end;
    return v;
  }
};

// The raster added up one step and one byte row at a time.
struct plain_raster {
  std::uint64_t per_column, per_row;
  std::size_t columns, rows;
  std::vector<double> used, free;
  plain_raster(std::uint64_t c, std::uint64_t r, std::size_t cs, std::size_t rs)
      : per_column(c), per_row(r), columns(cs), rows(rs), used(cs * rs), free(cs * rs) {}
  void add(std::uint64_t step, std::uint64_t from, std::uint64_t to, bool is_free) {
    for (std::uint64_t row = from / per_row; row * per_row < to; ++row) {
      const std::uint64_t lo = std::max(from, row * per_row);
      const std::uint64_t hi = std::min(to, (row + 1) * per_row);
      (is_free ? free : used)[step / per_column * rows + row] += static_cast<double>(hi - lo);
    }
  }
  explicit plain_raster(const timeline_recorder& t, const std::vector<timeline_segment>& all)
      : plain_raster(t.steps_per_column(), t.bytes_per_row(), t.columns(), t.rows()) {
    for (const timeline_segment& s : all) {
      for (std::uint64_t step = s.start; step < s.end; ++step) {
        add(step, s.offset, s.offset + H, false);
        add(step, s.offset + H, s.offset + s.extent, s.free);
      }
    }
  }
};

// Every cell of the recorder's raster equals the plain one, and the cells
// add up to every step's heap: the raster tiles the history exactly.
void expect_raster(const timeline_recorder& t, const walked_history& h) {
  const plain_raster want(t, h.all(t.steps() + 1));
  double total = 0;
  for (std::size_t c = 0; c < t.columns(); ++c) {
    for (std::size_t r = 0; r < t.rows(); ++r) {
      ASSERT_EQ(t.used_area(c, r), want.used[c * want.rows + r])
          << "used, column " << c << " row " << r;
      ASSERT_EQ(t.free_area(c, r), want.free[c * want.rows + r])
          << "free, column " << c << " row " << r;
      total += t.used_area(c, r) + t.free_area(c, r);
    }
  }
  double heights = 0;
  for (const std::uint64_t height : h.heights) heights += static_cast<double>(height);
  EXPECT_EQ(total, heights);
  EXPECT_LE(t.columns(), timeline_recorder::most_columns);
  EXPECT_LE(t.rows(), timeline_recorder::most_rows);
  EXPECT_GE(t.rows() * t.bytes_per_row(), t.peak_height());
  EXPECT_LT((t.rows() - 1) * t.bytes_per_row(), t.peak_height());
}

// Counts the kinds of decision a run made, so a test can tell it tried each.
class kind_counter : public alloc_observer {
 public:
  void on_alloc_event(const alloc_event& e) override { ++counts[static_cast<int>(e.kind)]; }
  std::uint64_t counts[32] = {};
};

// A policy under a heap model: the default, resizes in place, a mapping
// threshold that most sizes below reach now and then, or both.
struct random_case {
  char policy;
  heap_model model;
  std::string name;
};

void PrintTo(const random_case& c, std::ostream* os) { *os << c.name; }

heap_model model_of(resize_rule resize, std::uint64_t threshold) {
  heap_model m;
  m.resize = resize;
  m.mmap_threshold = threshold;
  return m;
}

std::vector<random_case> random_cases() {
  std::vector<random_case> cases;
  const std::pair<heap_model, const char*> models[] = {
      {heap_model{}, ""},
      {model_of(resize_rule::in_place, 0), "_InPlace"},
      {model_of(resize_rule::move, 120), "_Mapped"},
      {model_of(resize_rule::in_place, 120), "_InPlaceMapped"}};
  for (const auto& [model, suffix] : models) {
    for (const char policy : {'F', 'B', 'W'}) {
      cases.push_back({policy, model, std::string(1, policy) + suffix});
    }
  }
  return cases;
}

class TimelineRandom : public ::testing::TestWithParam<random_case> {
 protected:
  void TearDown() override {
    clear_alloc_observers();
    alloc_reset();
  }
};

// After every command the open segments are the blocks a walk finds, with
// the steps their segments began; at the end the segments and the raster
// are the history's, through many doublings of both scales. A recorder
// with no room for segments draws the same raster without its table.
TEST_P(TimelineRandom, AgreesWithWalksAfterEveryCommand) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return rng() % n; };
  kind_counter kinds;
  for (const std::size_t limit : {std::size_t{1} << 20, std::size_t{256} << 10}) {
    SCOPED_TRACE("heap limit " + std::to_string(limit));
    ASSERT_TRUE(break_reserve(limit));
    std::string errors;
    output_buffer errors_out(&errors);
    diagnostics diag("-", errors_out);
    executor run(diag);
    run.reset();
    const random_case& c = GetParam();
    set_heap_model(c.model);
    select_mode(c.policy);
    timeline_recorder kept(1 << 30);
    timeline_recorder dropped(0);
    add_alloc_observer(&kept);
    add_alloc_observer(&dropped);
    add_alloc_observer(&kinds);
    walked_history history;
    history.after(0);
    std::string text;
    // The random commands, then a release of every entry: the heap ends
    // trimmed whatever the seed drew.
    const int random_steps = 3000;
    int steps = random_steps;
    for (int step = 1; step <= steps; ++step) {
      const auto size = [&]() -> std::int32_t {
        switch (below(12)) {
          case 0:
            return std::int32_t(below(3)) - 1;  // -1, 0 or 1
          case 1:
            return std::int32_t(H - 2 + below(5));
          case 2:
            return std::int32_t(1 + below(limit / 4));  // now and then no room
          default:
            return std::int32_t(1 + below(150));
        }
      };
      const std::uint64_t pick = step > random_steps ? 0 : below(10);
      if (step > random_steps) {
        run.release(step, std::int32_t(step - random_steps - 1));
      } else if (pick < 2) {
        text.assign(1 + below(60), 'x');
        for (char& ch : text) ch = static_cast<char>(below(256));
        run.text(step, text);
      } else if (pick < 5 || temp == 0) {
        run.reserve(step, size());
      } else if (pick < 8) {
        run.resize(step, std::int32_t(below(temp + 2)) - 1, size());  // sometimes no entry
      } else {
        run.release(step, std::int32_t(below(temp)));
      }
      history.after(step);
      ASSERT_EQ(kept.steps(), std::uint64_t(step));
      ASSERT_EQ(shown(kept.open_segments()), shown(history.open_ending(step + 1)))
          << "after step " << step;
      ASSERT_EQ(shown(kept.open_mappings()), shown(history.mappings_held(step + 1)))
          << "mappings after step " << step;
      if (step == random_steps) steps += temp;
    }
    clear_alloc_observers();
    kept.finish();
    dropped.finish();
    EXPECT_TRUE(kept.exact());
    EXPECT_FALSE(dropped.exact());
    EXPECT_TRUE(dropped.segments().empty());
    EXPECT_EQ(shown(kept.segments()), shown(history.all(steps + 1)));
    EXPECT_EQ(kept.peak_height(),
              *std::max_element(history.heights.begin(), history.heights.end()));
    // The mappings held after at least one command, in the order made; a
    // recorder with no room keeps none, but each column's most mapped.
    std::vector<timeline_mapping> held_mappings = history.all_mappings(steps + 1);
    std::erase_if(held_mappings, [](const timeline_mapping& m) { return m.end <= m.start; });
    EXPECT_TRUE(kept.mappings_exact());
    EXPECT_EQ(shown(kept.mappings()), shown(held_mappings));
    EXPECT_EQ(dropped.mappings_exact(), c.model.mmap_threshold == 0);
    EXPECT_TRUE(dropped.mappings().empty());
    EXPECT_GE(kept.mapped_peak(), *std::max_element(history.mapped.begin(), history.mapped.end()));
    EXPECT_EQ(kept.mapped_peak(), dropped.mapped_peak());
    EXPECT_EQ(c.model.mmap_threshold != 0, !held_mappings.empty());
    // Both scales doubled many times over.
    EXPECT_GE(kept.steps_per_column(), 4u);
    EXPECT_GE(kept.bytes_per_row(), 64u);
    for (const timeline_recorder* t : {&kept, &dropped}) {
      SCOPED_TRACE(t == &kept ? "with segments" : "without segments");
      expect_raster(*t, history);
      for (std::size_t c = 0; c < t->columns(); ++c) {
        std::uint64_t top = 0;
        for (std::uint64_t s = c * t->steps_per_column();
             s < std::min<std::uint64_t>((c + 1) * t->steps_per_column(), steps + 1); ++s) {
          top = std::max(top, history.heights[s]);
        }
        ASSERT_EQ(t->column_break(c), top) << "column " << c;
        std::uint64_t mapped = 0;
        for (std::uint64_t s = c * t->steps_per_column();
             s < std::min<std::uint64_t>((c + 1) * t->steps_per_column(), steps + 1); ++s) {
          mapped = std::max(mapped, history.mapped[s]);
        }
        ASSERT_EQ(t->column_mapped(c), mapped) << "column " << c;
      }
    }
  }
  std::vector<std::pair<alloc_event_kind, const char*>> wanted = {
      {alloc_event_kind::grow, "grow"},   {alloc_event_kind::reuse, "reuse"},
      {alloc_event_kind::split, "split"}, {alloc_event_kind::release, "release"},
      {alloc_event_kind::merge, "merge"}, {alloc_event_kind::trim, "trim"},
      {alloc_event_kind::move, "move"},   {alloc_event_kind::stay, "stay"},
      {alloc_event_kind::fail, "fail"}};
  if (GetParam().model.resize == resize_rule::in_place) {
    wanted.emplace_back(alloc_event_kind::shrink_in_place, "shrink_in_place");
    wanted.emplace_back(alloc_event_kind::grow_in_place, "grow_in_place");
  }
  if (GetParam().model.mmap_threshold != 0) {
    wanted.emplace_back(alloc_event_kind::map, "map");
    wanted.emplace_back(alloc_event_kind::unmap, "unmap");
  }
  for (const auto& [kind, name] : wanted) {
    EXPECT_GT(kinds.counts[static_cast<int>(kind)], 0u) << "no decision of kind " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(TimelinePolicies, TimelineRandom, ::testing::ValuesIn(random_cases()),
                         [](const auto& info) { return info.param.name; });

struct traced_case {
  const char* name;
  const char* trace;
  std::uint64_t steps;
  const char* segments;  // offset+extent [start,end) U or F, by offset
};

void PrintTo(const traced_case& c, std::ostream* os) { *os << c.name; }

// With H = 32: a block of n bytes at the break has an extent of n + 32.
const traced_case traced_cases[] = {
    {"Split", "1000 3 4 1\na 0 100\na 1 10\nf 0\na 2 20\n", 4,
     "0+132 [1,3) U; 0+132 [3,4) F; 0+52 [4,5) U; 52+80 [4,5) F; 132+42 [2,5) U"},
    {"ReuseWhole", "1000 3 4 1\na 0 40\na 1 10\nf 0\na 2 30\n", 4,
     "0+72 [1,3) U; 0+72 [3,4) F; 0+72 [4,5) U; 72+42 [2,5) U"},
    {"MergeBothSides", "1000 4 7 1\na 0 10\na 1 10\na 2 10\na 3 10\nf 0\nf 2\nf 1\n", 7,
     "0+42 [1,5) U; 0+42 [5,7) F; 0+126 [7,8) F; 42+42 [2,7) U; 84+42 [3,6) U; "
     "84+42 [6,7) F; 126+42 [4,8) U"},
    {"MergeThenTrim", "1000 3 5 1\na 0 10\na 1 10\na 2 10\nf 1\nf 2\n", 5,
     "0+42 [1,6) U; 42+42 [2,4) U; 42+42 [4,5) F; 84+42 [3,5) U"},
    // The block at 132 comes back longer, then at its old length: each is a
    // segment of its own.
    {"GrowAfterTrim", "1000 5 8 1\na 0 100\na 1 10\nf 1\na 2 50\na 3 10\nf 2\nf 3\na 4 10\n", 8,
     "0+132 [1,9) U; 132+42 [2,3) U; 132+82 [4,6) U; 132+82 [6,7) F; 132+42 [8,9) U; "
     "214+42 [5,7) U"},
    // The resize splits the hole before it, and the remainder absorbs the
    // old block in the same command: the remainder's first extent is no
    // segment, and the old block never shows free.
    {"RemainderAbsorbedInItsCommand", "1000 3 5 1\na 0 200\na 1 10\na 2 10\nf 0\nr 1 100\n", 5,
     "0+232 [1,4) U; 0+232 [4,5) F; 0+132 [5,6) U; 132+142 [5,6) F; 232+42 [2,5) U; "
     "274+42 [3,6) U"},
    // A resize that stays, a failed request and a skipped release change no
    // block, but each is a step.
    // The heap fills the top row of 512 one-byte rows exactly; the next
    // block makes the rows two bytes each.
    {"TopRowThenTheRowsDouble", "1000 2 2 1\na 0 480\na 1 10\n", 2,
     "0+512 [1,3) U; 512+42 [2,3) U"},
    {"StepsThatChangeNothing", "1000 6 5 1\na 0 50\nr 0 20\na 1 4294967295\nf 5\na 2 10\n", 5,
     "0+82 [1,6) U; 82+42 [5,6) U"},
};

// Walks the heap after each command, into a history.
class walker : public alloc_observer {
 public:
  void on_alloc_event(const alloc_event& e) override {
    if (e.kind == alloc_event_kind::command_end) history.after(++commands);
  }
  walked_history history;
  std::uint64_t commands = 0;
};

class TimelineTraced : public ::testing::TestWithParam<traced_case> {
 protected:
  void TearDown() override {
    clear_alloc_observers();
    alloc_reset();
  }
};

// The segments, the raster, and the limit: a run keeps as many segments as
// it has, and not one fewer.
TEST_P(TimelineTraced, SegmentsAsWorkedOutByHand) {
  const traced_case& c = GetParam();
  ASSERT_TRUE(break_reserve(1 << 20));
  std::string errors;
  const auto run = [&](timeline_recorder& t, walker* walk) {
    alloc_reset();
    if (walk != nullptr) walk->history.after(0);
    run_settings settings;
    settings.replay = true;
    settings.policy = 'F';
    run_in_process(c.trace, errors, settings, {walk, &t});
    t.finish();
  };
  timeline_recorder t;
  walker walk;
  run(t, &walk);
  EXPECT_EQ(t.steps(), c.steps);
  EXPECT_TRUE(t.exact());
  EXPECT_EQ(shown(t.segments()), c.segments);
  expect_raster(t, walk.history);

  timeline_recorder just_enough(t.segments().size());
  run(just_enough, nullptr);
  EXPECT_TRUE(just_enough.exact());
  EXPECT_EQ(shown(just_enough.segments()), c.segments);
  timeline_recorder one_short(t.segments().size() - 1);
  run(one_short, nullptr);
  EXPECT_FALSE(one_short.exact());
  EXPECT_TRUE(one_short.segments().empty());
}

INSTANTIATE_TEST_SUITE_P(TimelineTraces, TimelineTraced, ::testing::ValuesIn(traced_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
