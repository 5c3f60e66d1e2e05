// heapfit: runs a command script against its own heap allocator and prints
// the heap report.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cli/compare.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "cli/size_option.h"
#include "cli/views_run.h"
#include "heap/program_break.h"
#include "report/report_writer.h"
#include "report/write_all.h"
#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/trace_reader.h"

#ifndef HEAPFIT_VERSION
#define HEAPFIT_VERSION "unknown"
#endif

namespace {

int usage_error(const std::string& message) {
  say_lines(2, "heapfit: " + message + "\nTry 'heapfit --help' for more information.\n");
  return exit_not_run;
}

int trace_given_as_script(const std::string& name) {
  say_lines(2, trace_as_script_message(name));
  return exit_not_run;
}

// Flushes standard output; a failed write makes the run fail whatever it did.
int flush_output(output_buffer& out, int status) {
  if (out.flush()) return status;
  say_lines(2, std::string("heapfit: write error: ") + std::strerror(out.error()) + "\n");
  return exit_not_run;
}

int run_recount(int fd, const std::string& name) {
  std::string script;
  script_reader in(fd);
  while (in.read_line(script)) script.push_back('\n');
  if (in.read_error() != 0) {
    say_lines(2, "heapfit: " + name + ": read error: " + std::strerror(in.read_error()) + "\n");
    return exit_not_run;
  }
  output_buffer errors(2, 1 << 16);
  output_buffer out(1);
  diagnostics diag(name, errors);
  const int status = recount_script(script, out, diag);
  errors.flush();
  return flush_output(out, status);
}

// Opens the script to read, standard input for none or "-"; -1 (with the
// error said) when it cannot be read.
int open_script(const std::optional<std::string>& script, std::string& name) {
  name = "-";
  if (!script || *script == "-") return 0;
  name = *script;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) say_lines(2, "heapfit: " + name + ": " + std::strerror(errno) + "\n");
  return fd;
}

// Where a path that does not exist yet would be created: its directory
// with links resolved, and its name; the path itself when the directory
// cannot be resolved.
std::string new_file_identity(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string identity =
      std::string(resolved) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
  std::free(resolved);
  return identity;
}

// Whether the page and the picture would write one file, however its paths
// were spelt (a device such as /dev/null may well take both views).
bool same_view_file(const std::string& a, const std::string& b) {
  struct stat x {};
  struct stat y {};
  const bool a_exists = stat_path(a, x);
  const bool b_exists = stat_path(b, y);
  if (a_exists && b_exists) return S_ISREG(x.st_mode) && same_file(x, y);
  return !a_exists && !b_exists && new_file_identity(a) == new_file_identity(b);
}

// A usage error when a view would write the script it reads, of whatever
// kind: a file, or the pipe or FIFO it comes from (writing one would wait
// for ever on the run's own reading); or the regular file that standard
// output or standard error writes to, which the view, put in place when the
// run ends, would replace with all that was written there. A device such as
// /dev/null, a terminal or a pipe takes a view beside them as it is.
std::string view_file_problem(const options& opts, int script_fd) {
  struct stat script {};
  const bool script_known = fstat(script_fd, &script) == 0;
  struct stat standard[2]{};
  const bool standard_known[2] = {fstat(1, &standard[0]) == 0, fstat(2, &standard[1]) == 0};
  for (const auto& [path, option] :
       {std::pair{&opts.html, "--html"}, std::pair{&opts.svg, "--svg"}}) {
    struct stat view {};
    if (!*path || !stat_path(**path, view)) continue;
    if (script_known && same_file(view, script)) {
      return std::string(option) + " cannot write the script it reads";
    }
    for (const int k : {0, 1}) {
      if (standard_known[k] && S_ISREG(view.st_mode) && same_file(view, standard[k])) {
        return std::string(option) + " cannot write the file standard " +
               (k == 0 ? "output" : "error") + " writes to";
      }
    }
  }
  if (opts.html && opts.svg && same_view_file(*opts.html, *opts.svg)) {
    return "--html and --svg cannot write the same file";
  }
  return {};
}

// Opens a view's file; false, with the error said, when it cannot be.
bool open_view_file(output_file& file, const std::string& path) {
  std::string error;
  if (file.open(path, error)) return true;
  say_lines(2, "heapfit: " + error + "\n");
  return false;
}

// Puts a view's file in place once the run has gone well, or leaves what
// stood there before. Returns the status the run ends with.
int finish_view_file(output_file& file, int status) {
  if (status == exit_not_run) {
    file.discard();
    return status;
  }
  std::string error;
  if (file.commit(error)) return status;
  say_lines(2, "heapfit: " + error + "\n");
  return exit_not_run;
}

// What the program says when it could not get memory for its own tables.
// Written with no allocation of its own, as there is no memory to spare.
void say_out_of_memory() {
  static constexpr char message[] =
      "heapfit: out of memory for the program's own tables (entries, views and buffers); the "
      "report shows the heap as far as the run got\n";
  (void)write_all(2, message, sizeof message - 1);
}

// The default heap: the machine's physical memory, but under a limit on the
// address space (ulimit -v) at most half of what is left of it, so that the
// program's own tables (entries, metrics, pages) have room beside the heap.
std::size_t default_heap_size() {
  std::size_t size = break_default_limit();
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size;
  std::size_t used = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(statm, "%lu", &pages) == 1)
      used = pages * static_cast<std::size_t>(getpagesize());
    std::fclose(statm);
  }
  const auto cap = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t left = cap > used ? cap - used : 0;
  return std::min(size, left / 2);
}

