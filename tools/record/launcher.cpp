// heapfit-record [-o FILE] [--no-follow] -- PROGRAM [ARG]...
//
// Runs PROGRAM with libheapfit-record.so preloaded and a fresh directory for
// the trace bodies its processes write; when PROGRAM ends, turns each body
// into FILE.PID[.N].NAME.hft with its header, and ends as PROGRAM ended.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/write_all.h"

namespace {

// Bytes outside printable ASCII and the backslash written \xHH: every file
// name, program name and argument a message holds goes through this, so
// nothing raw reaches the terminal.
std::string shown(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

constexpr const char* library_name = "libheapfit-record.so";

void usage(std::ostream& out) {
  out << "usage: heapfit-record [-o FILE] [--no-follow] [--] PROGRAM [ARG]...\n"
         "Runs PROGRAM and writes the trace of its allocations, one file per process:\n"
         "FILE.PID.NAME.hft, NAME the program's file name (FILE.PID.N.NAME.hft for the\n"
         "Nth program a process ran by exec). FILE defaults to heapfit-trace in the\n"
         "current directory; -o /dev/null records nothing.\n"
         "  --no-follow  record only PROGRAM's own process, not the processes it starts\n";
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string library_path() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  return directory_of(exe) + "/" + library_name;
}

// Read by the signal handler that passes signals on.
volatile sig_atomic_t child_pid = -1;
pid_t launcher_pid = -1;

// The kernel raises SIGPIPE and SIGXFSZ for a write of the launcher's own
// as sent by the launcher itself (SI_USER, its own pid): that write fails
// with EPIPE or EFBIG, which it reports, and the signal is not the
// program's. Any other is passed on.
void forward_signal(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_USER && info->si_pid == launcher_pid) return;
  const int saved = errno;
  if (child_pid > 0) kill(child_pid, sig);
  errno = saved;
}

// The signals whose default action ends the process and that the launcher
// passes on to the program. SIGINT and SIGQUIT are the program's to take;
// SIGKILL cannot be caught; a fault of the launcher's own (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) is not the program's and ends
// the launcher by its default action.
std::vector<int> passed_on_signals() {
  std::vector<int> sigs = {SIGHUP,  SIGTERM, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGSTKFLT,
                           SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
  return sigs;
}

bool is_ignored(int sig) {
  struct sigaction now;
  return sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == SIG_IGN;
}

struct body_name {
  long pid = 0;
  long image = 1;  // 1 for the process's first program, N for its Nth exec
  std::string stem;
};

bool parse_body_name(const std::string& name, body_name& out) {
  const std::string suffix = ".body";
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  out.stem = name.substr(0, name.size() - suffix.size());
  const auto dot = out.stem.find('.');
  const std::string pid = out.stem.substr(0, dot);
  const std::string image = dot == std::string::npos ? "1" : out.stem.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(image)) return false;
  out.pid = std::stol(pid);
  out.image = std::stol(image);
  return true;
}

struct body_summary {
  std::uint64_t operations = 0;
  std::uint64_t ids = 0;
  std::uint64_t peak = 0;
  std::uint64_t length = 0;  // the complete records; a partial last one is left out
};

// The library's binary body: a byte, then the id in 4 bytes and the size,
// in the machine's order: 'a' or 'r' with a size in 4 bytes, 'A' or 'R'
// with one of 2^32 or more in 8; 'f' and the id; 'n' alone is free(NULL).
// Calls each complete record within the first `limit` bytes (as 'a', 'r',
// 'f' or 'n'), stopping at a partial or unknown one, and returns the bytes
// of those records. Read in pieces: a body can be far larger than memory
// allows.
template <typename F>
bool for_each_record(const std::string& path, std::uint64_t limit, std::uint64_t& length, F each) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<unsigned char> chunk(1 << 20);
  std::size_t have = 0;  // bytes in the chunk not yet taken
  length = 0;
  bool done = false;
  while (!done) {
    const std::size_t got = std::fread(chunk.data() + have, 1, chunk.size() - have, in);
    const bool last = got == 0;
    have += got;
    if (length + have > limit) have = static_cast<std::size_t>(limit - length);
    std::size_t at = 0;
    while (at < have) {
      const unsigned char op = chunk[at];
      const std::size_t need = op == 'n'                ? 1
                               : op == 'f'              ? 5
                               : op == 'a' || op == 'r' ? 9
                               : op == 'A' || op == 'R' ? 13
                                                        : 0;
      if (need == 0) {
        done = true;
        break;
      }
      if (at + need > have) break;
      std::uint32_t id = 0;
      std::uint64_t size = 0;
      if (need > 1) std::memcpy(&id, &chunk[at + 1], 4);
      if (need == 9) {
        std::uint32_t size32 = 0;
        std::memcpy(&size32, &chunk[at + 5], 4);
        size = size32;
      } else if (need == 13) {
        std::memcpy(&size, &chunk[at + 5], 8);
      }
      each(static_cast<char>(need == 13 ? op - 'A' + 'a' : op), id, size);
      at += need;
    }
    length += at;
    std::memmove(chunk.data(), chunk.data() + at, have - at);
    have -= at;
    if (last || length >= limit) done = true;
  }
  const bool ok = std::ferror(in) == 0;
  std::fclose(in);
  return ok;
}

