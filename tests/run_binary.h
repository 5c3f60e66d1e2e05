// Runs the real heapfit binary with a script on standard input.
#pragma once

#include <string>
#include <vector>

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Standard output goes to `stdout_path` when one is given (it is then not read).
run_result run_heapfit(const std::string& input, const std::vector<std::string>& args = {},
                       const std::string& stdout_path = "");

// A file in a fresh temporary directory, removed with it at exit.
std::string temp_file(const std::string& name, const std::string& content);
