// Every input the fuzzer once crashed on, and its seeds, still run cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "script_check.h"

namespace {

TEST(FuzzInputs, RunCleanly) {
  int seen = 0;
  for (const char* dir : {HEAPFIT_FUZZ_DIR "/regressions", HEAPFIT_FUZZ_DIR "/seeds"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(run_script_checked(bytes.str()), "") << entry.path();
      ++seen;
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