// The header's counts come from the body itself, so they hold however the
// process ended.
bool summarize(const std::string& path, body_summary& out) {
  // Each id's live size, 0 when it is not live: one array, one access a
  // record. A size of 2^32 - 1 or more stands there as `large`, and is kept
  // in large_sizes.
  constexpr std::uint32_t large = UINT32_MAX;
  std::vector<std::uint32_t> sizes;
  std::unordered_map<std::uint32_t, std::uint64_t> large_sizes;
  // The live bytes are those of blocks the program held at once, so they
  // never pass the address space, let alone 2^64.
  std::uint64_t live_bytes = 0;
  std::uint64_t ids = 0;
  std::uint64_t peak = 0;
  std::uint64_t operations = 0;
  const bool ok = for_each_record(path, UINT64_MAX, out.length,
                                  [&](char op, std::uint32_t id, std::uint64_t size) {
                                    ++operations;
                                    if (op == 'n') return;
                                    const auto i = static_cast<std::size_t>(id);
                                    if (i >= sizes.size())
                                      sizes.resize(std::max(i + 1, sizes.size() * 2), 0);
                                    if (i >= ids) ids = i + 1;
                                    if (sizes[i] == large) {
                                      live_bytes -= large_sizes[id];
                                      large_sizes.erase(id);
                                    } else {
                                      live_bytes -= sizes[i];
                                    }
                                    const std::uint64_t now = op == 'f' ? 0 : size;
                                    live_bytes += now;
                                    if (now < large) {
                                      sizes[i] = static_cast<std::uint32_t>(now);
                                    } else {
                                      sizes[i] = large;
                                      large_sizes[id] = now;
                                    }
                                    if (live_bytes > peak) peak = live_bytes;
                                  });
  out.operations = operations;
  out.ids = ids;
  out.peak = peak;
  return ok;
}

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put_number(char* out, std::uint64_t v) {
  char digits[20];
  char* p = digits + sizeof digits;
  while (v >= 100) {
    const auto pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--p = digit_pairs[pair + 1];
    *--p = digit_pairs[pair];
  }
  if (v >= 10) {
    *--p = digit_pairs[v * 2 + 1];
    *--p = digit_pairs[v * 2];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const auto n = static_cast<std::size_t>(digits + sizeof digits - p);
  std::memcpy(out, p, n);
  return out + n;
}

// The body's records as the trace's lines.
bool write_body(const std::string& body, std::uint64_t length, std::FILE* out) {
  std::vector<char> text(1 << 20);
  constexpr std::size_t longest = 34;  // "r 4294967295 18446744073709551615\n"
  std::size_t used = 0;
  bool ok = true;
  std::uint64_t read = 0;
  const bool read_ok =
      for_each_record(body, length, read, [&](char op, std::uint32_t id, std::uint64_t size) {
        if (used + longest > text.size()) {
          ok = ok && std::fwrite(text.data(), 1, used, out) == used;
          used = 0;
        }
        char* p = text.data() + used;
        *p++ = op == 'n' ? 'f' : op;
        *p++ = ' ';
        if (op == 'n') {
          *p++ = '-';
          *p++ = '1';
        } else {
          p = put_number(p, id);
          if (op != 'f') {
            *p++ = ' ';
            p = put_number(p, size);
          }
        }
        *p++ = '\n';
        used = static_cast<std::size_t>(p - text.data());
      });
  ok = ok && std::fwrite(text.data(), 1, used, out) == used;
  return ok && read_ok && read == length;
}

struct notes {
  std::uint64_t untracked = 0;
};

notes read_notes(const std::string& path) {
  notes n;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == "untracked") in >> n.untracked;
  }
  return n;
}

