// Runs arbitrary bytes as a script through the whole driver, in process, and
// checks the heap afterwards. Shared by the fuzzer and the regression tests.
#pragma once

#include <string>
#include <string_view>

// An empty string when the run ended with a sound heap and an exit status of
// 0, 1 or 2; otherwise what went wrong.
// The report goes to `report` when one is given.
std::string run_script_checked(std::string_view script, std::string* report = nullptr);
