// heapfit: runs a command script against its own heap allocator and prints
// the heap report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cli/compare.h"
#include "cli/options.h"
#include "cli/views_run.h"
#include "heap/program_break.h"
#include "report/write_all.h"
#include "script/driver.h"
#include "script/trace_reader.h"

#ifndef HEAPFIT_VERSION
#define HEAPFIT_VERSION "unknown"
#endif

namespace {

// Diagnostics are best effort: when standard error cannot take them, there is
// nowhere left to report that.
void say(int fd, const std::string& text) { (void)write_all(fd, text.data(), text.size()); }

int usage_error(const std::string& message) {
  say(2, "heapfit: " + message + "\nTry 'heapfit --help' for more information.\n");
  return exit_not_run;
}

int trace_given_as_script(const std::string& name) {
  say(2, trace_as_script_message(name));
  return exit_not_run;
}

// Flushes standard output; a failed write makes the run fail whatever it did.
int flush_output(output_buffer& out, int status) {
  if (out.flush()) return status;
  say(2, std::string("heapfit: write error: ") + std::strerror(out.error()) + "\n");
  return exit_not_run;
}

int print_and_exit(std::string_view text) {
  output_buffer out(1);
  out.write(text.data(), text.size());
  return flush_output(out, exit_ok);
}

int run_recount(int fd, const std::string& name) {
  std::string script;
  script_reader in(fd);
  while (in.read_line(script)) script.push_back('\n');
  if (in.read_error() != 0) {
    say(2, "heapfit: " + name + ": read error: " + std::strerror(in.read_error()) + "\n");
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
  if (fd < 0) say(2, "heapfit: " + name + ": " + std::strerror(errno) + "\n");
  return fd;
}

// Opens a file a view writes, created if need be but not yet emptied, so
// that a file it must not write is left whole; -1, with the error said, when
// it cannot be opened.
int open_view_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) say(2, "heapfit: " + path + ": " + std::strerror(errno) + "\n");
  return fd;
}

// Whether two open descriptors are one regular file, however its paths were
// spelt (a device such as /dev/null may well take both views).
bool same_regular_file(int a, int b) {
  struct stat x {};
  struct stat y {};
  return a >= 0 && b >= 0 && fstat(a, &x) == 0 && fstat(b, &y) == 0 && S_ISREG(x.st_mode) &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Empties a view's file once it is known to be one the run may write.
void empty_view_file(int fd) {
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) (void)ftruncate(fd, 0);
}

// Reserves the heap's address space: the limit asked for, or without one the
// default, halved until the system grants it (a smaller heap beats none where
// address space is limited, as under ulimit -v).
bool reserve_heap(const std::optional<std::size_t>& limit) {
  std::size_t size = limit ? *limit : break_default_limit();
  bool reserved = break_reserve(size);
  while (!reserved && !limit && size > (std::size_t{1} << 24)) {
    size /= 2;
    reserved = break_reserve(size);
  }
  if (!reserved) {
    say(2, "heapfit: cannot reserve " + std::to_string(size) +
               " bytes of address space for the heap; try a smaller --heap-limit\n");
  }
  return reserved;
}

}  // namespace

int main(int argc, char** argv) {
  const parsed_options parsed = parse_options(argc, argv);
  switch (parsed.action) {
    case option_action::help:
      return print_and_exit(usage_text());
    case option_action::version:
      return print_and_exit("heapfit " HEAPFIT_VERSION "\n");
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
  request.title = name == "-" ? "standard input" : name;
  // A view file that cannot be opened is an error, but the run and its
  // standard output still go ahead.
  bool view_file_failed = false;
  if (opts.html) {
    request.html_path = *opts.html;
    request.html_fd = open_view_file(*opts.html);
    view_file_failed |= request.html_fd < 0;
  }
  if (opts.svg) {
    request.svg_path = *opts.svg;
    request.svg_fd = open_view_file(*opts.svg);
    view_file_failed |= request.svg_fd < 0;
  }
  // The script (a file, or standard input redirected from one) and the two
  // views' files must all be different files: writing one over another would
  // destroy it before it is read.
  for (const auto& [view_fd, option] :
       {std::pair{request.html_fd, "--html"}, std::pair{request.svg_fd, "--svg"}}) {
    if (same_regular_file(view_fd, fd)) {
      return usage_error(std::string(option) + " cannot write the script it reads");
    }
  }
  if (same_regular_file(request.html_fd, request.svg_fd)) {
    return usage_error("--html and --svg cannot write the same file");
  }
  empty_view_file(request.html_fd);
  empty_view_file(request.svg_fd);
  const auto with_view_files = [&](int status) { return view_file_failed ? exit_not_run : status; };
  if (opts.compare) {
    return with_view_files(
        run_compare(fd, name, request, [&] { return reserve_heap(opts.heap_limit); }));
  }
  if (!reserve_heap(opts.heap_limit)) return exit_not_run;

  script_reader in(fd);
  if (!opts.replay && in.peek() != script_reader::end_of_input &&
      looks_like_trace({reinterpret_cast<const char*>(in.buffered_begin()),
                        static_cast<std::size_t>(in.buffered_end() - in.buffered_begin())})) {
    return trace_given_as_script(name);
  }
  output_buffer errors(2, 1 << 16);
  output_buffer out(1);
  diagnostics diag(name, errors);
  const int status = run_with_views(in, out, diag, request);
  errors.flush();
  return with_view_files(flush_output(out, status));
}