// What the library wrote of the program: the executable's path, then its
// argv, each piece ended by a zero byte.
struct program_info {
  bool known = false;
  std::string executable;
  std::vector<std::string> argv;
};

program_info read_program(const std::string& path) {
  program_info info;
  std::ifstream in(path, std::ios::binary);
  std::string piece;
  if (!std::getline(in, piece, '\0')) return info;
  info.known = true;
  info.executable = piece;
  while (std::getline(in, piece, '\0')) info.argv.push_back(piece);
  return info;
}

// The executable's base name, fit for a file name: only [A-Za-z0-9._-]
// kept, any other byte a '_'; never empty, never starting with a dot, at
// most 64 bytes. A name of digits alone, or that starts with digits and a
// dot, gets a '_' in front, so it never reads as the N of FILE.PID.N.NAME.
std::string safe_program_name(std::string path) {
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  std::string name = path.substr(path.rfind('/') + 1);
  for (char& c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!kept) c = '_';
  }
  if (name.empty()) return "program";
  if (name[0] == '.') name[0] = '_';
  const std::size_t digits = name.find_first_not_of("0123456789");
  if (digits != 0 && (digits == std::string::npos || name[digits] == '.')) name.insert(0, 1, '_');
  constexpr std::size_t longest = 64;
  if (name.size() > longest) name.resize(longest);
  return name;
}

// The argv joined with spaces, each piece as shown() shows it.
std::string shown_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += shown(argv[i]);
  }
  return line;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the library's PID.status page held when the process ended: the
// records it made, and the first error writing its body (0 for none).
struct made_status {
  bool known = false;
  std::uint64_t made = 0;
  int write_error = 0;
};

made_status read_status(const std::string& path) {
  made_status st;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return st;
  unsigned char page[16];
  if (read(fd, page, sizeof page) == static_cast<ssize_t>(sizeof page)) {
    std::int32_t error = 0;
    std::memcpy(&st.made, page, 8);
    std::memcpy(&error, page + 8, 4);
    st.write_error = error;
    st.known = true;
  }
  close(fd);
  return st;
}