// Reserves the heap's address space: the limit asked for, or without one the
// default, halved until the system grants it (a smaller heap beats none where
// address space is limited, as under ulimit -v).
bool reserve_heap(const std::optional<std::size_t>& limit) {
  std::size_t size = limit ? *limit : default_heap_size();
  bool reserved = break_reserve(size);
  while (!reserved && !limit && size > (std::size_t{1} << 24)) {
    size /= 2;
    reserved = break_reserve(size);
  }
  if (!reserved) {
    say_lines(2, "heapfit: cannot reserve " + std::to_string(size) +
                     " bytes of address space for the heap; try a smaller --heap-limit\n");
  }
  return reserved;
}

// What the views of a run are asked for, from the options.
view_request request_of(const options& opts, const std::string& name) {
  view_request request;
  request.explain = opts.explain;
  request.stats = opts.stats;
  request.json = opts.json;
  request.picture_width = opts.picture ? 64 : 0;
  request.map = opts.map;
  request.settings.policy = opts.policy;
  request.settings.replay = opts.replay;
  request.settings.model = opts.model;
  request.system = opts.system;
  request.heap_limit = opts.heap_limit;
  request.script_forced = opts.script_forced;
  if (opts.html_steps) request.html_steps = {opts.html_steps->first, opts.html_steps->second};
  // A testing aid: a lower threshold for the large page's warning, so that
  // a small page crosses it.
  if (const char* given = std::getenv("HEAPFIT_PAGE_WARNING_BYTES")) {
    if (const auto bytes = parse_size(given)) request.html_warning_bytes = *bytes;
  }
  request.title = name == "-" ? "standard input" : name;
  return request;
}

// The page and the picture a run writes, opened once every check has
// passed, and put in place when it ends.
struct view_files {
  output_file html;
  output_file svg;
  // A view file that cannot be opened is an error, but the run and its
  // standard output still go ahead.
  bool failed = false;

  void open(const options& opts, view_request& request) {
    if (opts.html) {
      request.html_path = *opts.html;
      if (open_view_file(html, *opts.html)) request.html_fd = html.fd();
      failed |= request.html_fd < 0;
    }
    if (opts.svg) {
      request.svg_path = *opts.svg;
      if (open_view_file(svg, *opts.svg)) request.svg_fd = svg.fd();
      failed |= request.svg_fd < 0;
    }
  }
  int finish(int status) {
    status = finish_view_file(html, status);
    status = finish_view_file(svg, status);
    return failed ? exit_not_run : status;
  }
};

// One run with its views. When the run's own tables cannot grow, what it did
// so far is still the heap, and the report of it needs no memory beyond the
// output buffer.
int run_one(script_reader& in, const std::string& name, const view_request& request,
            view_files& files) {
  std::optional<output_buffer> out;
  try {
    output_buffer errors(2, 1 << 16);
    out.emplace(1);
    diagnostics diag(name, errors);
    const int status = run_with_views(in, *out, diag, request);
    errors.flush();
    return files.finish(flush_output(*out, status));
  } catch (const std::bad_alloc&) {
    say_out_of_memory();
    if (out && !request.json) {
      try {
        write_report(*out);
        (void)out->flush();
      } catch (const std::bad_alloc&) {
      }
    }
    files.html.discard();
    files.svg.discard();
    return exit_not_run;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const parsed_options parsed = parse_options(argc, argv);
  switch (parsed.action) {
    case option_action::help:
      return print_and_exit("heapfit", usage_text());
    case option_action::version:
      return print_and_exit("heapfit", "heapfit " HEAPFIT_VERSION "\n");
    case option_action::usage_error:
      return usage_error(parsed.error);
    case option_action::run:
      break;
  }
  const options& opts = parsed.opts;

  std::string name;
  const int fd = open_script(opts.script, name);
  if (fd < 0) return exit_not_run;
  if (opts.recount) return run_recount(fd, name);
  view_request request = request_of(opts, name);

  // Every check, and the heap's reservation, before any view file is opened.
  if (const std::string problem = view_file_problem(opts, fd); !problem.empty()) {
    return usage_error(problem);
  }
  std::optional<script_reader> in;
  if (!opts.compare) {
    in.emplace(fd);
    if (!opts.replay && !opts.script_forced && in->peek() != script_reader::end_of_input &&
        looks_like_trace({reinterpret_cast<const char*>(in->buffered_begin()),
                          static_cast<std::size_t>(in->buffered_end() - in->buffered_begin())})) {
      return trace_given_as_script(name);
    }
  }
  // The comparison reserves in each run; reserving here first finds a limit
  // the system refuses before anything is written.
  if (!reserve_heap(opts.heap_limit)) return exit_not_run;

  view_files files;
  files.open(opts, request);
  if (opts.compare) {
    const comparison compared =
        opts.configs.empty() ? comparison(opts.model) : comparison(opts.configs);
    return files.finish(
        run_compare(fd, name, request, compared, [&] { return reserve_heap(opts.heap_limit); }));
  }
  return run_one(*in, name, request, files);
}
