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

#include "cli/size_option.h"
#include "heap/program_break.h"
#include "report/write_all.h"
#include "script/driver.h"

#ifndef HEAPFIT_VERSION
#define HEAPFIT_VERSION "unknown"
#endif

namespace {

constexpr const char* usage_text =
    "Usage: heapfit [OPTION]... [SCRIPT]\n"
    "Run an allocator command script and print the heap report, one line per block.\n"
    "\n"
    "With no SCRIPT, or when SCRIPT is -, read standard input.\n"
    "\n"
    "      --heap-limit=SIZE  let the heap grow to at most SIZE bytes; a K, M or G\n"
    "                           suffix multiplies by 1024, 1024^2 or 1024^3\n"
    "                           (default: the machine's physical memory, or as\n"
    "                           much address space as the system grants)\n"
    "      --recount          print the script with its header's count set to the\n"
    "                           count that reads the whole script, and exit\n"
    "      --help             display this help and exit\n"
    "      --version          output version information and exit\n"
    "\n"
    "The script starts with a header line \"COUNT LETTER\": the number of passes of\n"
    "the command loop less one, and the placement policy (F first fit, B best fit,\n"
    "W worst fit). Then, one to a line:\n"
    "  s TEXT         store the rest of the line\n"
    "  r SIZE         reserve SIZE bytes\n"
    "  f INDEX SIZE   resize entry INDEX to hold SIZE bytes\n"
    "\n"
    "The report prints each block as \"FREE SIZE\", followed by the text of a block\n"
    "in use. Diagnostics go to standard error as \"heapfit: SCRIPT:LINE: message\".\n"
    "\n"
    "Exit status:\n"
    " 0  every command was carried out as written\n"
    " 1  a command was skipped or failed (the report is still printed)\n"
    " 2  the script could not be run (bad option, unreadable script, failed output)\n";

// Diagnostics are best effort: when standard error cannot take them, there is
// nowhere left to report that.
void say(int fd, const std::string& text) { (void)write_all(fd, text.data(), text.size()); }

int usage_error(const std::string& message) {
  say(2, "heapfit: " + message + "\nTry 'heapfit --help' for more information.\n");
  return exit_not_run;
}

// Flushes standard output; a failed write makes the run fail whatever it did.
int flush_output(output_buffer& out, int status) {
  if (out.flush()) return status;
  say(2, std::string("heapfit: write error: ") + std::strerror(out.error()) + "\n");
  return exit_not_run;
}

int print_and_exit(const std::string& text) {
  output_buffer out(1);
  out.write(text);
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

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> script;
  std::size_t heap_limit = break_default_limit();
  bool limit_given = false;
  bool options_done = false;
  bool recount = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--help") {
      return print_and_exit(usage_text);
    } else if (!options_done && arg == "--recount") {
      recount = true;
    } else if (!options_done && arg == "--version") {
      return print_and_exit(std::string("heapfit ") + HEAPFIT_VERSION + "\n");
    } else if (!options_done && (arg == "--heap-limit" || arg.rfind("--heap-limit=", 0) == 0)) {
      std::string_view value;
      if (arg == "--heap-limit") {
        if (i + 1 == argc) return usage_error("option '--heap-limit' requires an argument");
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--heap-limit="));
      }
      const auto size = parse_size(value);
      if (!size) return usage_error("invalid heap limit '" + std::string(value) + "'");
      heap_limit = *size;
      limit_given = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return usage_error(arg.rfind("--", 0) == 0
                             ? "unrecognized option '" + std::string(arg) + "'"
                             : "invalid option -- '" + std::string(arg.substr(1, 1)) + "'");
    } else if (script) {
      return usage_error("extra operand '" + std::string(arg) + "'");
    } else {
      script = std::string(arg);
    }
  }

  int fd = 0;
  std::string name = "-";
  if (script && *script != "-") {
    name = *script;
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      ::close(fd);
      fd = -1;
      errno = EISDIR;
    }
    if (fd < 0) {
      say(2, "heapfit: " + name + ": " + std::strerror(errno) + "\n");
      return exit_not_run;
    }
  }
  if (recount) return run_recount(fd, name);

  // Without a limit asked for, a smaller heap beats none where address space
  // is limited (ulimit -v).
  bool reserved = break_reserve(heap_limit);
  while (!reserved && !limit_given && heap_limit > (std::size_t{1} << 24)) {
    heap_limit /= 2;
    reserved = break_reserve(heap_limit);
  }
  if (!reserved) {
    say(2, "heapfit: cannot reserve " + std::to_string(heap_limit) +
               " bytes of address space for the heap; try a smaller --heap-limit\n");
    return exit_not_run;
  }

  output_buffer errors(2, 1 << 16);
  output_buffer report(1);
  diagnostics diag(name, errors);
  script_reader in(fd);
  const int status = run_script(in, report, diag);
  errors.flush();
  return flush_output(report, status);
}
