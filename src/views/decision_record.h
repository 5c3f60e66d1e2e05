// A run's placement decisions as fixed-size records, and the first command
// at which runs of one input under different policies chose differently.
// heapfit --compare reads each run's records back from a file, and
// heapfit-shrink --explain keeps them in memory; both find the difference
// here.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "heap/alloc.h"
#include "report/output_buffer.h"

enum class decision_kind : std::uint64_t { none, grow, reuse, split, fail, stay, map };
const char* decision_kind_name(decision_kind kind);  // "grow", ..., "none"

inline constexpr std::uint64_t no_value = std::numeric_limits<std::uint64_t>::max();

// One placement decision of a command.
struct decision {
  std::uint64_t command = 0;
  std::uint64_t line = 0;
  decision_kind kind = decision_kind::none;
  std::uint64_t block = no_value;       // the chosen block's header offset
  std::uint64_t block_size = no_value;  // its recorded size before the decision
  std::uint64_t request = 0;
};
// Records are written and compared as raw bytes.
static_assert(std::has_unique_object_representations_v<decision>);

// Writes one record per placement decision made inside a command.
class decision_recorder : public alloc_observer {
 public:
  explicit decision_recorder(output_buffer& out) : out_(out) {}
  void on_alloc_event(const alloc_event& e) override;
  // A command's bounds are no decision: nothing to hear.
  void on_command_begin(const void*) override {}
  void on_command_end(const void*) override {}

 private:
  void record(const alloc_event& e);

  output_buffer& out_;
};

// A run's records in the order they were made, a stretch at a time.
class decision_source {
 public:
  virtual ~decision_source() = default;
  // The records not yet consumed, reading more when none are left; empty at
  // the end. False when they cannot be read.
  virtual bool fill(std::span<const decision>& available) = 0;
  virtual void consume(std::size_t n) = 0;
};

// Records held in memory.
class decisions_in_memory final : public decision_source {
 public:
  explicit decisions_in_memory(std::span<const decision> records) : rest_(records) {}
  bool fill(std::span<const decision>& available) override {
    available = rest_;
    return true;
  }
  void consume(std::size_t n) override { rest_ = rest_.subspan(n); }

 private:
  std::span<const decision> rest_;
};

struct first_difference {
  bool found = false;
  std::uint64_t command = 0;
  std::uint64_t line = 0;
  // Each run's decision at that command; kind none for a run that made none.
  std::vector<decision> choices;
};

// Reads the runs' records in step, up to the first they do not all share.
// A run whose next decision comes at a later command, or that has none
// left, made none at the earliest command another decided. False when a
// source cannot be read.
bool find_first_difference(std::span<decision_source* const> runs, first_difference& found);
