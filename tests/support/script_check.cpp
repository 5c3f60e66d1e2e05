/*
 * Plays a script in process on a 16 MiB heap, writes the report from what the run left, then
 * judges exit status and heap.
 */
#include "support/script_check.h"

#include "heap/heap_check.h"
#include "heap/program_break.h"
#include "report/report_writer.h"
#include "script/in_process_run.h"

std::string run_script_checked(std::string_view script, std::string* report_copy) {
  // A small heap keeps huge reserves cheap; each run starts from an empty one.
  constexpr std::size_t heap_limit = std::size_t{16} << 20;
  // Skipped when an earlier call already set this limit.
  if (break_limit() != heap_limit && !break_reserve(heap_limit)) return "cannot reserve the heap";
  std::string errors;
  const int status = run_in_process(script, errors, run_settings{}, {});
  std::string report;
  {
    // The buffer is destroyed before `report` is copied.
    output_buffer report_out(&report);
    write_report(report_out);
  }
  if (report_copy != nullptr) *report_copy = report;
  // Script errors yielding 1 or 2 still reach the heap check.
  if (status < 0 || status > 2) return "exit status " + std::to_string(status);
  return check_heap();
}
