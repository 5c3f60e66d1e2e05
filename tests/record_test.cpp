// The allocation recorder through its binaries: programs run under
// heapfit-record, and every trace written is read back as the format.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace {

const std::string recorder = HEAPFIT_RECORD_BINARY;
const std::string calls = HEAPFIT_RECORD_CALLS_BINARY;

struct outcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

int run_count = 0;

// Every action at its default and no signal blocked, as an interactive
// shell starts a command: what the test runner inherited does not reach the
// programs under test.
void default_signals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Where and under what limit the launcher runs.
struct setup {
  std::string cwd;                    // empty: the test's own
  unsigned long long file_limit = 0;  // RLIMIT_FSIZE in bytes; 0: none
  // Under the limit, SIGXFSZ ignored too; otherwise left at its default, as
  // a shell's ulimit -f leaves it.
  bool ignore_xfsz = false;
  std::string stdout_path;     // empty: a file of the test's, read back
  bool stderr_unread = false;  // standard error a pipe whose reader is gone
};

setup in_dir(const std::string& cwd) {
  setup how;
  how.cwd = cwd;
  return how;
}

setup under_limit(unsigned long long bytes, bool ignore_xfsz) {
  setup how;
  how.file_limit = bytes;
  how.ignore_xfsz = ignore_xfsz;
  return how;
}

