/*
 * Runs a script or trace under a list of allocation observers, reading from a given reader or from
 * text in memory.
 */
#include "script/in_process_run.h"

#include "report/output_buffer.h"

namespace {

// One guard per observer, each attached in the order given.
int run_observed(script_reader& in, diagnostics& diag, const run_settings& settings,
                 alloc_observer* const* next, alloc_observer* const* end) {
  if (next == end) return run_commands(in, diag, settings);
  // The guard lives in this call's frame until the run returns; with two observers, the second
  // guard is destroyed first.
  const observing guard(*next);
  return run_observed(in, diag, settings, next + 1, end);
}

}  // namespace

int run_in_process(script_reader& in, diagnostics& diag, const run_settings& settings,
                   std::initializer_list<alloc_observer*> observers) {
  return run_observed(in, diag, settings, observers.begin(), observers.end());
}

int run_in_process(std::string_view input, std::string& errors, const run_settings& settings,
                   std::initializer_list<alloc_observer*> observers, const std::string& name) {
  // Declared before diag, which holds a reference to it and so must be destroyed first.
  output_buffer errors_out(&errors);
  diagnostics diag(name, errors_out);
  script_reader in(input);
  return run_in_process(in, diag, settings, observers);
}
