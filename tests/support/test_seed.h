// Seeds for randomised tests: HEAPFIT_SEED=N replays a run, otherwise each run
// draws a new seed. The seed is printed before anything can fail.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>

inline std::uint64_t test_seed() {
  std::uint64_t seed = 0;
  if (const char* s = std::getenv("HEAPFIT_SEED")) {
    seed = std::strtoull(s, nullptr, 10);
  } else {
    seed = std::random_device{}();
  }
  std::cout << "HEAPFIT_SEED=" << seed << std::endl;
  return seed;
}

// Names the seed in every failure of the enclosing scope.
#define HEAPFIT_SEEDED_SCOPE(seed) SCOPED_TRACE("HEAPFIT_SEED=" + std::to_string(seed))
