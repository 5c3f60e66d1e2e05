// The system run of --compare --system: the trace replayed through the C
// library's malloc, realloc and free (or whatever allocator LD_PRELOAD puts
// in their place) by heapfit-system-replay, a dynamically linked program that
// heapfit finds in its own directory, in a process of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "cli/compare_io.h"
#include "cli/compare_run.h"
#include "report/output_buffer.h"
#include "views/json_writer.h"

inline constexpr const char* system_replay_program = "heapfit-system-replay";

class system_run {
 public:
  system_run() = default;
  system_run(const system_run&) = delete;
  system_run& operator=(const system_run&) = delete;
  ~system_run();  // a run still going is ended: nothing will read it

  // Starts the replay of the trace `input` reads, from its offset, the
  // allocator bounded by `heap_limit` (none: the helper's default). A run
  // that cannot be started keeps why, and finish reports it.
  void start(unique_fd input, const std::optional<std::size_t>& heap_limit);

  struct outcome {
    bool ok = false;      // the run was carried out and its results read
    int status = 0;       // the run's exit status as the comparison counts it
    run_summary summary;  // its metrics, when ok
  };
  // Waits for the run and reads its results. What the run said, and why it
  // failed when it did, go to `errors`.
  outcome finish(output_buffer& errors);

 private:
  pid_t pid_ = -1;
  unique_fd result_;
  unique_fd diagnostics_;
  std::string failure_;  // why it could not be started
};

// The system run's entry of the comparison's runs:
// {"policy":"system","model":null,"report":null,"stats":{...}}, with every
// key of the policies' stats, null where the system run has no figure, then
// its own; stats null when it failed.
void write_system_json(const system_run::outcome& run, json_out& j);
