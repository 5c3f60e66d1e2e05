// Generated command scripts for replaying large workloads, deterministic from
// a seed: the same arguments give the same script on every machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class workload_kind {
  growth,  // reserves and texts only: the heap only grows
  churn,   // many resizes that move blocks, leaving holes to be reused
  text,    // mostly stored lines of text, with some resizes
  trace,   // an allocation trace for --replay: allocations, resizes and frees
};

bool parse_workload_kind(std::string_view name, workload_kind& kind);

// A whole script of `commands` commands under placement letter `policy`, with
// a header count that makes the command loop read every command. A trace
// has `commands` operations, a header that agrees with them, and no letter.
std::string generate_workload(workload_kind kind, char policy, std::uint64_t commands,
                              std::uint64_t seed);
