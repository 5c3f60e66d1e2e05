/*
 * Attaches one observer for each requested view to a single run of the script, then finishes the
 * views and writes their results. The explanation goes to the main output as the run proceeds; the
 * picture, report and metrics are written after it, from what the observers gathered and the heap
 * as the run left it. In JSON mode the pieces share one object, so the order of the calls is the
 * order of its keys.
 */
#include "cli/views_run.h"

#include <cstring>
#include <optional>
#include <string>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "report/report_writer.h"
#include "report/write_all.h"
#include "script/in_process_run.h"
#include "script/trace_reader.h"
#include "views/explain.h"
#include "views/heap_map.h"
#include "views/html_page.h"
#include "views/json_writer.h"
#include "views/metrics.h"
#include "views/svg_writer.h"
#include "views/timeline.h"

namespace {

// Flushes a file view; false, with the error said, when it could not be written.
bool finish_file(output_buffer& file, const std::string& path) {
  if (file.flush()) return true;
  const std::string message =
      "heapfit: " + path + ": write error: " + std::strerror(file.error()) + "\n";
  (void)write_all(2, message.data(), message.size());
  return false;
}

}  // namespace

int run_with_views(script_reader& in, output_buffer& out, diagnostics& diag,
                   const view_request& request) {
  // JSON output has a "stats" key even without --stats, so it needs the observer too; the
  // unchecked metrics-> calls further down rely on this.
  const bool want_metrics = request.stats || request.json;
  std::optional<metrics_observer> metrics;
  if (want_metrics) metrics.emplace();
  std::optional<explain_writer> explain;
  if (request.explain) {
    explain.emplace(out, explain_options{request.json, request.json ? 0 : request.picture_width,
                                         request.map && !request.json});
  }

  std::optional<output_buffer> page_file;
  std::optional<page_recorder> page;
  if (request.html_fd >= 0) {
    page_file.emplace(request.html_fd, std::size_t{4} << 20);
    write_page_head(*page_file, request.title);
    page.emplace(*page_file, &*page_file, 0, std::string(), request.html_steps);
  }
  std::optional<timeline_recorder> timeline;
  if (request.svg_fd >= 0) timeline.emplace();

  json_out j(out);
  if (request.json) {
    j.begin_object();
    // The steps go straight from the explanation into the open array.
    if (explain) j.key("steps").begin_array().next_line().raw();
  } else if (explain) {
    explain->start();
  }
  // A view that was not asked for is passed as a null pointer.
  int status = run_in_process(in, diag, request.settings,
                              {metrics ? &*metrics : nullptr, explain ? &*explain : nullptr,
                               page ? &*page : nullptr, timeline ? &*timeline : nullptr});
  if (page) {
    page->finish();
    write_page_tail(*page_file);
    // The size is looked at only after a successful flush, so a page that failed to write gets the
    // error and no size warning.
    if (finish_file(*page_file, request.html_path)) {
      warn_of_large_page(request.html_path, page_file->size(), request.html_warning_bytes);
    } else {
      // Replaces whatever status the run returned, but the picture and the report are still
      // written.
      status = exit_not_run;
    }
  }
  if (timeline) {
    timeline->finish();
    output_buffer svg_file(request.svg_fd);
    svg_options picture;
    picture.title = request.title;
    picture.policy = policy_name(placement_mode());
    write_svg(heap_view(), *timeline, picture, svg_file);
    if (!finish_file(svg_file, request.svg_path)) status = exit_not_run;
  }

  if (request.json) {
    // Closes the array opened before the run, under the same condition, so that the brackets
    // match.
    if (explain) j.next_line().end_array().next_line();
    j.key("report");
    write_json_report(heap_view(), j);
    write_json_mapped(j);
    j.next_line().key("stats");
    write_stats_json(metrics->finish(), j);
    j.end_object();
    out.put('\n');
    return status;
  }
  if (explain) out.write("\nreport:\n");
  write_report(out);
  if (request.map) write_heap_map(heap_view(), out);
  if (request.stats) write_stats_text(metrics->finish(), out);
  return status;
}

void warn_of_large_page(const std::string& path, std::uint64_t bytes, std::uint64_t threshold) {
  // A page of exactly the threshold is not warned of.
  if (bytes <= threshold) return;
  say_lines(2,
            "heapfit: warning: " + path + " is a page of " + std::to_string(bytes) +
                " bytes, more than " + std::to_string(threshold) +
                "; --html-steps=FIRST-LAST makes a smaller one that holds those steps in full\n");
}

std::string trace_as_script_message(const std::string& name) {
  return "heapfit: " + name + ": " + std::string(trace_hint) + "\n";
}