outcome run(const std::vector<std::string>& args, const std::string& stdin_path = "",
            const setup& how = {}) {
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(run_count++);
  const std::string out_path = temp_file("out-" + id, "");
  const std::string err_path = temp_file("err-" + id, "");
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int unread[2] = {-1, -1};
  if (how.stderr_unread && pipe(unread) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    const int out = open(how.stdout_path.empty() ? out_path.c_str() : how.stdout_path.c_str(),
                         O_WRONLY | O_TRUNC);
    const int err = how.stderr_unread ? unread[1] : open(err_path.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (how.stderr_unread) {
      close(unread[0]);
      close(unread[1]);
    }
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(125);
    default_signals();
    if (how.file_limit > 0) {
      if (how.ignore_xfsz) signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {how.file_limit, how.file_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    alarm(100);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (how.stderr_unread) {
    close(unread[0]);
    close(unread[1]);
  }
  outcome result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

outcome record(const std::string& prefix, const std::vector<std::string>& program,
               const std::string& stdin_path = "", const std::vector<std::string>& options = {},
               const setup& how = {}) {
  std::vector<std::string> args = {recorder, "-o", prefix};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), program.begin(), program.end());
  return run(args, stdin_path, how);
}

struct op {
  char kind = 0;
  long long id = 0;
  long long size = -1;
  bool operator==(const op&) const = default;
};

struct trace {
  std::string path;
  std::string command_line;  // as the launcher's line about the file shows it
  unsigned long long heap = 0, ids = 0, count = 0, weight = 0;
  std::vector<op> ops;
};

// An empty string when the text is a sound trace: the header's counts are
// the body's, every ID below the count, no allocation of a live ID and
// no free or resize of one that is not live.
std::string parse(const std::string& text, trace& t) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return "no header";
  {
    std::istringstream header(line);
    std::string rest;
    if (!(header >> t.heap >> t.ids >> t.count >> t.weight) || (header >> rest)) {
      return "bad header: " + line;
    }
  }
  std::vector<bool> live;
  std::vector<long long> sizes;
  unsigned long long live_bytes = 0, peak = 0;
  long long max_id = -1;
  int n = 1;
  while (std::getline(in, line)) {
    ++n;
    std::istringstream fields(line);
    std::string kind, extra;
    op o;
    if (!(fields >> kind >> o.id) || kind.size() != 1)
      return "line " + std::to_string(n) + ": " + line;
    o.kind = kind[0];
    if (o.kind == 'a' || o.kind == 'r') {
      if (!(fields >> o.size) || o.size < 0) {
        return "line " + std::to_string(n) + ": bad size: " + line;
      }
    } else if (o.kind != 'f') {
      return "line " + std::to_string(n) + ": unknown operation: " + line;
    }
    if (fields >> extra) return "line " + std::to_string(n) + ": trailing text: " + line;
    if (o.id < (o.kind == 'f' ? -1 : 0)) return "line " + std::to_string(n) + ": bad id: " + line;
    if (o.id >= 0 && static_cast<unsigned long long>(o.id) >= t.ids) {
      return "line " + std::to_string(n) + ": id not below the header's " + std::to_string(t.ids);
    }
    if (o.id >= 0) {
      const auto i = static_cast<std::size_t>(o.id);
      if (i >= live.size()) {
        live.resize(i + 1, false);
        sizes.resize(i + 1, 0);
      }
      max_id = std::max(max_id, o.id);
      if (o.kind == 'a' && live[i])
        return "line " + std::to_string(n) + ": a of a live id: " + line;
      if (o.kind != 'a' && !live[i]) return "line " + std::to_string(n) + ": not live: " + line;
      if (live[i]) live_bytes -= sizes[i];
      live[i] = o.kind != 'f';
      sizes[i] = o.kind == 'f' ? 0 : o.size;
      live_bytes += sizes[i];
      peak = std::max(peak, live_bytes);
    }
    t.ops.push_back(o);
  }
  if (t.ops.size() != t.count) {
    return "header says " + std::to_string(t.count) + " operations, the body has " +
           std::to_string(t.ops.size());
  }
  if (t.ids != static_cast<unsigned long long>(max_id + 1)) {
    return "header says " + std::to_string(t.ids) + " ids, the body uses " +
           std::to_string(max_id + 1);
  }
  if (t.heap != peak)
    return "header's heap size is not the peak live bytes " + std::to_string(peak);
  if (t.weight != 1) return "weight is not 1";
  return "";
}

// Every trace under the prefix, each checked; the launcher must have named
// each one with its counts and the command line of its process.
std::vector<trace> traces(const std::string& prefix, const std::string& launcher_err) {
  const auto slash = prefix.rfind('/');
  const std::string dir = prefix.substr(0, slash);
  const std::string stem = prefix.substr(slash + 1) + ".";
  std::vector<trace> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(stem, 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".hft") {
        continue;
      }
      trace t;
      t.path = dir + "/" + name;
      const std::string problem = parse(read_file(t.path), t);
      EXPECT_EQ(problem, "") << t.path;
      const std::string said = "heapfit-record: wrote " + t.path + " (" + std::to_string(t.count) +
                               (t.count == 1 ? " operation, " : " operations, ") +
                               std::to_string(t.ids) + (t.ids == 1 ? " id): " : " ids): ");
      const auto at = launcher_err.find(said);
      EXPECT_NE(at, std::string::npos) << said << "in\n" << launcher_err;
      if (at != std::string::npos) {
        const auto from = at + said.size();
        t.command_line = launcher_err.substr(from, launcher_err.find('\n', from) - from);
      }
      found.push_back(t);
    }
    closedir(d);
  }
  std::size_t lines = 0;
  for (std::size_t at = 0;
       (at = launcher_err.find("heapfit-record: wrote ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, found.size()) << launcher_err;
  return found;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string ops_text(const std::vector<op>& ops) {
  std::string text;
  for (const op& o : ops) {
    // Appended piece by piece: g++ 12 at -O3 falsely warns of overlap
    // (-Wrestrict) on a literal added before a temporary string.
    text += o.kind;
    text += ' ';
    text += std::to_string(o.id);
    if (o.size >= 0) {
      text += ' ';
      text += std::to_string(o.size);
    }
    text += '\n';
  }
  return text;
}

// IDs renumbered from 0 in order of first use, so a stretch of a trace can be
// compared with a fixed text.
std::vector<op> renumbered(std::vector<op> ops) {
  std::map<long long, long long> ids;
  for (op& o : ops) {
    if (o.id < 0) continue;
    const auto [it, fresh] = ids.try_emplace(o.id, static_cast<long long>(ids.size()));
    o.id = it->second;
  }
  return ops;
}

TEST(RecordCalls, EveryCallOfEveryThreadIsInTheTraceExactly) {
  const std::string prefix = temp_dir("record-calls") + "/t";
  constexpr int threads = 4, rounds = 300;
  const outcome r =
      record(prefix, {calls, "calls", std::to_string(threads), std::to_string(rounds)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<trace> ts = traces(prefix, r.err);
  ASSERT_EQ(ts.size(), 1u);
  const std::vector<op>& ops = ts[0].ops;

  // The fixed sequence, between its markers, made before any thread exists.
  std::size_t begin = 0, end = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == 'a' && ops[i].size == 4242001) begin = i + 1;
    if (ops[i].kind == 'a' && ops[i].size == 4242002) end = i;
  }
  ASSERT_LT(begin, end);
  // 5 GiB and one more byte, when the program got them.
  const bool big = r.out.find("big=1") != std::string::npos;
  ASSERT_TRUE(big || r.out.find("big=0") != std::string::npos) << r.out;
  const std::string big_calls = big ? "a 10 5368709120\nr 10 5368709121\nf 10\n" : "";
  std::string expected =
      "a 0 101\n"   // malloc
      "a 1 102\n"   // calloc(3, 34)
      "r 1 1103\n"  // realloc of a live pointer
      "a 2 104\n"   // realloc(NULL, n)
      "a 3 105\n"   // reallocarray(NULL, 5, 21)
      "r 3 1106\n"  // reallocarray of a live pointer
      "a 4 107\n"   // posix_memalign
      "a 5 128\n"   // aligned_alloc
      "a 6 109\n"   // memalign
      "a 7 110\n"   // valloc
      "a 8 111\n"   // pvalloc
      "a 9 0\n"     // malloc(0)
      "f -1\n"      // free(NULL)
      "f 0\n";      // realloc(p, 0), which freed p; then failures, left out
  expected += big_calls;
  expected += "f 1\nf 2\nf 3\nf 4\nf 5\nf 6\nf 7\nf 8\nf 9\n";
  EXPECT_EQ(ops_text(renumbered(
                {ops.begin() + static_cast<long>(begin), ops.begin() + static_cast<long>(end)})),
            expected);
  EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;

  // The threads' calls, each function with a size of its own.
  struct band {
    char kind;
    long long size;
    const char* call;
  };
  const band bands[] = {
      {'a', 2001, "malloc"},         {'a', 2002, "calloc"},        {'r', 2003, "realloc"},
      {'a', 2004, "posix_memalign"}, {'a', 2005, "aligned_alloc"}, {'a', 2006, "memalign"},
      {'a', 2007, "valloc"},         {'a', 2008, "pvalloc"},       {'a', 2009, "reallocarray"}};
  std::map<long long, int> band_ids;  // ID -> frees seen
  for (const band& b : bands) {
    int seen = 0;
    for (const op& o : ops) {
      if (o.kind == b.kind && o.size == b.size) {
        ++seen;
        band_ids.emplace(o.id, 0);
      }
    }
    EXPECT_EQ(seen, threads * rounds) << b.call;
  }
  for (const op& o : ops) {
    if (o.kind == 'f' && band_ids.count(o.id) != 0) ++band_ids[o.id];
  }
  EXPECT_EQ(band_ids.size(), 8u * threads * rounds);  // a realloc keeps its calloc's ID
  for (const auto& [id, frees] : band_ids) ASSERT_EQ(frees, 1) << "id " << id;
}

// Real programs keep their output and status; every process's trace is sound.
TEST(RecordPrograms, OrdinaryProgramsKeepTheirOutputAndWriteSoundTraces) {
  const std::string dir = temp_dir("record-programs");
  {
    std::ofstream lines(dir + "/lines.txt");
    std::uint64_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      lines << (x >> 20) << " line " << i << "\n";
    }
  }
  struct program {
    const char* name;
    std::vector<std::string> argv;
    std::size_t min_traces;
  };
  const program programs[] = {
      {"sort", {"sort", "--parallel=4", "-S", "1M", dir + "/lines.txt"}, 1},
      {"sh", {"sh", "-c", "ls -l /usr | sort -r"}, 3},
      {"ls", {"ls", "-l", "/usr"}, 1},
  };
  for (const program& p : programs) {
    SCOPED_TRACE(p.name);
    if (find_program(p.argv[0]) == "") {
      std::cout << "skipped: " << p.argv[0] << " is not installed\n";
      continue;
    }
    const outcome plain = run(p.argv);
    const std::string prefix = dir + "/" + p.name;
    const outcome recorded = record(prefix, p.argv);
    EXPECT_EQ(recorded.exit_code, plain.exit_code) << recorded.err;
    EXPECT_EQ(recorded.out, plain.out);
    EXPECT_GE(traces(prefix, recorded.err).size(), p.min_traces) << recorded.err;
  }
}

TEST(RecordStatus, TheLauncherEndsAsTheProgramEnded) {
  const std::string dir = temp_dir("record-status");
  struct ending {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    int signal;
    bool marker;  // the program allocated 5005 bytes just before it ended
  };
  const ending endings[] = {
      {"exit3", {"sh", "-c", "exit 3"}, 3, 0, false},
      {"segv", {calls, "signal", "SEGV"}, -1, SIGSEGV, true},
      {"term", {calls, "signal", "TERM"}, -1, SIGTERM, true},
      {"abrt", {calls, "signal", "ABRT"}, -1, SIGABRT, true},
      {"shkill", {"sh", "-c", "kill -TERM $$"}, -1, SIGTERM, false},
      // Every signal whose default ends the process writes first, a
      // hangup the program sends itself among them.
      {"hup", {calls, "signal", "HUP"}, -1, SIGHUP, true},
      {"int", {calls, "signal", "INT"}, -1, SIGINT, true},
      {"trap", {calls, "signal", "TRAP"}, -1, SIGTRAP, true},
      {"usr1", {calls, "signal", "USR1"}, -1, SIGUSR1, true},
      {"usr2", {calls, "signal", "USR2"}, -1, SIGUSR2, true},
      {"sys", {calls, "signal", "SYS"}, -1, SIGSYS, true},
      {"prof", {calls, "signal", "PROF"}, -1, SIGPROF, true},
      {"vtalrm", {calls, "signal", "VTALRM"}, -1, SIGVTALRM, true},
      {"io", {calls, "signal", "IO"}, -1, SIGIO, true},
      {"pwr", {calls, "signal", "PWR"}, -1, SIGPWR, true},
      {"stkflt", {calls, "signal", "STKFLT"}, -1, SIGSTKFLT, true},
      {"rtmin", {calls, "signal", "RTMIN"}, -1, SIGRTMIN, true},
      {"rtmax", {calls, "signal", "RTMAX"}, -1, SIGRTMAX, true},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.name);
    const std::string prefix = dir + "/" + e.name;
    const outcome r = record(prefix, e.argv);
    EXPECT_EQ(r.exit_code, e.exit_code) << r.err;
    EXPECT_EQ(r.signal, e.signal) << r.err;
    if (e.signal != 0) {
      EXPECT_NE(r.err.find("killed by signal " + std::to_string(e.signal)), std::string::npos)
          << r.err;
    }
    const std::vector<trace> ts = traces(prefix, r.err);
    ASSERT_EQ(ts.size(), 1u);
    if (e.marker) {
      // Made last before the signal, so only the signal handler can have written it.
      ASSERT_FALSE(ts[0].ops.empty());
      EXPECT_EQ(ts[0].ops.back(), (op{'a', ts[0].ops.back().id, 5005}));
      EXPECT_EQ(r.err.find(" holds "), std::string::npos) << r.err;
    }
  }
}

const trace* trace_named(const std::vector<trace>& ts, const std::string& suffix) {
  for (const trace& t : ts) {
    if (t.path.size() >= suffix.size() &&
        t.path.compare(t.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return &t;
    }
  }
  return nullptr;
}

TEST(RecordFork, TheChildsTraceStartsWithWhatItInherited) {
  const std::string prefix = temp_dir("record-fork") + "/t";
  const outcome r = record(prefix, {calls, "fork"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto at = r.out.find("child=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string child_pid = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
  const std::vector<trace> ts = traces(prefix, r.err);
  ASSERT_EQ(ts.size(), 2u);
  const trace* child = trace_named(ts, "." + child_pid + ".heapfit-record-calls.hft");
  ASSERT_NE(child, nullptr);

  // First an allocation of every inherited pointer, then the child's own calls.
  std::size_t inherited = 0;
  while (inherited < child->ops.size() && child->ops[inherited].kind == 'a' &&
         child->ops[inherited].size != 3004) {
    ++inherited;
  }
  long long keep = -1, gone = -1;
  for (std::size_t i = 0; i < inherited; ++i) {
    if (child->ops[i].size == 3001) keep = child->ops[i].id;
    if (child->ops[i].size == 3002) gone = child->ops[i].id;
  }
  ASSERT_GE(keep, 0);
  ASSERT_GE(gone, 0);
  // The child's IDs are its own, from 0: the inherited in order, then its new one.
  for (std::size_t i = 0; i < inherited; ++i) {
    EXPECT_EQ(child->ops[i].id, static_cast<long long>(i)) << ops_text(child->ops);
  }
  const std::vector<op> own(child->ops.begin() + static_cast<long>(inherited), child->ops.end());
  ASSERT_EQ(own.size(), 4u) << ops_text(own);
  EXPECT_EQ(own[0], (op{'f', gone, -1}));
  EXPECT_EQ(own[1], (op{'r', keep, 3003}));
  EXPECT_EQ(own[2], (op{'a', static_cast<long long>(inherited), 3004}));
  EXPECT_EQ(own[3], (op{'f', own[2].id, -1}));

  const trace* parent = ts[0].path == child->path ? &ts[1] : &ts[0];
  int parent_marks = 0;
  for (const op& o : parent->ops)
    parent_marks += o.size == 3001 || o.size == 3002 || o.size == 3005;
  EXPECT_EQ(parent_marks, 3);
}

TEST(RecordExec, EachProgramAProcessRunsHasATraceOfItsOwn) {
  const std::string prefix = temp_dir("record-exec") + "/t";
  const outcome r = record(prefix, {calls, "exec"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto at = r.out.find("pid=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string pid = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
  const std::vector<trace> ts = traces(prefix, r.err);
  ASSERT_EQ(ts.size(), 2u);
  const trace* before = trace_named(ts, "/t." + pid + ".heapfit-record-calls.hft");
  const trace* after = trace_named(ts, "/t." + pid + ".2.heapfit-record-calls.hft");
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  auto has = [](const trace& t, long long size) {
    for (const op& o : t.ops) {
      if (o.kind == 'a' && o.size == size) return true;
    }
    return false;
  };
  EXPECT_EQ(before->command_line, calls + " exec");
  EXPECT_EQ(after->command_line, calls + " exec-again");
  EXPECT_TRUE(has(*before, 6001));  // buffered until the exec flushed it
  EXPECT_FALSE(has(*before, 6002));
  EXPECT_TRUE(has(*after, 6002));
  EXPECT_FALSE(has(*after, 6001));
}

std::string value_after(const std::string& out, const std::string& key) {
  const auto at = out.find(key);
  if (at == std::string::npos) return "";
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

std::size_t index_of(const std::vector<op>& ops, const op& o, std::size_t from = 0) {
  for (std::size_t i = from; i < ops.size(); ++i) {
    if (ops[i] == o) return i;
  }
  return ops.size();
}

// 5 GiB, grown by a byte and inherited by a fork's child: each size whole in
// both traces, which replay where the heap limit holds them and fail by name
// where it does not.
TEST(RecordLarge, AllocationsPastThirtyTwoBitsAreRecordedAndReplayed) {
  const std::string prefix = temp_dir("record-large") + "/t";
  const outcome r = record(prefix, {calls, "big"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (r.out.find("big=1") == std::string::npos) {
    GTEST_SKIP() << "malloc of 5 GiB is refused here (an address-space limit?): " << r.out;
  }
  const std::string child_pid = value_after(r.out, "child=");
  const std::vector<trace> ts = traces(prefix, r.err);
  ASSERT_EQ(ts.size(), 2u);
  const trace* child = trace_named(ts, "." + child_pid + ".heapfit-record-calls.hft");
  ASSERT_NE(child, nullptr);
  const trace& parent = ts[0].path == child->path ? ts[1] : ts[0];
  EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;

  constexpr long long five = 5ll << 30;
  long long id = -1;
  for (const op& o : parent.ops) {
    if (o.kind == 'a' && o.size == five) id = o.id;
  }
  ASSERT_GE(id, 0) << ops_text(parent.ops);
  const std::size_t allocated = index_of(parent.ops, op{'a', id, five});
  const std::size_t grown = index_of(parent.ops, op{'r', id, five + 1}, allocated);
  EXPECT_LT(index_of(parent.ops, op{'f', id, -1}, grown), parent.ops.size());
  EXPECT_GE(parent.heap, static_cast<unsigned long long>(five + 1));
  long long inherited = -1;
  for (const op& o : child->ops) {
    if (o.kind == 'a' && o.size == five + 1) inherited = o.id;
  }
  ASSERT_GE(inherited, 0) << ops_text(child->ops);
  EXPECT_LT(index_of(child->ops, op{'f', inherited, -1}), child->ops.size());

  // Growing the last block moves it: 16 GB holds both.
  for (const trace* t : {&parent, child}) {
    const outcome fits =
        run({HEAPFIT_BINARY, "--replay", "--policy=F", "--heap-limit=16G", t->path});
    EXPECT_EQ(fits.exit_code, 0) << t->path << "\n" << fits.err;
    EXPECT_EQ(fits.err, "") << t->path;
  }
  // Too large for 1 GB: both requests fail and are named; the free after
  // them frees an id that holds nothing, which is no error.
  const outcome tight =
      run({HEAPFIT_BINARY, "--replay", "--policy=F", "--heap-limit=1G", parent.path});
  EXPECT_EQ(tight.exit_code, 1);
  const std::string limit = " bytes and a header (limit 1073741824 bytes)\n";
  const std::string at = "heapfit: " + parent.path + ":";
  EXPECT_EQ(tight.err, at + std::to_string(allocated + 2) +
                           ": allocate: cannot allocate 5368709120 bytes for id " +
                           std::to_string(id) + ": the heap cannot grow by 5368709120" + limit +
                           at + std::to_string(grown + 2) + ": resize: cannot resize id " +
                           std::to_string(id) +
                           " to 5368709121 bytes: the heap cannot grow by 5368709121" + limit);
}

// A copy of the test program under each name: the trace is named after the
// executable, made safe for a file name, and the launcher shows the command
// line with every byte outside printable ASCII escaped.
TEST(RecordNames, EachTraceIsNamedAfterItsProgramMadeSafe) {
  const std::string dir = temp_dir("record-names");
  struct naming {
    std::string file;   // the copy's name
    std::string name;   // the NAME in FILE.PID.NAME.hft
    std::string shown;  // the copy's name as the command line shows it
  };
  const naming namings[] = {
      {"odd name\\\x01\n\xc3\xa9", "odd_name_____", "odd name\\x5c\\x01\\x0a\\xc3\\xa9"},
      {".hidden", "_hidden", ".hidden"},
      {"2.x", "_2.x", "2.x"},  // never read as the N of FILE.PID.N.NAME
      {"2", "_2", "2"},
      {"0042", "_0042", "0042"},
      {"x2", "x2", "x2"},
      // Nothing left once the mark of a deleted file is taken off.
      {" (deleted)", "program", " (deleted)"},
      {"7z-tool_1.0", "7z-tool_1.0", "7z-tool_1.0"},
      {std::string(80, 'p'), std::string(64, 'p'), std::string(80, 'p')},
  };
  int n = 0;
  for (const naming& k : namings) {
    SCOPED_TRACE(k.name);
    const std::string copy = dir + "/" + k.file;
    std::filesystem::copy_file(calls, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const std::string prefix = dir + "/t" + std::to_string(n++);
    const outcome r = record(prefix, {copy, "churn", "10"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<trace> ts = traces(prefix, r.err);
    ASSERT_EQ(ts.size(), 1u) << r.err;
    const std::string rest = ts[0].path.substr(prefix.size());  // .PID.NAME.hft
    const auto pid_end = rest.find('.', 1);
    ASSERT_NE(pid_end, std::string::npos) << ts[0].path;
    EXPECT_EQ(rest.substr(0, 1), ".");
    EXPECT_EQ(rest.find_first_not_of("0123456789", 1), pid_end) << ts[0].path;
    EXPECT_EQ(rest.substr(pid_end), "." + k.name + ".hft");
    EXPECT_EQ(ts[0].command_line, dir + "/" + k.shown + " churn 10");
    // Nothing in heapfit reads the name.
    const outcome replay = run({HEAPFIT_BINARY, "--replay", "--policy=B", ts[0].path});
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
  }
}

// An executable removed before it runs is named as it was: /proc/self/exe
// marks it " (deleted)", which the name leaves out.
TEST(RecordNames, AProgramWhoseExecutableWasDeletedKeepsItsName) {
  const std::string dir = temp_dir("record-deleted");
  const std::string copy = dir + "/gone-tool";
  std::filesystem::copy_file(calls, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string prefix = dir + "/t";
  const outcome r = record(prefix, {copy, "exec-deleted", copy, "churn", "10"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(copy));
  const std::vector<trace> ts = traces(prefix, r.err);
  ASSERT_EQ(ts.size(), 2u) << r.err;
  const trace* again = nullptr;
  for (const trace& t : ts) {
    if (t.path.find(".2.") != std::string::npos) again = &t;
  }
  ASSERT_NE(again, nullptr) << r.err;
  EXPECT_EQ(again->path.substr(again->path.rfind(".2.")), ".2.gone-tool.hft") << r.err;
  EXPECT_EQ(again->command_line, copy + " churn 10");
}

// --no-follow records the process started, and the programs it runs by exec
// in itself; the processes it starts, by fork or a shell, run unrecorded.
TEST(RecordNoFollow, OnlyTheProcessStartedIsRecorded) {
  const std::string dir = temp_dir("record-no-follow");
  struct run_case {
    const char* name;
    std::vector<std::string> argv;
    std::size_t followed;      // traces written without --no-follow, at least
    std::size_t not_followed;  // with it
  };
  const run_case cases[] = {
      {"fork", {calls, "fork"}, 2, 1},
      {"sh", {"sh", "-c", calls + " churn 10; " + calls + " churn 20"}, 3, 1},
      {"exec", {calls, "exec"}, 2, 2},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome followed = record(dir + "/f-" + c.name, c.argv);
    ASSERT_EQ(followed.exit_code, 0) << followed.err;
    EXPECT_GE(traces(dir + "/f-" + c.name, followed.err).size(), c.followed);

    const std::string prefix = dir + "/n-" + c.name;
    const outcome r = record(prefix, c.argv, "", {"--no-follow"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<trace> ts = traces(prefix, r.err);
    ASSERT_EQ(ts.size(), c.not_followed) << r.err;
    // One process: every file names the same pid.
    const std::string pid =
        ts[0].path.substr(prefix.size(), ts[0].path.find('.', prefix.size() + 1) - prefix.size());
    for (const trace& t : ts) EXPECT_EQ(t.path.rfind(prefix + pid + ".", 0), 0u) << t.path;
    EXPECT_EQ(ts[0].command_line.substr(0, c.argv[0].size()), c.argv[0]);
  }
  // The forked child's calls are in no trace: only the parent's marks.
  const outcome r = record(dir + "/n-fork2", {calls, "fork"}, "", {"--no-follow"});
  const std::vector<trace> ts = traces(dir + "/n-fork2", r.err);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].path.find("." + value_after(r.out, "child=") + "."), std::string::npos);
  int marks = 0;
  for (const op& o : ts[0].ops) marks += o.size == 3001 || o.size == 3002 || o.size == 3005;
  EXPECT_EQ(marks, 3);
  for (const op& o : ts[0].ops) EXPECT_NE(o.size, 3004) << "the child's own allocation";
}

TEST(RecordLauncher, BadCommandLinesAndMissingPrograms) {
  const std::string prefix = temp_dir("record-launcher") + "/t";
  struct line {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  const line lines[] = {
      {{recorder}, 2, "no program to run"},
      {{recorder, "-o"}, 2, "-o needs a file name"},
      {{recorder, "--bogus", "true"}, 2, "unknown option --bogus"},
      {{recorder, "-o", prefix, "--", "/nonexistent/program"},
       127,
       "cannot run /nonexistent/program"},
  };
  for (const line& l : lines) {
    const outcome r = run(l.args);
    EXPECT_EQ(r.exit_code, l.exit_code) << l.says;
    EXPECT_NE(r.err.find(l.says), std::string::npos) << r.err;
  }
}

// The help is written, or the launcher fails as heapfit does.
TEST(RecordLauncher, HelpThatCannotBeWrittenIsAFailure) {
  const outcome help = run({recorder, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: heapfit-record ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  setup full;
  full.stdout_path = "/dev/full";
  const outcome failed = run({recorder, "--help"}, "", full);
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.err,
            "heapfit-record: write error: " + std::string(std::strerror(ENOSPC)) + "\n");
  const outcome heapfit = run({HEAPFIT_BINARY, "--help"}, "", full);
  EXPECT_EQ(heapfit.exit_code, 2);
  EXPECT_EQ(heapfit.err, "heapfit: write error: " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST(RecordReplay, EveryTraceReplays) {
  const outcome help = run({HEAPFIT_BINARY, "--help"});
  if ((help.out + help.err).find("--replay") == std::string::npos) {
    GTEST_SKIP() << "heapfit has no --replay in this build: the traces are not replayed";
  }
  const std::string dir = temp_dir("record-replay");
  const std::vector<std::vector<std::string>> programs = {
      {calls, "calls", "2", "50"}, {calls, "fork"}, {"sh", "-c", "ls -l /usr | sort"}};
  int n = 0;
  for (const auto& program : programs) {
    const std::string prefix = dir + "/p" + std::to_string(n++);
    const outcome r = record(prefix, program);
    for (const trace& t : traces(prefix, r.err)) {
      const outcome replay = run({HEAPFIT_BINARY, "--replay", "--policy=F", t.path});
      EXPECT_EQ(replay.exit_code, 0) << t.path << "\n" << replay.err;
    }
  }
}

// A block grown in place before a fork is inherited at its new size.
TEST(RecordFork, ABlockResizedInPlaceIsInheritedAtItsNewSize) {
  const std::string prefix = temp_dir("record-fork-realloc") + "/t";
  const outcome r = record(prefix, {calls, "realloc-fork"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (r.out.find("in-place=1") == std::string::npos) {
    GTEST_SKIP() << "realloc moved the block here: " << r.out;
  }
  const long long size = std::stoll(value_after(r.out, "size="));
  ASSERT_GT(size, 7001);
  const std::vector<trace> ts = traces(prefix, r.err);
  ASSERT_EQ(ts.size(), 2u);
  const trace* child =
      trace_named(ts, "." + value_after(r.out, "child=") + ".heapfit-record-calls.hft");
  ASSERT_NE(child, nullptr);
  // The child's first own operation frees the block: its `a` is among the inherited.
  std::size_t first_free = 0;
  while (first_free < child->ops.size() && child->ops[first_free].kind == 'a') ++first_free;
  ASSERT_LT(first_free, child->ops.size()) << ops_text(child->ops);
  const long long id = child->ops[first_free].id;
  EXPECT_EQ(child->ops[first_free], (op{'f', id, -1}));
  EXPECT_EQ(child->ops[static_cast<std::size_t>(id)], (op{'a', id, size})) << ops_text(child->ops);
}

// A signal the program handles itself and then lets end it: the library
// flushes before the default action however the program brought it back.
TEST(RecordSignals, OperationsAreWrittenBeforeADefaultActionTheProgramRestores) {
  const std::string dir = temp_dir("record-reraise");
  struct ending {
    const char* how;
    int signal;
  };
  const ending endings[] = {
      {"signal", SIGTERM},
      {"sigaction", SIGSEGV},
      {"resethand", SIGSEGV},
      {"sysv", SIGTERM},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.how);
    const std::string prefix = dir + "/" + e.how;
    const outcome r = record(prefix, {calls, "reraise", e.how});
    EXPECT_EQ(r.signal, e.signal) << r.err;
    // The program sees its own actions, not the library's.
    EXPECT_NE(r.out.find("default=1"), std::string::npos) << r.out;
    if (std::string(e.how) == "resethand") {
      EXPECT_NE(r.out.find("resethand=1"), std::string::npos) << r.out;
    }
    const std::vector<trace> ts = traces(prefix, r.err);
    ASSERT_EQ(ts.size(), 1u) << r.err;
    ASSERT_FALSE(ts[0].ops.empty()) << r.err;
    EXPECT_EQ(ts[0].ops.back(), (op{'a', ts[0].ops.back().id, 5005}));
    EXPECT_EQ(r.err.find(" holds "), std::string::npos) << r.err;
  }
}

// SIGKILL gives the library no chance: the launcher says what is missing.
TEST(RecordSignals, TheLauncherSaysWhenATraceLacksOperationsTheProcessMade) {
  const std::string prefix = temp_dir("record-kill") + "/t";
  const outcome r = record(prefix, {calls, "signal", "KILL"});
  EXPECT_EQ(r.signal, SIGKILL);
  const std::vector<trace> ts = traces(prefix, r.err);
  ASSERT_EQ(ts.size(), 1u) << r.err;
  for (const op& o : ts[0].ops) EXPECT_NE(o.size, 5005) << "written though only buffered";
  const std::string says =
      "heapfit-record: " + ts[0].path + " holds " + std::to_string(ts[0].count) + " of the " +
      std::to_string(ts[0].count + 1) + (ts[0].count == 0 ? " operation" : " operations") +
      " the process made: it ended before writing the rest";
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
}

std::string read_proc(const std::string& path) { return read_file(path); }

// sort handles SIGTERM itself, then restores SIG_DFL and raises it again.
TEST(RecordSignals, SortEndedBySigtermKeepsItsOperations) {
  if (find_program("sort").empty()) GTEST_SKIP() << "sort is not installed";
  const std::string prefix = temp_dir("record-sort-term") + "/t";
  const std::string err_path = temp_file("sort-term-err", "");
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t launcher = fork();
  if (launcher == 0) {
    dup2(input[0], 0);
    close(input[1]);
    const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    const int out = open("/dev/null", O_WRONLY);
    if (err < 0 || out < 0) _exit(125);
    dup2(out, 1);
    dup2(err, 2);
    alarm(100);
    execl(recorder.c_str(), recorder.c_str(), "-o", prefix.c_str(), "--", "sort", "-S", "1G",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  ASSERT_GT(launcher, 0);
  // Waits until sort has read a line, and so has set its own handlers, then
  // ends it through the launcher. The recording library catches SIGTERM as
  // soon as it loads, so sort's signal mask cannot tell its handlers are set.
  ASSERT_EQ(write(input[1], "b\na\n", 4), 4);
  bool caught = false;
  const std::string children =
      "/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children";
  for (int i = 0; i < 2000 && !caught; ++i) {
    std::istringstream pids(read_proc(children));
    std::string pid;
    int unread = -1;
    caught = pids >> pid && read_proc("/proc/" + pid + "/comm") == "sort\n" &&
             ioctl(input[1], FIONREAD, &unread) == 0 && unread == 0;
    if (!caught) usleep(5000);
  }
  kill(launcher, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  close(input[1]);
  const std::string err = read_file(err_path);
  ASSERT_TRUE(caught) << "sort never read its input\n" << err;
  ASSERT_TRUE(WIFSIGNALED(status)) << err;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  const std::vector<trace> ts = traces(prefix, err);
  ASSERT_EQ(ts.size(), 1u) << err;
  EXPECT_GT(ts[0].count, 0u) << err;
  EXPECT_EQ(err.find(" holds "), std::string::npos) << err;
}

// A SIGTERM to the launcher's process group reaches the program twice: from
// the group, and passed on by the launcher. The second must not end the
// program before the library has written what it holds.
TEST(RecordSignals, AProcessGroupsSigtermKeepsEveryOperation) {
  const std::string dir = temp_dir("record-group-term");
  const std::string err_path = temp_file("group-term-err", "");
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = dir + "/r" + std::to_string(round);
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t launcher = fork();
    if (launcher == 0) {
      setpgid(0, 0);
      close(output[0]);
      const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
      if (err < 0) _exit(125);
      dup2(output[1], 1);
      dup2(err, 2);
      execl(recorder.c_str(), recorder.c_str(), "-o", prefix.c_str(), "--", calls.c_str(), "wait",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(launcher, 0);
    close(output[1]);
    setpgid(launcher, launcher);  // as the child does, whichever runs first
    pollfd ready = {output[0], POLLIN, 0};
    char said[64] = {};
    const bool heard = poll(&ready, 1, 30000) == 1 && read(output[0], said, sizeof said - 1) > 0;
    kill(-launcher, heard ? SIGTERM : SIGKILL);
    // More of the same, straight to the program, make the race likelier.
    const std::string line = said;
    const pid_t program = line.rfind("ready pid=", 0) == 0 ? std::stoi(line.substr(10)) : 0;
    for (int i = 0; i < 20 && program > 0; ++i) kill(program, SIGTERM);
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    const std::string err = read_file(err_path);
    ASSERT_GT(program, 0) << said << err;
    ASSERT_TRUE(WIFSIGNALED(status)) << err;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const std::vector<trace> ts = traces(prefix, err);
    ASSERT_EQ(ts.size(), 1u) << err;
    // The program's own allocation, and stdout's buffer after it.
    EXPECT_TRUE(std::any_of(ts[0].ops.begin(), ts[0].ops.end(), [](const op& o) {
      return o.kind == 'a' && o.size == 5005;
    })) << ops_text(ts[0].ops);
    ASSERT_EQ(err.find(" holds "), std::string::npos) << err;
  }
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The launcher running `calls wait [SIG]` in a process group of its own,
// its standard error to `err_path`, the signals `ignored` ignored as it
// starts; started() once the program said it is ready.
struct waiting_program {
  pid_t launcher = -1;
  pid_t program = -1;
  int out = -1;          // the read end of the program's standard output
  std::string out_text;  // what it wrote, up to its ready line

  waiting_program(const std::string& prefix, const std::string& err_path,
                  const std::vector<std::string>& wait_args, const std::vector<int>& ignored = {}) {
    std::vector<std::string> args = {recorder, "-o", prefix, "--", calls, "wait"};
    args.insert(args.end(), wait_args.begin(), wait_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int output[2];
    if (pipe(output) != 0) return;
    launcher = fork();
    if (launcher == 0) {
      setpgid(0, 0);
      close(output[0]);
      const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
      if (err < 0) _exit(125);
      dup2(output[1], 1);
      dup2(err, 2);
      default_signals();
      for (const int sig : ignored) signal(sig, SIG_IGN);
      alarm(100);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(output[1]);
    out = output[0];
    if (launcher < 0) return;
    setpgid(launcher, launcher);  // as the child does, whichever runs first
    // Up to the ready line, however slowly it comes.
    for (;;) {
      const auto at = out_text.find("ready pid=");
      if (at != std::string::npos && out_text.find('\n', at) != std::string::npos) {
        program = std::stoi(out_text.substr(at + 10));
        break;
      }
      pollfd ready = {out, POLLIN, 0};
      char chunk[256];
      ssize_t got = 0;
      if (poll(&ready, 1, 30000) != 1 || (got = read(out, chunk, sizeof chunk)) <= 0) break;
      out_text.append(chunk, static_cast<std::size_t>(got));
    }
    if (program <= 0) kill(-launcher, SIGKILL);
  }
  bool started() const { return program > 0; }

  // The launcher's status once it ended (-1 when it did not within a
  // generous bound); whatever is left of the group is killed, and the rest
  // of the output read.
  int finish() {
    int status = -1;
    for (int i = 0; launcher > 0 && i < 6000; ++i) {
      const pid_t done = waitpid(launcher, &status, WNOHANG);
      if (done == launcher) break;
      status = -1;
      usleep(10000);
    }
    if (launcher > 0) {
      kill(-launcher, SIGKILL);
      if (status == -1) waitpid(launcher, nullptr, 0);
    }
    char chunk[256];
    ssize_t got;
    while ((got = read(out, chunk, sizeof chunk)) > 0) {
      out_text.append(chunk, static_cast<std::size_t>(got));
    }
    close(out);
    return status;
  }
};

bool has_marker(const trace& t) {
  return std::any_of(t.ops.begin(), t.ops.end(),
                     [](const op& o) { return o.kind == 'a' && o.size == 5005; });
}

// A signal sent to the program, which sleeps holding buffered operations:
// when its action is the default, the operations are written before the
// default ends the program; a handler the program set for it is its own.
TEST(RecordSignals, ASignalFromOutsideWritesFirstUnlessTheProgramHandlesIt) {
  const std::string dir = temp_dir("record-outside");
  const std::string err_path = temp_file("outside-err", "");
  struct sent {
    const char* name;  // as the helper program takes it
    int signal;
    bool handled;  // the program set a handler of its own for it
  };
  const sent sents[] = {
      {"PWR", SIGPWR, false},   {"PROF", SIGPROF, false},     {"VTALRM", SIGVTALRM, false},
      {"IO", SIGIO, false},     {"STKFLT", SIGSTKFLT, false}, {"RTMAX", SIGRTMAX, false},
      {"USR1", SIGUSR1, false}, {"PWR", SIGPWR, true},        {"RTMIN", SIGRTMIN, true},
      {"USR2", SIGUSR2, true},
  };
  int n = 0;
  for (const sent& s : sents) {
    SCOPED_TRACE(std::string(s.name) + (s.handled ? " handled" : ""));
    const std::string prefix = dir + "/t" + std::to_string(n++);
    waiting_program w(prefix, err_path,
                      s.handled ? std::vector<std::string>{s.name} : std::vector<std::string>{});
    if (w.started()) kill(w.program, s.signal);
    const int status = w.finish();
    const std::string err = read_file(err_path);
    ASSERT_TRUE(w.started()) << w.out_text << err;
    if (s.handled) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status << "\n" << err;
      EXPECT_NE(w.out_text.find("default=1\n"), std::string::npos) << w.out_text;
      EXPECT_NE(w.out_text.find("caught\n"), std::string::npos) << w.out_text;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == s.signal) << status << "\n" << err;
    }
    const std::vector<trace> ts = traces(prefix, err);
    ASSERT_EQ(ts.size(), 1u) << err;
    EXPECT_TRUE(has_marker(ts[0])) << ops_text(ts[0].ops);
    EXPECT_EQ(err.find(" holds "), std::string::npos) << err;
  }
}

// The set of signals /proc/PID/status names in FIELD (SigIgn, SigCgt):
// signal N is bit N - 1.
std::uint64_t proc_signals(pid_t pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

bool in_set(std::uint64_t set, int sig) { return (set >> (sig - 1) & 1) != 0; }

// Like a shell: a signal whose default action ends the process (SIGHUP,
// SIGTERM, SIGUSR1, SIGALRM, a real-time one...) sent to the launcher alone
// is passed on, and the launcher ends as the program ended, its directory
// gone; SIGINT and SIGQUIT sent to it alone are the program's to take, and
// do not end the launcher; from the terminal they reach the program too. A
// signal the launcher started with ignored stays ignored, in the program
// too.
TEST(RecordSignals, TheLauncherPassesOnHangupAndLeavesInterruptToTheProgram) {
  const std::string dir = temp_dir("record-launcher-signals");
  const std::string err_path = temp_file("launcher-signals-err", "");
  struct sending {
    const char* name;
    bool to_group;  // to the launcher's process group, as the terminal sends
    std::vector<int> signals;
    int ends_by;
    std::vector<std::string> wait_args = {};  // the program's own handler
    std::vector<int> ignored = {};            // ignored as the launcher starts
  };
  const sending sendings[] = {
      {"hup alone", false, {SIGHUP}, SIGHUP},
      {"hup to the group", true, {SIGHUP}, SIGHUP},
      {"int to the group", true, {SIGINT}, SIGINT},
      {"quit to the group", true, {SIGQUIT}, SIGQUIT},
      {"int alone, then term", false, {SIGINT, SIGTERM}, SIGTERM},
      {"quit alone, then term", false, {SIGQUIT, SIGTERM}, SIGTERM},
      {"usr1 alone", false, {SIGUSR1}, SIGUSR1},
      {"usr2 alone", false, {SIGUSR2}, SIGUSR2},
      {"alrm alone", false, {SIGALRM}, SIGALRM},
      {"pwr alone", false, {SIGPWR}, SIGPWR},
      {"vtalrm alone", false, {SIGVTALRM}, SIGVTALRM},
      {"xcpu alone", false, {SIGXCPU}, SIGXCPU},
      {"rtmin+3 alone", false, {SIGRTMIN + 3}, SIGRTMIN + 3},
      {"rtmax alone", false, {SIGRTMAX}, SIGRTMAX},
      // Sent from outside, not raised by a write of the launcher's own.
      {"pipe alone", false, {SIGPIPE}, SIGPIPE},
      {"xfsz alone", false, {SIGXFSZ}, SIGXFSZ},
      {"usr1 ignored, then term", false, {SIGUSR1, SIGTERM}, SIGTERM, {"USR1"}, {SIGUSR1}},
      {"rtmin ignored, then hup", false, {SIGRTMIN, SIGHUP}, SIGHUP, {"RTMIN"}, {SIGRTMIN}},
  };
  int n = 0;
  for (const sending& s : sendings) {
    SCOPED_TRACE(s.name);
    const std::string sub = dir + "/" + std::to_string(n++);
    std::filesystem::create_directory(sub);
    const std::string prefix = sub + "/t";
    waiting_program w(prefix, err_path, s.wait_args, s.ignored);
    if (w.started() && !s.ignored.empty()) {
      // Once the launcher has set its actions (SIGTERM and SIGRTMAX among
      // them), the signals it started with ignored are ignored still.
      for (int i = 0; i < 6000; ++i) {
        const std::uint64_t caught = proc_signals(w.launcher, "SigCgt");
        if (in_set(caught, SIGTERM) && in_set(caught, SIGRTMAX)) break;
        usleep(10000);
      }
      const std::uint64_t ignored = proc_signals(w.launcher, "SigIgn");
      for (const int sig : s.ignored) EXPECT_TRUE(in_set(ignored, sig)) << sig;
    }
    for (const int sig : s.signals) {
      if (w.started()) kill(s.to_group ? -w.launcher : w.launcher, sig);
    }
    const int status = w.finish();
    const std::string err = read_file(err_path);
    ASSERT_TRUE(w.started()) << w.out_text << err;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == s.ends_by) << status << "\n" << err;
    EXPECT_NE(err.find("killed by signal " + std::to_string(s.ends_by) + " "), std::string::npos)
        << err;
    // The program inherited the ignored signal: not its default, and its
    // own handler for it never ran.
    if (!s.ignored.empty()) {
      EXPECT_NE(w.out_text.find("default=0\n"), std::string::npos) << w.out_text;
      EXPECT_EQ(w.out_text.find("caught"), std::string::npos) << w.out_text;
    }
    for (const std::string& left : entries(sub)) {
      EXPECT_NE(left.rfind(".heapfit-record.", 0), 0u) << left << " left\n" << err;
    }
    const std::vector<trace> ts = traces(prefix, err);
    EXPECT_EQ(ts.size(), 1u) << err;
    if (ts.size() != 1) continue;
    EXPECT_TRUE(has_marker(ts[0])) << ops_text(ts[0].ops);
    EXPECT_EQ(err.find(" holds "), std::string::npos) << err;
  }
}

// A SIGTERM (or another signal the launcher passes on) that comes at any
// moment of the launcher's start, from just after its exec on: the launcher
// ends by it, leaves no directory of its own, and when the program had not
// loaded the library says which signal ended it before it could.
TEST(RecordSignals, ASigtermAtTheLaunchersStartLeavesNothingAndNamesTheSignal) {
  const std::string dir = temp_dir("record-start-term");
  const std::string err_path = temp_file("start-term-err", "");
  const std::string launcher_exe = std::filesystem::canonical(recorder).string();
  const int sent[] = {SIGTERM, SIGUSR1, SIGALRM, SIGPWR, SIGRTMIN + 1};
  int without_trace = 0;
  for (int round = 0; round < 150; ++round) {
    const int sig = sent[round % std::size(sent)];
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig));
    const std::string prefix = dir + "/t";
    const pid_t launcher = fork();
    if (launcher == 0) {
      setpgid(0, 0);
      const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
      const int out = open("/dev/null", O_WRONLY);
      if (err < 0 || out < 0) _exit(125);
      dup2(out, 1);
      dup2(err, 2);
      default_signals();
      alarm(100);
      execl(recorder.c_str(), recorder.c_str(), "-o", prefix.c_str(), "--", calls.c_str(), "wait",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(launcher, 0);
    setpgid(launcher, launcher);
    // From the launcher's exec on, at a later moment each round: the
    // directory, the fork and the program's load each take some of them.
    const std::string exe = "/proc/" + std::to_string(launcher) + "/exe";
    for (int i = 0; i < 1000000; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink(exe, ec) == launcher_exe) break;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 50 * 60);
    while (std::chrono::steady_clock::now() < at) {
    }
    kill(launcher, sig);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    kill(-launcher, SIGKILL);  // a program the launcher left behind
    const std::string err = read_file(err_path);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << err;
    for (const std::string& left : entries(dir)) {
      ASSERT_NE(left.rfind(".heapfit-record.", 0), 0u) << left << " left\n" << err;
      std::filesystem::remove(dir + "/" + left);
    }
    EXPECT_EQ(err.find("statically linked"), std::string::npos) << err;
    if (err.find("did not load") != std::string::npos) {
      ++without_trace;
      EXPECT_NE(err.find(" did not load the recording library before signal " +
                         std::to_string(sig) + " (" + strsignal(sig) + ") ended it\n"),
                std::string::npos)
          << err;
    }
  }
  std::cout << without_trace << " of 150 programs ended before they loaded the library\n";
}

// A relative FILE still reaches every process after the program changes
// its directory, by cd in a shell or by exec after it.
TEST(RecordPaths, ProcessesStartedAfterAChdirAreRecorded) {
  const std::string dir = temp_dir("record-chdir");
  std::filesystem::create_directory(dir + "/rel");
  const outcome r = record(
      "rel/t",
      {"sh", "-c", "cd / && " + calls + " churn 10 && cd /tmp && exec " + calls + " churn 20"}, "",
      {}, in_dir(dir));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The launcher names the traces as it was given them, relative to its directory.
  std::string err = r.err;
  const std::string relative = "wrote rel/", absolute = "wrote " + dir + "/rel/";
  for (std::size_t at = 0; (at = err.find(relative, at)) != std::string::npos;
       at += absolute.size()) {
    err.replace(at, relative.size(), absolute);
  }
  const std::vector<trace> ts = traces(dir + "/rel/t", err);
  std::size_t churns = 0;
  for (const trace& t : ts) churns += t.command_line.rfind(calls + " churn ", 0) == 0;
  EXPECT_EQ(churns, 2u) << r.err;
  EXPECT_GE(ts.size(), 3u) << r.err;
}

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link or a file where the trace goes is left as it is; the trace takes
// the next free name, and the launcher says so.
TEST(RecordPaths, NoFileTheRunDidNotMakeIsFollowedOrReplaced) {
  const std::string dir = temp_dir("record-plant");
  const std::string victim = dir + "/victim";
  for (const std::string kind : {"link", "file"}) {
    SCOPED_TRACE(kind);
    { std::ofstream(victim) << "precious\n"; }
    const std::string prefix = dir + "/" + kind;
    const outcome r = record(prefix, {calls, "plant", kind, prefix, victim});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string planted = value_after(r.out, "trace=");
    ASSERT_FALSE(planted.empty()) << r.out;
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_EQ(is_link(planted), kind == "link");
    EXPECT_EQ(is_link(planted + ".part"), kind == "link");
    if (kind == "file") {
      EXPECT_EQ(read_file(planted), victim);
    }
    const std::string instead = planted.substr(0, planted.size() - 4) + "-2.hft";
    EXPECT_NE(r.err.find("heapfit-record: " + planted +
                         " is there already and is left as it is\n"
                         "heapfit-record: wrote " +
                         instead + " ("),
              std::string::npos)
        << r.err;
    trace t;
    EXPECT_EQ(parse(read_file(instead), t), "");
    EXPECT_TRUE(std::any_of(t.ops.begin(), t.ops.end(), [](const op& o) { return o.size == 5005; }))
        << ops_text(t.ops);
    std::filesystem::remove(planted);
    std::filesystem::remove(planted + ".part");
  }
}

// -o /dev/null records nothing: the program runs as it would alone.
TEST(RecordPaths, DevNullRecordsNothing) {
  const std::string dir = temp_dir("record-dev-null");
  const outcome r = run(
      {recorder, "-o", "/dev/null", "--", "sh", "-c", "echo $LD_PRELOAD; echo made > made; exit 3"},
      "", in_dir(dir));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"made"});
  const outcome missing = run({recorder, "-o", "/dev/null", "--", "/nonexistent/program"});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_EQ(missing.err,
            "heapfit-record: cannot run /nonexistent/program: No such file or directory\n");
}

// A full disk, as a limit on file sizes: the launcher says what could not be
// written, leaves nothing behind, and fails; the program runs as it would
// without the launcher, whatever it does with SIGXFSZ, and its own failing
// status is the launcher's.
TEST(RecordErrors, AFullDiskIsAFailureThatLeavesNothingBehind) {
  const std::string dir = temp_dir("record-full");
  constexpr unsigned long long limit = 64 * 1024;
  struct limited {
    const char* name;
    std::vector<std::string> argv;
    bool ignore_xfsz;
    int exit_code;
    const char* out;  // what the program writes
  };
  const limited runs[] = {
      {"ignored", {calls, "churn", "100000"}, true, 2, ""},
      {"default", {calls, "churn", "100000"}, false, 2, ""},
      {"handled", {calls, "churn-xfsz", "100000"}, false, 2, "xfsz=0 kept=1 blocked=0\n"},
      {"status", {"sh", "-c", calls + " churn 100000; exit 3"}, false, 3, ""},
  };
  for (const limited& l : runs) {
    SCOPED_TRACE(l.name);
    std::filesystem::create_directory(dir + "/" + l.name);
    const std::string prefix = dir + "/" + l.name + "/t";
    const outcome r = record(prefix, l.argv, "", {}, under_limit(limit, l.ignore_xfsz));
    EXPECT_EQ(r.exit_code, l.exit_code) << r.err;
    EXPECT_EQ(r.out, l.out);
    EXPECT_EQ(r.err.find("killed by signal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("heapfit-record: cannot write " + prefix + "."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not load"), std::string::npos) << r.err;
    // The shell's trace is small enough to be written.
    for (const std::string& left : entries(dir + "/" + l.name)) {
      EXPECT_EQ(left.find(".heapfit-record-calls."), std::string::npos) << left << "\n" << r.err;
      EXPECT_NE(left.rfind("t.", 0), std::string::npos) << left;
    }
  }
  // Only the program under the limit: the library's writes fail, the
  // launcher writes what it has and says what is missing; the program's
  // SIGXFSZ ignored or at its default.
  for (const std::string trap : {"trap '' XFSZ; ", ""}) {
    SCOPED_TRACE(trap);
    const std::string prefix = dir + "/program" + std::to_string(trap.size());
    std::filesystem::create_directory(prefix);
    const outcome r = record(
        prefix + "/t", {"sh", "-c", trap + "ulimit -f 64 && exec " + calls + " churn 100000"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err.find("killed by signal"), std::string::npos) << r.err;
    const std::vector<trace> ts = traces(prefix + "/t", r.err);
    ASSERT_EQ(ts.size(), 2u) << r.err;
    // The shell's command line names churn too: the program's starts with it.
    const trace* churn = ts[0].command_line.rfind(calls, 0) == 0 ? &ts[0] : &ts[1];
    // 100000 frees and mallocs, then 4096 frees.
    EXPECT_LT(churn->count, 204096u);
    EXPECT_NE(
        r.err.find("heapfit-record: " + churn->path + " holds " + std::to_string(churn->count) +
                   " of the 204096 operations the process made: the recording library "
                   "could not write the rest: File too large\n"),
        std::string::npos)
        << r.err;
  }
}

// Nothing raw of a name or an argument reaches the terminal, and a program
// that cannot run is said so alone.
// The launcher's messages to a standard error no one reads any more (the
// reader of `2>&1 | head -1` gone): its writes fail with EPIPE, the SIGPIPE
// they raise neither ends it nor reaches the program, and it still collects
// every trace, removes its directory and ends as the program ended.
TEST(RecordErrors, TheLaunchersOwnWriteToAClosedPipeDoesNotEndIt) {
  const std::string dir = temp_dir("record-epipe");
  struct ending {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    int signal;
    const char* prefix = "t";  // under the row's directory
  };
  const ending endings[] = {
      {"exit 0", {calls, "churn", "1000"}, 0, 0},
      {"exit 3", {"sh", "-c", calls + " churn 1000; exit 3"}, 3, 0},
      {"usr1", {calls, "signal", "USR1"}, -1, SIGUSR1},
      // The launcher's directory cannot be made: the message fails, and the
      // launcher still exits 2.
      {"no directory", {calls, "churn", "1000"}, 2, 0, "none/t"},
  };
  for (const ending& e : endings) {
    SCOPED_TRACE(e.name);
    const std::string sub = dir + "/" + std::to_string(&e - endings);
    std::filesystem::create_directory(sub);
    setup how;
    how.stderr_unread = true;
    const outcome r = record(sub + "/" + e.prefix, e.argv, "", {}, how);
    EXPECT_EQ(r.exit_code, e.exit_code);
    EXPECT_EQ(r.signal, e.signal);
    if (r.exit_code == 2) continue;
    bool program_traced = false;
    for (const std::string& left : entries(sub)) {
      EXPECT_NE(left.rfind(".heapfit-record.", 0), 0u) << left << " left";
      if (left.find(".heapfit-record-calls.hft") == std::string::npos) continue;
      trace t;
      EXPECT_EQ(parse(read_file(sub + "/" + left), t), "") << left;
      program_traced = !t.ops.empty();
    }
    EXPECT_TRUE(program_traced);
  }
}

TEST(RecordErrors, MessagesEscapeWhatTheyShow) {
  const std::string dir = temp_dir("record-escape");
  const std::string odd = std::string("t\x1b[31m\x07");
  struct line {
    std::vector<std::string> args;
    std::string says;
  };
  const line lines[] = {
      {{recorder, "-o", dir + "/t", "--", dir + "/no" + odd},
       "heapfit-record: cannot run " + dir + "/not\\x1b[31m\\x07: No such file or directory\n"},
      {{recorder, "--bad" + odd, "true"}, "heapfit-record: unknown option --badt\\x1b[31m\\x07\n"},
      {{recorder, "-o", dir + "/" + odd, "--", calls, "churn", "1"},
       "heapfit-record: wrote " + dir + "/t\\x1b[31m\\x07."},
      {{recorder, "-o", dir + "/missing" + odd + "/t", "--", "true"},
       "heapfit-record: cannot make a directory for the traces in " + dir +
           "/missingt\\x1b[31m\\x07: No such file or directory\n"},
  };
  for (const line& l : lines) {
    const outcome r = run(l.args);
    EXPECT_NE(r.err.find(l.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of(std::string("\x1b\x07\0", 3)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not load"), std::string::npos) << r.err;
  }
}

}  // namespace