// Moves `temp` to `wanted`, never over a file that is there: when `wanted`
// is taken, to the first free of NAME-2.hft, NAME-3.hft, ... Returns the
// name it took, or an empty string with errno set.
std::string place_without_replacing(const std::string& temp, const std::string& wanted) {
  const std::string stem = wanted.substr(0, wanted.size() - 4);  // without ".hft"
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? wanted : stem + "-" + std::to_string(n) + ".hft";
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      return name;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return "";
    // A file system without RENAME_NOREPLACE: a hard link is made only
    // where no name is.
    if (link(temp.c_str(), name.c_str()) == 0) {
      unlink(temp.c_str());
      return name;
    }
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

// Writes the trace of one body to `temp`, a file it makes itself.
bool write_trace(const std::string& body, const body_summary& s, const std::string& temp) {
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::FILE* out = fdopen(fd, "wb");
  if (out == nullptr) {
    close(fd);
    return false;
  }
  errno = 0;
  bool ok = std::fprintf(out, "%llu %llu %llu 1\n", static_cast<unsigned long long>(s.peak),
                         static_cast<unsigned long long>(s.ids),
                         static_cast<unsigned long long>(s.operations)) > 0 &&
            write_body(body, s.length, out);
  int err = errno;
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  errno = err != 0 ? err : EIO;
  return ok;
}

// Says what went into the trace `placed` of a body's `s`, and what of the
// process's calls it could not hold. False when the recording library could
// not write them all.
bool report_trace(const std::string& placed, const body_summary& s, const program_info& program,
                  const made_status& made, const notes& n) {
  bool whole = true;
  std::cerr << "heapfit-record: wrote " << shown(placed) << " ("
            << plural(s.operations, "operation", "operations") << ", " << plural(s.ids, "id", "ids")
            << ")";
  if (program.known) std::cerr << ": " << shown_command_line(program.argv);
  std::cerr << "\n";
  if (made.known && made.made > s.operations) {
    std::cerr << "heapfit-record: " << shown(placed) << " holds " << s.operations << " of the "
              << plural(made.made, "operation", "operations") << " the process made: ";
    if (made.write_error != 0) {
      std::cerr << "the recording library could not write the rest: "
                << std::strerror(made.write_error) << "\n";
      whole = false;
    } else {
      std::cerr << "it ended before writing the rest (killed by SIGKILL, or by a signal "
                   "whose default action the recording library did not see)\n";
    }
  }
  if (n.untracked > 0) {
    std::cerr << "heapfit-record: " << shown(placed) << ": left out "
              << plural(n.untracked, "free or resize", "frees or resizes")
              << " of pointers the trace does not hold\n";
  }
  return whole;
}

// Turns the body `b` in the directory `parts` into its trace, named after
// `output`; false when the trace is not written, or not written whole.
bool collect_body(const std::string& parts, const std::string& output, const body_name& b) {
  const std::string at = parts + "/" + b.stem;
  const std::string body = at + ".body";
  const program_info program = read_program(at + ".program");
  const made_status made = read_status(at + ".status");
  std::string name = output + "." + std::to_string(b.pid);
  if (b.image > 1) name += "." + std::to_string(b.image);
  name += "." + safe_program_name(program.executable) + ".hft";
  body_summary s;
  if (!summarize(body, s)) {
    std::cerr << "heapfit-record: cannot read " << shown(body) << ": " << std::strerror(errno)
              << "\n";
    return false;
  }
  const std::string temp = at + ".trace";
  if (!write_trace(body, s, temp)) {
    std::cerr << "heapfit-record: cannot write " << shown(name) << ": " << std::strerror(errno)
              << "\n";
    unlink(temp.c_str());
    return false;
  }
  const std::string placed = place_without_replacing(temp, name);
  if (placed.empty()) {
    std::cerr << "heapfit-record: cannot write " << shown(name) << ": " << std::strerror(errno)
              << "\n";
    unlink(temp.c_str());
    return false;
  }
  if (placed != name) {
    std::cerr << "heapfit-record: " << shown(name) << " is there already and is left as it is\n";
  }
  return report_trace(placed, s, program, made, read_notes(at + ".notes"));
}

struct collected {
  std::size_t bodies = 0;    // processes that loaded the library
  std::size_t failures = 0;  // traces not written, or not written whole
};

// Turns each body into its trace, then removes the directory and all in it.
collected collect(const std::string& parts, const std::string& output) {
  std::vector<body_name> bodies;
  std::vector<std::string> entries;
  if (DIR* d = opendir(parts.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      entries.push_back(entry);
      body_name b;
      if (parse_body_name(entry, b)) bodies.push_back(b);
    }
    closedir(d);
  }
  std::sort(bodies.begin(), bodies.end(), [](const body_name& a, const body_name& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.image < b.image;
  });
  collected result;
  result.bodies = bodies.size();
  for (const body_name& b : bodies) {
    if (!collect_body(parts, output, b)) ++result.failures;
  }
  // The directory is the launcher's: whatever is in it goes, never
  // following a link.
  for (const std::string& entry : entries) {
    const std::string path = parts + "/" + entry;
    if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
  }
  if (rmdir(parts.c_str()) != 0) {
    std::cerr << "heapfit-record: cannot remove " << shown(parts) << ": " << std::strerror(errno)
              << "\n";
  }
  return result;
}

bool is_dev_null(const std::string& path) {
  struct stat a, b;
  return stat(path.c_str(), &a) == 0 && S_ISCHR(a.st_mode) && stat("/dev/null", &b) == 0 &&
         S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

struct launch {
  std::string output = "heapfit-trace";
  bool follow = true;
  char** program = nullptr;  // PROGRAM and its arguments, ended by a null
};

// Reads the options into `l`. -1 when PROGRAM is to run; otherwise the
// launcher's exit status, the message said.
int read_options(int argc, char** argv, launch& l) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") {
      std::ostringstream text;
      usage(text);
      const std::string help = text.str();
      if (const int err = write_all(1, help.data(), help.size()); err != 0) {
        std::cerr << "heapfit-record: write error: " << std::strerror(err) << "\n";
        return 2;
      }
      return 0;
    }
    if (arg == "--no-follow") {
      l.follow = false;
      continue;
    }
    if (arg == "-o") {
      if (i + 1 >= argc) {
        std::cerr << "heapfit-record: -o needs a file name\n";
        usage(std::cerr);
        return 2;
      }
      l.output = argv[++i];
      continue;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "-o") == 0) {
      l.output = arg.substr(2);
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      std::cerr << "heapfit-record: unknown option " << shown(arg) << "\n";
      usage(std::cerr);
      return 2;
    }
    break;
  }
  if (i >= argc) {
    std::cerr << "heapfit-record: no program to run\n";
    usage(std::cerr);
    return 2;
  }
  if (l.output.empty() || l.output.back() == '/') {
    std::cerr << "heapfit-record: -o needs a file name, not a directory\n";
    return 2;
  }
  l.program = argv + i;
  return -1;
}

