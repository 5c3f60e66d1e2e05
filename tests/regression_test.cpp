// Every input the fuzzer once crashed on, and its seeds, still run cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/run_binary.h"
#include "support/script_check.h"

namespace {

namespace fs = std::filesystem;

// The inputs of a fuzz folder: its regular files, in name order. Hidden
// files are not inputs; a placeholder such as .gitkeep keeps an empty folder
// in the repository.
std::vector<fs::path> fuzz_inputs(const fs::path& dir) {
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

TEST(FuzzInputs, PlaceholdersHiddenFilesAndFoldersAreNotInputs) {
  const fs::path dir = temp_dir("fuzz-inputs");
  for (const char* name : {".gitkeep", ".hidden.hf", "b.hf", "a"}) {
    std::ofstream(dir / name) << "1 F\ns x\n";
  }
  fs::create_directory(dir / "folder.hf");
  EXPECT_EQ(fuzz_inputs(dir), (std::vector<fs::path>{dir / "a", dir / "b.hf"}));
}

TEST(FuzzInputs, RunCleanly) {
  const std::vector<fs::path> seeds = fuzz_inputs(HEAPFIT_FUZZ_DIR "/seeds");
  EXPECT_FALSE(seeds.empty()) << "no seed in " HEAPFIT_FUZZ_DIR "/seeds";
  std::vector<fs::path> inputs = fuzz_inputs(HEAPFIT_FUZZ_DIR "/regressions");
  inputs.insert(inputs.end(), seeds.begin(), seeds.end());
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(run_script_checked(bytes.str()), "") << path;
  }
}

}  // namespace
