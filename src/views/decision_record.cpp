#include "views/decision_record.h"

#include <algorithm>
#include <cstring>

#include "heap/heap_view.h"
#include "script/command.h"

const char* decision_kind_name(decision_kind kind) {
  switch (kind) {
    case decision_kind::grow:
      return "grow";
    case decision_kind::reuse:
      return "reuse";
    case decision_kind::split:
      return "split";
    case decision_kind::fail:
      return "fail";
    case decision_kind::stay:
      return "stay";
    case decision_kind::map:
      return "map";
    case decision_kind::none:
      break;
  }
  return "none";
}

void decision_recorder::on_alloc_event(const alloc_event& e) {
  // After a failed write nothing more reaches the records: the reader has
  // gone, or they would have a hole in them.
  if (e.context == nullptr || out_.error() != 0) return;
  switch (e.kind) {
    case alloc_event_kind::grow:
    case alloc_event_kind::reuse:
    case alloc_event_kind::split:
    case alloc_event_kind::fail:
    case alloc_event_kind::stay:
    case alloc_event_kind::map:
      record(e);
      break;
    default:
      break;  // most events are no placement decision
  }
}

void decision_recorder::record(const alloc_event& e) {
  decision d;
  d.command = command_number(e);
  d.line = static_cast<std::uint64_t>(command_line(e));
  d.request = e.size;
  const heap_view heap;
  switch (e.kind) {
    case alloc_event_kind::grow:
      d.kind = decision_kind::grow;
      d.block = heap.offset(e.block);
      break;
    case alloc_event_kind::map:
      // A mapping has no offset in the heap: its length tells it.
      d.kind = decision_kind::map;
      d.block_size = e.block_size;
      break;
    case alloc_event_kind::stay:
      if (meta_mapped(e.block)) {
        d.kind = decision_kind::stay;
        d.block_size = e.block_size;
        break;
      }
      [[fallthrough]];
    case alloc_event_kind::reuse:
      // The block keeps the size it records.
      d.kind = e.kind == alloc_event_kind::reuse ? decision_kind::reuse : decision_kind::stay;
      d.block = heap.offset(e.block);
      d.block_size = heap.block(e.block).size;
      break;
    case alloc_event_kind::split:
      // The block now records the request; before, it also held the
      // remainder and the remainder's header.
      d.kind = decision_kind::split;
      d.block = heap.offset(e.block);
      d.block_size = e.size + H + heap.block(e.other).size;
      break;
    case alloc_event_kind::fail:
      d.kind = decision_kind::fail;
      break;
    default:
      return;
  }
  out_.write(&d, sizeof d);
}

bool find_first_difference(std::span<decision_source* const> runs, first_difference& found) {
  const std::size_t n = runs.size();
  std::vector<std::span<const decision>> available(n);
  for (;;) {
    std::size_t step = SIZE_MAX;
    for (std::size_t r = 0; r < n; ++r) {
      if (!runs[r]->fill(available[r])) return false;
      step = std::min(step, available[r].size());
    }
    // Whole stretches that all runs share are passed over with one memcmp.
    const auto agree = [&](std::size_t from, std::size_t count) {
      if (count == 0) return true;  // memcmp is not given a null pointer
      for (std::size_t r = 1; r < n; ++r) {
        if (std::memcmp(available[0].data() + from, available[r].data() + from,
                        count * sizeof(decision)) != 0) {
          return false;
        }
      }
      return true;
    };
    std::size_t same = 0;
    // If the whole stretch does not agree, a differing record lies below `step`, so the
    // record-by-record loop stops before any run's end. A run with nothing left makes `step` 0,
    // which leads on to the difference below.
    if (agree(0, step)) {
      same = step;
    } else {
      while (agree(same, 1)) ++same;
    }
    if (same == step && step > 0) {
      for (decision_source* run : runs) run->consume(step);
      continue;
    }
    // Records `same` differ, or a run's records end there.
    std::vector<const decision*> next(n, nullptr);
    const decision* earliest = nullptr;
    for (std::size_t r = 0; r < n; ++r) {
      if (same < available[r].size()) next[r] = &available[r][same];
      // With next commands 7 and 9, 7 is the earliest, and the second run counts as having decided
      // nothing there.
      if (next[r] != nullptr && (earliest == nullptr || next[r]->command < earliest->command)) {
        earliest = next[r];
      }
    }
    found.choices.assign(n, decision{});
    // Every run ended at the same record, so there is no difference to report.
    if (earliest == nullptr) {
      found.found = false;
      return true;
    }
    found.found = true;
    found.command = earliest->command;
    found.line = earliest->line;
    for (std::size_t r = 0; r < n; ++r) {
      if (next[r] != nullptr && next[r]->command == found.command) {
        found.choices[r] = *next[r];
      } else {
        found.choices[r].command = found.command;
        found.choices[r].line = found.line;
        // no_value keeps a run without a decision apart from one whose request was 0 bytes.
        found.choices[r].request = no_value;
      }
    }
    return true;
  }
}
