// libFuzzer target: arbitrary bytes as a script through the whole driver,
// then again with every view of a single run listening.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/views_run.h"
#include "heap/heap_check.h"
#include "support/script_check.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n", what, problem.c_str());
  std::abort();
}

// The views never change a placement: the report that follows them is the
// plain run's, byte for byte.
void run_with_every_view(std::string_view script, const std::string& plain_report) {
  for (const bool json : {false, true}) {
    std::string out;
    std::string errors;
    {
      output_buffer out_buffer(&out);
      output_buffer errors_out(&errors);
      diagnostics diag("-", errors_out);
      script_reader in(script);
      view_request request;
      request.explain = true;
      request.stats = true;
      request.json = json;
      // The page and the picture are written too, to nowhere.
      static const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      request.html_fd = nowhere;
      request.svg_fd = nowhere;
      request.map = !json;
      (void)run_with_views(in, out_buffer, diag, request);
    }
    const std::string problem = check_heap();
    if (!problem.empty()) fail("heap check failed after the views", problem);
    if (!json) {
      // With the map, each step draws one, and so does the end.
      const std::string marker = "\nreport:\n" + plain_report + "\nmap: ";
      if (out.find(marker) == std::string::npos) fail("the explained run", "changed the report");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  std::string report;
  const std::string problem = run_script_checked(script, &report);
  if (!problem.empty()) fail("heap check failed", problem);
  run_with_every_view(script, report);
  return 0;
}