// Recording to nothing: the program runs as it would without the launcher.
int run_unrecorded(char** program, const std::string& shown_program) {
  std::cout.flush();
  execvp(program[0], program);
  const int err = errno;
  std::cerr << "heapfit-record: cannot run " << shown_program << ": " << std::strerror(err) << "\n";
  return err == ENOENT ? 127 : 126;
}

// The recording library's path, fit for LD_PRELOAD; empty, the message
// said, when there is none.
std::string find_library() {
  const std::string library = library_path();
  if (library.empty() || access(library.c_str(), R_OK) != 0) {
    std::cerr << "heapfit-record: cannot find " << library_name << " next to heapfit-record"
              << (library.empty() ? "" : " (" + shown(library) + ")") << "\n";
    return "";
  }
  // The loader splits LD_PRELOAD at spaces and colons.
  if (library.find_first_of(" :") != std::string::npos) {
    std::cerr << "heapfit-record: the library's path has a space or colon, which LD_PRELOAD "
                 "cannot carry: "
              << shown(library) << "\n";
    return "";
  }
  return library;
}

// A new directory for the trace bodies beside `output`, as an absolute path
// for every process the program starts, wherever it has gone; empty, the
// message said, when it cannot be made.
std::string make_parts_directory(const std::string& output) {
  std::string parts_template = directory_of(output) + "/.heapfit-record.XXXXXX";
  std::vector<char> parts_buf(parts_template.begin(), parts_template.end());
  parts_buf.push_back(0);
  if (mkdtemp(parts_buf.data()) == nullptr) {
    std::cerr << "heapfit-record: cannot make a directory for the traces in "
              << shown(directory_of(output)) << ": " << std::strerror(errno) << "\n";
    return "";
  }
  char* absolute = realpath(parts_buf.data(), nullptr);
  if (absolute == nullptr) {
    std::cerr << "heapfit-record: cannot find the full path of " << shown(parts_buf.data()) << ": "
              << std::strerror(errno) << "\n";
    rmdir(parts_buf.data());
    return "";
  }
  const std::string parts = absolute;
  std::free(absolute);
  return parts;
}

// Starts the program with the library preloaded, writing its bodies into
// `parts`. Returns the read end of a pipe that a successful exec closes and
// a failed one sends its errno through; -1, the message said, when the
// program cannot be started. The program runs with the signal mask `mask`.
int start_program(const launch& l, const std::string& library, const std::string& parts,
                  const sigset_t& mask) {
  std::string preload = library;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != 0) {
    preload += ':';
    preload += old;
  }
  int exec_report[2];
  if (pipe2(exec_report, O_CLOEXEC) != 0) {
    std::cerr << "heapfit-record: cannot make a pipe: " << std::strerror(errno) << "\n";
    return -1;
  }
  std::cout.flush();
  child_pid = fork();
  if (child_pid < 0) {
    std::cerr << "heapfit-record: cannot fork: " << std::strerror(errno) << "\n";
    return -1;
  }
  if (child_pid == 0) {
    close(exec_report[0]);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("HEAPFIT_RECORD_DIR", parts.c_str(), 1);
    if (l.follow) {
      unsetenv("HEAPFIT_RECORD_PID");
    } else {
      setenv("HEAPFIT_RECORD_PID", std::to_string(getpid()).c_str(), 1);
    }
    execvp(l.program[0], l.program);
    const int err = errno;
    ssize_t sent;
    do {
      sent = write(exec_report[1], &err, sizeof err);
    } while (sent < 0 && errno == EINTR);
    _exit(err == ENOENT ? 127 : 126);
  }
  close(exec_report[1]);
  return exec_report[0];
}

