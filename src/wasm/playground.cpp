// The playground's entry points: heapfit's run, as the command line makes
// it, called from JavaScript in the browser (or Node.js) on a script or
// trace held in memory.
//
// The page writes the input, the name its diagnostics give it and the
// settings (the command line's options, one to a line) into buffers this
// module hands out, calls playground_run with the outputs it wants, then
// reads each output back: what heapfit prints with --stats, the report
// alone, --json (with --explain), the diagnostics, the page --html writes,
// and the command line's refusals. The options are read by the program's
// own parse_options, so a setting the program refuses is refused here in
// its words, and a page it would refuse is not made. A single run is
// run_with_views, as heapfit runs it; a comparison (of the three policies
// or of the configurations of --compare=CONFIG,...) runs its runs one
// after another in this process, each through run_for_comparison on files
// of the module's in-memory file system, and writes what --compare writes
// from them.
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/compare_diagnostics.h"
#include "cli/compare_io.h"
#include "cli/compare_output.h"
#include "cli/compare_run.h"
#include "cli/options.h"
#include "cli/views_run.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "report/report_writer.h"
#include "report/write_all.h"
#include "script/trace_reader.h"
#include "views/html_page.h"
#include "views/json_writer.h"

namespace {

// The heap every run reserves: address space the browser backs only as the
// break touches it.
constexpr std::size_t playground_heap_limit = std::size_t{512} << 20;

// The outputs a run makes; what it runs, the options say.
enum run_flag : unsigned {
  flag_text = 4,   // the report and the --stats output
  flag_json = 8,   // --json --explain (--json for a comparison)
  flag_page = 16,  // the page of --html
};

enum output_slot : unsigned {
  out_stats,
  out_report,
  out_json,
  out_diagnostics,
  out_page,
  out_refused,       // the usage error of the options, when they were refused: nothing ran
  out_page_refused,  // why --html would be refused with them: the run has no page
  out_count
};

enum input_slot : unsigned { in_input, in_name, in_options };

std::string input;
std::string name = "script";
// The options, one to a line, as the command line would give them.
std::string option_lines;
std::array<std::string, out_count> outputs;

bool reserve_heap() { return break_reserve(playground_heap_limit); }

const char out_of_memory[] =
    "heapfit: out of memory for the program's own tables (entries, views and buffers); the "
    "report shows the heap as far as the run got\n";

// A file of the in-memory file system, removed with this object. It keeps
// its name while open: Emscripten's dup2 opens a descriptor's file again by
// name. One holding `contents` is open for reading them from the start.
class scratch_file {
 public:
  explicit scratch_file(const std::string* contents = nullptr) {
    static unsigned serial = 0;
    path_ = "/heapfit-scratch-" + std::to_string(++serial);
    fd_ = unique_fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd_.get() >= 0 && contents != nullptr) {
      (void)write_all(fd_.get(), contents->data(), contents->size());
      fd_ = unique_fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  ~scratch_file() {
    fd_.reset();
    ::unlink(path_.c_str());
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  int get() const { return fd_.get(); }

 private:
  std::string path_;
  unique_fd fd_;
};

std::string file_contents(int fd) {
  std::string text;
  output_buffer out(&text);
  file_reader reader(fd, std::size_t{1} << 20);
  (void)reader.copy_to(out);
  out.flush();
  return text;
}

int run_single(const run_settings& settings, unsigned flags) {
  int status = exit_ok;
  if ((flags & (flag_text | flag_page)) != 0) {
    view_request request;
    request.stats = true;
    request.settings = settings;
    request.title = name;
    std::optional<scratch_file> page;
    if ((flags & flag_page) != 0) {
      page.emplace();
      request.html_fd = page->get();
      request.html_path = name + ".html";
    }
    output_buffer out(&outputs[out_stats]);
    output_buffer errors(&outputs[out_diagnostics]);
    diagnostics diag(name, errors);
    script_reader in{std::string_view(input)};
    status = run_with_views(in, out, diag, request);
    out.flush();
    errors.flush();
    // The heap stands as the run left it: its report alone.
    output_buffer report(&outputs[out_report]);
    write_report(report);
    report.flush();
    if (page && page->get() >= 0) outputs[out_page] = file_contents(page->get());
  }
  if ((flags & flag_json) != 0) {
    view_request request;
    request.json = true;
    request.explain = true;
    request.settings = settings;
    output_buffer out(&outputs[out_json]);
    std::string ignored;  // said by the text run already, or to be said by the next
    output_buffer errors((flags & flag_text) != 0 ? &ignored : &outputs[out_diagnostics]);
    diagnostics diag(name, errors);
    script_reader in{std::string_view(input)};
    const int json_status = run_with_views(in, out, diag, request);
    out.flush();
    errors.flush();
    if ((flags & flag_text) == 0) status = json_status;
  }
  return status;
}

struct compared_run {
  explicit compared_run(const std::string& script) : input(&script) {}
  scratch_file input;
  scratch_file diagnostics;
  scratch_file decisions;
  scratch_file result;
  std::optional<scratch_file> page;
};

// The comparison of the command line's --compare, its runs one after
// another; the outputs as that writes them (run_compare, src/cli/compare.cpp).
int run_comparison(const comparison& compared, const run_settings& settings, unsigned flags,
                   bool json) {
  std::vector<std::unique_ptr<compared_run>> runs;
  int status = exit_ok;
  // Each run sends its diagnostics to its file through standard error.
  const int console = ::dup(2);
  for (std::size_t r = 0; r < compared.size(); ++r) {
    compared_run& run = *runs.emplace_back(std::make_unique<compared_run>(input));
    if ((flags & flag_page) != 0 && !json) run.page.emplace();
    const run_files files{run.diagnostics.get(),
                          run.decisions.get(),
                          run.result.get(),
                          run.page ? run.page->get() : -1,
                          static_cast<int>(r),
                          compared.config(r).label,
                          {}};
    run_settings one = settings;
    one.policy = compared.config(r).policy;
    one.model = compared.config(r).model;
    status =
        std::max(status, run_for_comparison(run.input.get(), name, one, json, files, reserve_heap));
  }
  if (console >= 0) {
    ::dup2(console, 2);
    ::close(console);
  }
  std::vector<int> diagnostics_files;
  std::vector<int> decision_files;
  for (const auto& run : runs) {
    diagnostics_files.push_back(run->diagnostics.get());
    decision_files.push_back(run->decisions.get());
  }
  std::string diagnostics_text;
  output_buffer errors(&diagnostics_text);
  (void)merge_diagnostics(diagnostics_files, compared, name, errors);
  errors.flush();
  if (!json) outputs[out_diagnostics] = diagnostics_text;
  if (status == exit_not_run) return status;

  first_difference diff;
  (void)find_first_difference(decision_files, diff);
  if (json) {
    output_buffer out(&outputs[out_json]);
    json_out j(out);
    j.begin_object();
    j.key("runs").begin_array();
    for (const auto& run : runs) {
      file_reader result(run->result.get(), std::size_t{1} << 20);
      j.next_line();
      (void)result.copy_to(j.raw());
    }
    j.end_array();
    j.next_line().key("first_difference");
    write_first_difference_json(diff, compared, j);
    j.end_object();
    out.put('\n');
    out.flush();
    return status;
  }
  std::vector<run_summary> summaries(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r)
    (void)read_run_summary(runs[r]->result.get(), summaries[r]);
  output_buffer out(&outputs[out_stats]);
  write_metrics_table(summaries, compared, out);
  out.put('\n');
  write_reports_side_by_side(summaries, compared, out);
  out.put('\n');
  write_first_difference_text(diff, compared, out);
  out.flush();
  outputs[out_report] = outputs[out_stats];
  if ((flags & flag_page) != 0) {
    output_buffer page(&outputs[out_page]);
    write_page_head(page, name + " (" + compared.list(compared.every_run()) + ")");
    for (const auto& run : runs) {
      file_reader data(run->page->get(), std::size_t{4} << 20);
      (void)data.copy_to(page);
    }
    write_page_tail(page);
    page.flush();
  }
  return status;
}

// Reads the options as heapfit's command line does: the usage error, or
// "" with `opts` set.
std::string read_options(const std::vector<std::string>& given, options& opts) {
  std::vector<std::string> args{"heapfit"};
  args.insert(args.end(), given.begin(), given.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const parsed_options parsed = parse_options(static_cast<int>(args.size()), argv.data());
  if (parsed.action == option_action::usage_error) return parsed.error;
  if (parsed.action != option_action::run) {
    return "the playground runs the input; it takes no --help or --version";
  }
  opts = parsed.opts;
  return {};
}

}  // namespace

extern "C" {

// A buffer of n bytes for the input (0), its name (1) or the options (2),
// to be filled before the run.
EMSCRIPTEN_KEEPALIVE char* playground_buffer(unsigned which, unsigned n) {
  try {
    std::string& target = which == in_input ? input : which == in_name ? name : option_lines;
    target.assign(n, '\0');
    return target.data();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Whether the input starts as an allocation trace does.
EMSCRIPTEN_KEEPALIVE int playground_looks_like_trace() {
  return looks_like_trace(std::string_view(input).substr(0, std::size_t{1} << 16)) ? 1 : 0;
}

// Runs the input under the options of buffer 2 (one to a line: the
// settings, --policy, --replay, --compare or --compare=CONFIG,...), making
// the outputs `flags` asks for. Options heapfit would refuse run nothing:
// their usage error is output 5 and the diagnostics, and the status 2. A
// page heapfit --html would refuse with them is not made: output 6 says
// why. Returns heapfit's exit status.
EMSCRIPTEN_KEEPALIVE int playground_run(unsigned flags) {
  for (std::string& out : outputs) std::string().swap(out);
  try {
    std::vector<std::string> given;
    for (std::size_t at = 0; at < option_lines.size();) {
      const std::size_t end = std::min(option_lines.find('\n', at), option_lines.size());
      if (end > at) given.push_back(option_lines.substr(at, end - at));
      at = end + 1;
    }
    options opts;
    if (std::string e = read_options(given, opts); !e.empty()) {
      outputs[out_diagnostics] = "heapfit: " + e + "\n";
      outputs[out_refused] = std::move(e);
      return exit_not_run;
    }
    if ((flags & flag_page) != 0) {
      options with_page;
      given.push_back("--html=" + name + ".html");
      if (std::string e = read_options(given, with_page); !e.empty()) {
        outputs[out_page_refused] = std::move(e);
        flags &= ~unsigned{flag_page};
      }
    }
    run_settings settings;
    settings.policy = opts.policy;
    settings.replay = opts.replay;
    settings.model = opts.model;
    if (!opts.compare) {
      if (!reserve_heap()) return exit_not_run;
      return run_single(settings, flags);
    }
    const comparison compared =
        opts.configs.empty() ? comparison(opts.model) : comparison(opts.configs);
    int status = exit_ok;
    if ((flags & (flag_text | flag_page)) != 0)
      status = run_comparison(compared, settings, flags, false);
    if ((flags & flag_json) != 0) {
      const int json_status = run_comparison(compared, settings, flags, true);
      if ((flags & (flag_text | flag_page)) == 0) status = json_status;
    }
    return status;
  } catch (const std::bad_alloc&) {
    for (std::string& out : outputs) std::string().swap(out);
    outputs[out_diagnostics] = out_of_memory;
    return exit_not_run;
  }
}

EMSCRIPTEN_KEEPALIVE const char* playground_output(unsigned which) {
  return which < out_count ? outputs[which].data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE unsigned playground_output_size(unsigned which) {
  return which < out_count
             ? static_cast<unsigned>(std::min<std::size_t>(outputs[which].size(), UINT32_MAX))
             : 0;
}
EMSCRIPTEN_KEEPALIVE unsigned playground_heap_limit_bytes() {
  return static_cast<unsigned>(playground_heap_limit);
}

}  // extern "C"
