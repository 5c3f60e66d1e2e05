// Runs the real heapfit binary (or another of the project's programs) with a
// script on standard input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct run_result {
  std::string out;
  std::string err;
  int status = -1;         // exit status, or 128 + signal number
  bool timed_out = false;  // killed at the time limit (status 128 + SIGKILL, a note in err)
  std::size_t peak_resident_kib = 0;  // the child's peak resident memory, as wait4 tells it
};

struct run_options {
  std::vector<std::string> args;
  // Standard output goes here when given (it is then not read).
  std::string stdout_path;
  // Standard input is this path, opened read-only, instead of the input text.
  std::string stdin_path;
  // The child's address-space limit (RLIMIT_AS) in bytes; 0 leaves it as it is.
  std::size_t address_space_limit = 0;
  // NAME=VALUE entries added to the child's environment, or put in place of
  // the entries of the same name.
  std::vector<std::string> environment;
  // The child is killed when it runs longer than this.
  int time_limit_seconds = 60;
};

// Runs `binary` with options.args, `input` on standard input.
run_result run_program(const std::string& binary, const std::string& input,
                       const run_options& options);
run_result run_heapfit(const std::string& input, const run_options& options);
run_result run_heapfit(const std::string& input, const std::vector<std::string>& args = {},
                       const std::string& stdout_path = "");

// A file in a fresh temporary directory, removed with it at exit.
std::string temp_file(const std::string& name, const std::string& content);
// An empty directory in the same place.
std::string temp_dir(const std::string& name);
