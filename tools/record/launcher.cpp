// heapfit-record [-o FILE] -- PROGRAM [ARG]...
//
// Runs PROGRAM with libheapfit-record.so preloaded and a fresh directory for
// the trace bodies its processes write; when PROGRAM ends, turns each body
// into FILE.PID[.N].hft with its header, and ends as PROGRAM ended.
#include <dirent.h>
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
#include <string>
#include <vector>

namespace {

constexpr const char* library_name = "libheapfit-record.so";

void usage(std::ostream& out) {
  out << "usage: heapfit-record [-o FILE] [--] PROGRAM [ARG]...\n"
         "Runs PROGRAM and writes the trace of its allocations, one file per process:\n"
         "FILE.PID.hft (FILE.PID.N.hft for the Nth program a process ran by exec).\n"
         "FILE defaults to heapfit-trace in the current directory.\n";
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

pid_t child_pid = -1;

void forward_signal(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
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
  std::uint64_t length = 0;  // the complete lines; a partial last one is left out
};

// The header's counts come from the body itself, so they hold however the
// process ended. Read in pieces: a body can be far larger than memory allows.
bool summarize(const std::string& path, body_summary& out) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<std::uint32_t> sizes;
  std::vector<bool> live;
  std::uint64_t live_bytes = 0;
  std::uint64_t offset = 0;
  char op = 0;
  int field = 0;  // 0: the operation, 1: the id, 2: the size
  bool negative = false;
  bool seen_id = false;
  std::uint64_t id = 0, size = 0;
  std::vector<char> chunk(1 << 20);
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
    for (std::size_t k = 0; k < n; ++k) {
      const char c = chunk[k];
      if (c == '\n') {
        ++out.operations;
        if (!negative) {
          const auto i = static_cast<std::size_t>(id);
          if (i >= sizes.size()) {
            sizes.resize(std::max(i + 1, sizes.size() * 2), 0);
            live.resize(sizes.size(), false);
          }
          out.ids = std::max<std::uint64_t>(out.ids, i + 1);
          if (live[i]) live_bytes -= sizes[i];
          live[i] = op != 'f';
          sizes[i] = op == 'f' ? 0 : static_cast<std::uint32_t>(size);
          live_bytes += sizes[i];
          out.peak = std::max(out.peak, live_bytes);
        }
        out.length = offset + k + 1;
        field = 0;
        negative = false;
        seen_id = false;
        id = size = 0;
      } else if (field == 0) {
        op = c;
        field = 1;
      } else if (c == ' ') {
        if (seen_id) field = 2;
      } else if (c == '-') {
        negative = true;
        seen_id = true;
      } else if (field == 1) {
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        seen_id = true;
      } else {
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    offset += n;
  }
  const bool ok = std::ferror(in) == 0;
  std::fclose(in);
  return ok;
}

bool copy_body(const std::string& body, std::uint64_t length, std::FILE* out) {
  std::FILE* in = std::fopen(body.c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<char> chunk(1 << 20);
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
    const std::size_t got = std::fread(chunk.data(), 1, want, in);
    if (got == 0 || std::fwrite(chunk.data(), 1, got, out) != got) break;
    length -= got;
  }
  std::fclose(in);
  return length == 0;
}

struct notes {
  std::uint64_t oversize = 0;
  std::uint64_t untracked = 0;
};

notes read_notes(const std::string& path) {
  notes n;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == "oversize") in >> n.oversize;
    if (word == "untracked") in >> n.untracked;
  }
  return n;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Returns how many trace files were written.
int collect(const std::string& parts, const std::string& output) {
  std::vector<body_name> bodies;
  if (DIR* d = opendir(parts.c_str())) {
    while (const dirent* e = readdir(d)) {
      body_name b;
      if (parse_body_name(e->d_name, b)) bodies.push_back(b);
    }
    closedir(d);
  }
  std::sort(bodies.begin(), bodies.end(), [](const body_name& a, const body_name& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.image < b.image;
  });
  int written = 0;
  for (const body_name& b : bodies) {
    const std::string body = parts + "/" + b.stem + ".body";
    const std::string notes_file = parts + "/" + b.stem + ".notes";
    body_summary s;
    std::string name = output + "." + std::to_string(b.pid);
    if (b.image > 1) name += "." + std::to_string(b.image);
    name += ".hft";
    if (!summarize(body, s)) {
      std::cerr << "heapfit-record: cannot read " << body << ": " << std::strerror(errno) << "\n";
      continue;
    }
    const std::string temp = name + ".part";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    const bool ok = out != nullptr &&
                    std::fprintf(out, "%llu %llu %llu 1\n", static_cast<unsigned long long>(s.peak),
                                 static_cast<unsigned long long>(s.ids),
                                 static_cast<unsigned long long>(s.operations)) > 0 &&
                    copy_body(body, s.length, out);
    if (out == nullptr || std::fclose(out) != 0 || !ok) {
      std::cerr << "heapfit-record: cannot write " << temp << "\n";
      std::remove(temp.c_str());
      continue;
    }
    if (std::rename(temp.c_str(), name.c_str()) != 0) {
      std::cerr << "heapfit-record: cannot write " << name << ": " << std::strerror(errno) << "\n";
      std::remove(temp.c_str());
      continue;
    }
    ++written;
    std::cerr << "heapfit-record: wrote " << name << " ("
              << plural(s.operations, "operation", "operations") << ", "
              << plural(s.ids, "id", "ids") << ")\n";
    const notes n = read_notes(notes_file);
    if (n.oversize > 0) {
      std::cerr << "heapfit-record: " << name << ": left out "
                << plural(n.oversize, "allocation", "allocations")
                << " of more than 4294967295 bytes\n";
    }
    if (n.untracked > 0) {
      std::cerr << "heapfit-record: " << name << ": left out "
                << plural(n.untracked, "free or resize", "frees or resizes")
                << " of pointers the trace does not hold\n";
    }
    std::remove(body.c_str());
    std::remove(notes_file.c_str());
  }
  rmdir(parts.c_str());
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output = "heapfit-trace";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") {
      usage(std::cout);
      return 0;
    }
    if (arg == "-o") {
      if (i + 1 >= argc) {
        std::cerr << "heapfit-record: -o needs a file name\n";
        usage(std::cerr);
        return 2;
      }
      output = argv[++i];
      continue;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "-o") == 0) {
      output = arg.substr(2);
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      std::cerr << "heapfit-record: unknown option " << arg << "\n";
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
  if (output.empty() || output.back() == '/') {
    std::cerr << "heapfit-record: -o needs a file name, not a directory\n";
    return 2;
  }

  const std::string library = library_path();
  if (library.empty() || access(library.c_str(), R_OK) != 0) {
    std::cerr << "heapfit-record: cannot find " << library_name << " next to heapfit-record"
              << (library.empty() ? "" : " (" + library + ")") << "\n";
    return 2;
  }
  // The loader splits LD_PRELOAD at spaces and colons.
  if (library.find_first_of(" :") != std::string::npos) {
    std::cerr << "heapfit-record: the library's path has a space or colon, which LD_PRELOAD "
                 "cannot carry: "
              << library << "\n";
    return 2;
  }

  std::string parts_template = directory_of(output) + "/.heapfit-record.XXXXXX";
  std::vector<char> parts_buf(parts_template.begin(), parts_template.end());
  parts_buf.push_back(0);
  if (mkdtemp(parts_buf.data()) == nullptr) {
    std::cerr << "heapfit-record: cannot make a directory for the traces in "
              << directory_of(output) << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  const std::string parts = parts_buf.data();
  std::string preload = library;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != 0) {
    preload += ":" + std::string(old);
  }

  std::cout.flush();
  child_pid = fork();
  if (child_pid < 0) {
    std::cerr << "heapfit-record: cannot fork: " << std::strerror(errno) << "\n";
    rmdir(parts.c_str());
    return 2;
  }
  if (child_pid == 0) {
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("HEAPFIT_RECORD_DIR", parts.c_str(), 1);
    execvp(argv[i], argv + i);
    const int err = errno;
    std::fprintf(stderr, "heapfit-record: cannot run %s: %s\n", argv[i], std::strerror(err));
    _exit(err == ENOENT ? 127 : 126);
  }
  // Like a shell waiting for a command: the terminal's signals reach the
  // program, which decides; one sent to the launcher alone is passed on.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  struct sigaction pass;
  std::memset(&pass, 0, sizeof pass);
  pass.sa_handler = forward_signal;
  sigaction(SIGTERM, &pass, nullptr);
  sigaction(SIGHUP, &pass, nullptr);

  int status = 0;
  while (waitpid(child_pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::cerr << "heapfit-record: cannot wait for " << argv[i] << ": " << std::strerror(errno)
                << "\n";
      return 2;
    }
  }
  if (collect(parts, output) == 0) {
    std::cerr << "heapfit-record: no trace written: " << argv[i]
              << " did not load the recording library (a statically linked program, or one "
                 "that cleared LD_PRELOAD?)\n";
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::cerr << "heapfit-record: " << argv[i] << " was killed by signal " << sig << " ("
              << strsignal(sig) << ")\n";
    // The same signal on the launcher, without a core of its own.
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
  return WEXITSTATUS(status);
}
