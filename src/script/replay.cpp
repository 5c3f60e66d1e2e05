/*
 * Drives one trace from a freshly reset executor to the end of its input. The header is read and
 * checked first; then each operation goes to the executor in trace order. An operation that cannot
 * be read is reported and skipped, and the run goes on. At the end the header's counts are
 * compared with what was seen, and a mismatch only warns.
 */
#include "script/replay.h"

#include <cstdint>
#include <string>

#include "heap/alloc.h"
#include "script/executor.h"
#include "script/lookahead.h"
#include "script/trace_reader.h"

namespace {

std::string counted(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void replay_trace(script_reader& in, diagnostics& diag, const run_settings& settings) {
  executor run(diag);
  run.reset();
  set_heap_model(settings.model);
  // Named by every view even when the header cannot be read.
  if (settings.policy != 0) select_mode(settings.policy);
  trace_reader reader(in);
  const trace_header header = reader.read_header();
  if (!header.ok) {
    // A failed read also leaves the header incomplete, so the trace is not blamed for it; the
    // reader keeps the error number.
    if (in.read_error() == 0) diag.error(header.line, header.problem);
    return;
  }
  if (settings.policy == 0) {
    diag.error(header.line, "a trace names no placement policy; no operation is run");
    return;
  }
  select_mode(settings.policy);
  run.start_trace(static_cast<std::uint64_t>(header.ids));
  std::int64_t operations = 0;
  std::int64_t highest_id = -1;
  entry_prefetcher prefetcher;
  for (;;) {
    prefetcher.ahead(reader);
    const trace_op& op = reader.next();
    switch (op.kind) {
      case trace_op_kind::end:
        break;
      case trace_op_kind::allocate:
        run.allocate(op.line, op.id, op.size);
        break;
      case trace_op_kind::resize:
        run.resize_id(op.line, op.id, op.size);
        break;
      case trace_op_kind::release:
        run.release_id(op.line, op.id);
        break;
      case trace_op_kind::bad:
        diag.error(op.line, op.problem);
        // Counted, because the header's number covers operations as written; the id is not, as it
        // may be unread or out of range.
        ++operations;
        continue;
    }
    if (op.kind == trace_op_kind::end) break;
    ++operations;
    if (op.id > highest_id) highest_id = op.id;
  }
  // After a failed read the totals cover only part of the trace, so comparing them would mislead.
  if (in.read_error() != 0) return;
  if (operations != header.operations) {
    diag.warning(header.line, "the header says " +
                                  counted(header.operations, "operation", "operations") +
                                  "; the trace has " + std::to_string(operations));
  }
  // With 5 ids and a highest of 2, 3 < 5 warns. Frees of -1 alone leave highest_id at -1.
  if (highest_id + 1 < header.ids) {
    diag.warning(header.line, "the header says " + counted(header.ids, "id", "ids") +
                                  (highest_id < 0 ? std::string("; the operations use none")
                                                  : "; the operations use ids up to " +
                                                        std::to_string(highest_id)));
  }
}
