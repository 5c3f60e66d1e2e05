// libFuzzer target: arbitrary bytes as a script through the whole driver.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/script_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      run_script_checked(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "heap check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
