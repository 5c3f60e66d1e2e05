// The allocation recorder through its binaries: programs run under
// heapfit-record, and every trace written is read back as the format.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

outcome run(const std::vector<std::string>& args, const std::string& stdin_path = "") {
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(run_count++);
  const std::string out_path = temp_file("out-" + id, "");
  const std::string err_path = temp_file("err-" + id, "");
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    alarm(100);
    execvp(argv[0], argv.data());
    _exit(127);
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
               const std::string& stdin_path = "", const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {recorder, "-o", prefix};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), program.begin(), program.end());
  return run(args, stdin_path);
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
  const std::vector<op> own(child->ops.begin() + static_cast<long>(inherited), child->ops.end());
  ASSERT_EQ(own.size(), 4u) << ops_text(own);
  EXPECT_EQ(own[0], (op{'f', gone, -1}));
  EXPECT_EQ(own[1], (op{'r', keep, 3003}));
  EXPECT_EQ(own[2].kind, 'a');
  EXPECT_EQ(own[2].size, 3004);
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

}  // namespace
