// The first-difference finder over records in memory: where runs first
// chose differently, what each chose there, and a run that chose nothing.
#include "views/decision_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds short runs of decisions by hand and checks what find_first_difference reports for them.
// Each case of the table is searched three times, once through decisions_in_memory and then
// through records_in_pieces with one and three records at a time, and must give the same answer
// each time. The fixed values set here, a line one past the command and a request of 40, are what
// the test body later expects back. A last test has a source whose fill fails.
decision made(std::uint64_t command, decision_kind kind, std::uint64_t block) {
  decision d;
  d.command = command;
  d.line = command + 1;
  d.kind = kind;
  d.block = block;
  d.block_size = 100;
  d.request = 40;
  return d;
}

// Gives its records a few at a time, as a file read in chunks does.
class records_in_pieces final : public decision_source {
 public:
  records_in_pieces(const std::vector<decision>& records, std::size_t piece)
      : records_(records), piece_(piece) {}
  bool fill(std::span<const decision>& available) override {
    // What is left of the current chunk is offered again before a new one starts. With pieces of
    // 3, consuming 2 makes the next fill offer only record 2; consuming that one too moves the end
    // to 6. Once all records are consumed the span is empty and fill still returns true, so the
    // end of a run differs from a failed read.
    const std::size_t end =
        std::min(records_.size(), chunk_end_ > next_ ? chunk_end_ : next_ + piece_);
    chunk_end_ = end;
    available = std::span<const decision>(records_).subspan(next_, end - next_);
    return true;
  }
  void consume(std::size_t n) override { next_ += n; }

 private:
  // Held by reference, so the vector must outlive the source.
  const std::vector<decision>& records_;
  std::size_t piece_;
  std::size_t next_ = 0;
  std::size_t chunk_end_ = 0;
};

using records = std::vector<decision>;
constexpr auto grow = decision_kind::grow;
constexpr auto reuse = decision_kind::reuse;
constexpr auto split = decision_kind::split;

// The shared start of every case: forty commands all runs decided alike.
records shared_start() {
  records r;
  for (std::uint64_t c = 1; c <= 40; ++c) r.push_back(made(c, grow, c * 50));
  return r;
}

records then(records r, const records& more) {
  r.insert(r.end(), more.begin(), more.end());
  return r;
}

struct difference_case {
  const char* name;
  std::vector<records> runs;
  bool found;
  // Checked, like the kinds, only when found is true.
  std::uint64_t command;
  // Each run's kind at the difference; none for a run that made none there.
  std::vector<decision_kind> kinds;
};

// A difference need not be one of kind: in OnlyTheLastRunDiffers all three runs grow at command
// 42, but the last takes block 2 instead of 1. Where the next commands are 45 and 43, the earlier
// counts, and the run waiting at 45 has none there.
const difference_case difference_cases[] = {
    {"AlikeThroughout", {shared_start(), shared_start(), shared_start()}, false, 0, {}},
    {"NoDecisionsAtAll", {{}, {}}, false, 0, {}},
    {"OneRunChoosesAnotherBlock",
     {then(shared_start(), {made(41, split, 7)}), then(shared_start(), {made(41, reuse, 9)}),
      then(shared_start(), {made(41, split, 7)})},
     true,
     41,
     {split, reuse, split}},
    {"OnlyTheLastRunDiffers",
     {then(shared_start(), {made(41, split, 7), made(42, grow, 1)}),
      then(shared_start(), {made(41, split, 7), made(42, grow, 1)}),
      then(shared_start(), {made(41, split, 7), made(42, grow, 2)})},
     true,
     42,
     {grow, grow, grow}},
    {"ARunWhoseRecordsEnd",
     {then(shared_start(), {made(41, grow, 3)}), shared_start()},
     true,
     41,
     {grow, decision_kind::none}},
    {"ARunWhoseNextDecisionComesLater",
     {then(shared_start(), {made(45, grow, 3)}), then(shared_start(), {made(43, reuse, 5)})},
     true,
     43,
     {decision_kind::none, reuse}},
};

class FirstDifferenceFinder : public ::testing::TestWithParam<difference_case> {};

TEST_P(FirstDifferenceFinder, FoundInMemoryAndInPieces) {
  const difference_case& c = GetParam();
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(piece == 0 ? std::string("all at once") : "pieces of " + std::to_string(piece));
    std::vector<decisions_in_memory> whole;
    std::vector<records_in_pieces> pieces;
    std::vector<decision_source*> sources;
    for (const records& r : c.runs) {
      whole.emplace_back(r);
      pieces.emplace_back(r, piece);
    }
    // Pointers are taken only after both vectors are full, since emplace_back may move the
    // elements.
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
      sources.push_back(piece == 0 ? static_cast<decision_source*>(&whole[k]) : &pieces[k]);
    }
    first_difference d;
    ASSERT_TRUE(find_first_difference(sources, d));
    EXPECT_EQ(d.found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(d.command, c.command);
    EXPECT_EQ(d.line, c.command + 1);
    // Fatal on a mismatch, because the loop below indexes choices by run.
    ASSERT_EQ(d.choices.size(), c.runs.size());
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
      SCOPED_TRACE("run " + std::to_string(k));
      EXPECT_EQ(d.choices[k].kind, c.kinds[k]);
      EXPECT_EQ(d.choices[k].command, c.command);
      EXPECT_EQ(d.choices[k].request, c.kinds[k] == decision_kind::none ? no_value : 40u);
    }
  }
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Runs, FirstDifferenceFinder, ::testing::ValuesIn(difference_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A source that cannot be read makes the search fail.
class unreadable final : public decision_source {
 public:
  bool fill(std::span<const decision>&) override { return false; }
  void consume(std::size_t) override {}
};

TEST(FirstDifferenceFinderSearch, AnUnreadableRunFails) {
  const records r = shared_start();
  decisions_in_memory readable(r);
  unreadable broken;
  decision_source* const sources[] = {&readable, &broken};
  first_difference d;
  EXPECT_FALSE(find_first_difference(sources, d));
}

}  // namespace