// Like a shell waiting for a command: the terminal's signals reach the
// program, which decides; one sent to the launcher alone is passed on. A
// signal the launcher was started with ignored stays ignored, as it is in
// the program.
void leave_signals_to_program() {
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  struct sigaction pass;
  std::memset(&pass, 0, sizeof pass);
  pass.sa_sigaction = forward_signal;
  pass.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&pass.sa_mask);
  for (const int sig : passed_on_signals()) {
    if (!is_ignored(sig)) sigaction(sig, &pass, nullptr);
  }
}

// Before returning on a failure to start: a write of the launcher's own
// that raised SIGPIPE or SIGXFSZ while they were blocked has failed and
// been reported, and does not end the launcher once they are not.
void unblock_after_failure(const sigset_t& before) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The errno of a failed exec from start_program's pipe, which it closes; 0
// when the exec succeeded.
int exec_error_from(int exec_report) {
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_report, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(exec_report);
  if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
  return exec_error;
}

// Ends the launcher as the program ended: by the same signal, without a
// core of its own, or with its exit status; a trace that could not be
// written is a failure of the run, whatever the program did.
int end_as_program_ended(int status, const std::string& shown_program, const collected& traces) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::cerr << "heapfit-record: " << shown_program << " was killed by signal " << sig << " ("
              << strsignal(sig) << ")\n";
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return 128 + sig;
  }
  if (traces.failures > 0 && WEXITSTATUS(status) == 0) return 2;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  launch l;
  if (const int status = read_options(argc, argv, l); status >= 0) return status;
  const std::string program = shown(l.program[0]);
  if (is_dev_null(l.output)) return run_unrecorded(l.program, program);

  const std::string library = find_library();
  if (library.empty()) return 2;
  // A signal that ends the launcher waits until it can be passed on: one
  // that came between making the directory and the fork would leave the
  // directory behind, and one between the fork and the handlers the program
  // running and its traces uncollected.
  launcher_pid = getpid();
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGQUIT);
  for (const int sig : passed_on_signals()) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &before);
  const std::string parts = make_parts_directory(l.output);
  if (parts.empty()) {
    unblock_after_failure(before);
    return 2;
  }
  const int exec_report = start_program(l, library, parts, before);
  if (exec_report < 0) {
    rmdir(parts.c_str());
    unblock_after_failure(before);
    return 2;
  }
  leave_signals_to_program();
  sigprocmask(SIG_SETMASK, &before, nullptr);
  const int exec_error = exec_error_from(exec_report);
  if (exec_error != 0) {
    std::cerr << "heapfit-record: cannot run " << program << ": " << std::strerror(exec_error)
              << "\n";
  }

  int status = 0;
  while (waitpid(child_pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::cerr << "heapfit-record: cannot wait for " << program << ": " << std::strerror(errno)
                << "\n";
      return 2;
    }
  }
  // Its pid may be another process's now: a signal from here on is not
  // passed on, and the traces are still collected.
  child_pid = -1;
  const collected traces = collect(parts, l.output);
  if (traces.bodies == 0 && exec_error == 0) {
    std::cerr << "heapfit-record: no trace written: " << program
              << " did not load the recording library";
    // A signal can end it before the loader has run the library.
    if (WIFSIGNALED(status)) {
      std::cerr << " before signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                << ") ended it\n";
    } else {
      std::cerr << " (a statically linked program, or one that cleared LD_PRELOAD?)\n";
    }
  }
  return end_as_program_ended(status, program, traces);
}
