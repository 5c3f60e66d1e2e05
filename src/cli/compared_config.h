// One run of a comparison: a policy under model settings.
#pragma once

#include <cstddef>
#include <string>

#include "heap/alloc.h"

struct compared_config {
  char policy = 'F';  // 'F', 'B', 'W' or 'N'
  heap_model model;
  // How the run is headed, its configuration as the command line gave it;
  // empty for a run of the three policies of plain --compare.
  std::string label;
};

// The fewest and most configurations a comparison runs.
inline constexpr std::size_t fewest_compared = 2;
inline constexpr std::size_t most_compared = 6;
