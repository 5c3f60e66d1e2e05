#include "cli/views_run.h"

#include <optional>

#include "heap/heap_view.h"
#include "report/report_writer.h"
#include "views/explain.h"
#include "views/heap_map.h"
#include "views/json_writer.h"
#include "views/metrics.h"

namespace {

// Listens for the length of a run, and never longer.
class listening {
 public:
  explicit listening(alloc_observer* o) : o_(o) {
    if (o_ != nullptr) add_alloc_observer(o_);
  }
  ~listening() {
    if (o_ != nullptr) remove_alloc_observer(o_);
  }
  listening(const listening&) = delete;
  listening& operator=(const listening&) = delete;

 private:
  alloc_observer* o_;
};

}  // namespace

int run_with_views(script_reader& in, output_buffer& out, diagnostics& diag,
                   const view_request& request) {
  const bool want_metrics = request.stats || request.json;
  std::optional<metrics_observer> metrics;
  if (want_metrics) metrics.emplace();
  std::optional<explain_writer> explain;
  if (request.explain) {
    explain.emplace(out, explain_options{request.json, request.json ? 0 : request.picture_width});
  }

  if (request.json) {
    out.put('{');
    if (explain) out.write("\"steps\":[\n");
  } else if (explain) {
    explain->start();
  }
  int status;
  {
    const listening to_metrics(metrics ? &*metrics : nullptr);
    const listening to_explain(explain ? &*explain : nullptr);
    status = run_commands(in, diag, request.settings);
  }

  if (request.json) {
    if (explain) out.write("\n],\n");
    out.write("\"report\":");
    write_json_report(heap_view(), out);
    out.write(",\n\"stats\":");
    write_stats_json(metrics->finish(), out);
    out.write("}\n");
    return status;
  }
  if (explain) out.write("\nreport:\n");
  write_report(out);
  if (request.map) write_heap_map(heap_view(), out);
  if (request.stats) write_stats_text(metrics->finish(), out);
  return status;
}
