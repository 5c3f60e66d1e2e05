// The binary at the edges of its environment: a tight address-space limit,
// standard input that cannot be read, and a run that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "workload.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEAPFIT_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAPFIT_TESTS_ASAN 1
#endif
#endif

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

const std::string walkthrough = "4 F\ns hello\ns abc\nf 0 10\n";
const std::string walkthrough_report = "1 6\n0 4 abc\n0 10 hello\n";

// 200,000 commands of churn: enough entries and decisions that the program's
// own tables need tens of MiB.
const std::string& churn_script() {
  static const std::string script = generate_workload(workload_kind::churn, 'F', 200000, 3);
  return script;
}

// Without --heap-limit the heap reserves the machine's physical memory, at
// most half of the address space left under a limit, and halves the
// reservation until the system grants it, down to 16 MiB. The binary itself,
// its libraries and buffers, needs about 6 MiB, and each reservation one
// 2 MiB open step beside it.
struct address_space_case {
  const char* name;
  std::size_t limit;
  bool runs;  // otherwise the heap cannot be reserved
};

const address_space_case address_space_cases[] = {
    // Room for the binary, never for the smallest reservation beside it.
    {"TooSmallForAnyHeap", 6 * MiB, false},
    // Under a limit the default heap takes at most half of what is left, so
    // a small limit still runs a small heap.
    {"SmallLimitRunsASmallHeap", 12 * MiB, true},
    // Below any machine's physical memory, so the reservation must halve.
    {"HalvesUntilGranted", 64 * MiB, true},
};

void PrintTo(const address_space_case& c, std::ostream* os) { *os << c.name; }

class AddressSpaceTest : public ::testing::TestWithParam<address_space_case> {};

TEST_P(AddressSpaceTest, DefaultReservationFitsTheLimitOrFailsCleanly) {
#ifdef HEAPFIT_TESTS_ASAN
  GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory; it cannot start under a "
                  "limit on address space";
#endif
  const address_space_case& c = GetParam();
  run_options options;
  options.address_space_limit = c.limit;
  const run_result r = run_heapfit(walkthrough, options);
  if (c.runs) {
    EXPECT_EQ(r.out, walkthrough_report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("heapfit: cannot reserve ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 2) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpaceTest, ::testing::ValuesIn(address_space_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StandardInput, DirectoryIsAReadErrorAlone) {
  run_options options;
  options.stdin_path = temp_dir("stdin-directory");
  const run_result r = run_heapfit("", options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "heapfit: -:1: read error: Is a directory\n");
  EXPECT_EQ(r.status, 2);
}

// Standard input is a pipe whose writer, this test, never writes nor closes
// it: heapfit waits for its script until the time limit kills it.
TEST(RunHeapfit, KillsARunThatOutlastsItsTimeLimit) {
  const std::string fifo = temp_dir("hang") + "/stdin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  run_options options;
  options.stdin_path = fifo;
  options.time_limit_seconds = 1;
  const run_result r = run_heapfit("", options);
  close(writer);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(r.err, "run_heapfit: killed after running 1 s, the time limit\n");
  EXPECT_EQ(r.out, "");
}

// ---- the files views write ----

std::string file_text(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// The names in a directory other than . and ..
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A run refused before it starts (a heap limit no system grants) leaves the
// files it would have written as they stood, and makes no new ones.
TEST(ViewFiles, RefusedRunLeavesThemAsTheyWere) {
  const std::string dir = temp_dir("refused");
  const std::string page = dir + "/p.html";
  const std::string picture = dir + "/p.svg";
  for (const std::string& path : {page, picture}) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("KEEP\n", f);
    std::fclose(f);
  }
  const run_result r = run_heapfit(
      walkthrough, {"--heap-limit=9223372036854775807", "--html=" + page, "--svg=" + picture});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(file_text(page), "KEEP\n");
  EXPECT_EQ(file_text(picture), "KEEP\n");
  const run_result fresh =
      run_heapfit(walkthrough, {"--heap-limit=9223372036854775807", "--html=" + dir + "/new.html"});
  EXPECT_EQ(fresh.status, 2);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"p.html", "p.svg"}));
}

// A run that goes well replaces the file whole, keeping its permissions and
// leaving no temporary file beside it.
TEST(ViewFiles, GoodRunReplacesTheFileWhole) {
  const std::string dir = temp_dir("replaced");
  const std::string page = dir + "/p.html";
  FILE* f = std::fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("KEEP\n", f);
  std::fclose(f);
  ASSERT_EQ(chmod(page.c_str(), 0640), 0);
  const run_result r = run_heapfit(walkthrough, {"--html=" + page});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, walkthrough_report);
  const std::string text = file_text(page);
  EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(text.find("</html>"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"p.html"});
}

// A page that does not fit the disk leaves the page that stood there, and
// no partial file beside it. The disk is a 64 KiB tmpfs, which needs the
// right to mount one.
TEST(ViewFiles, FullDiskLeavesTheOldPage) {
  const std::string dir = temp_dir("full-disk");
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + dir + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (it needs root): the full-disk case skips";
  }
  const std::string page = dir + "/p.html";
  FILE* f = std::fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("GOOD\n", f);
  std::fclose(f);
  const run_result r =
      run_heapfit(generate_workload(workload_kind::churn, 'F', 20000, 3), {"--html=" + page});
  const std::string left = file_text(page);
  const std::vector<std::string> names = names_in(dir);
  (void)std::system(("umount " + dir).c_str());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "heapfit: " + page + ": write error: No space left on device\n");
  EXPECT_EQ(left, "GOOD\n");
  EXPECT_EQ(names, std::vector<std::string>{"p.html"});
}

// The script's own pipe named as a view file (/dev/stdin) would wait for
// ever on the run's own reading; it is refused as the script itself.
TEST(ViewFiles, TheScriptsPipeIsRefused) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--html=/dev/stdin"},
                                               {"--svg=/dev/stdin"},
                                               {"--compare", "--html=/dev/stdin"}}) {
    const std::string option = args.back();
    run_options options;
    options.args = args;
    options.args.push_back("-");
    options.time_limit_seconds = 10;
    const run_result r = run_heapfit(walkthrough, options);
    EXPECT_FALSE(r.timed_out) << option;
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_NE(r.err.find("cannot write the script it reads"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A FIFO with no reader is an error at once; the report is still written.
TEST(ViewFiles, FifoWithNoReaderDoesNotHang) {
  const std::string fifo = temp_dir("fifo") + "/page";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  run_options options;
  options.args = {"--html=" + fifo};
  options.time_limit_seconds = 10;
  const run_result r = run_heapfit(walkthrough, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, walkthrough_report);
  EXPECT_EQ(r.err, "heapfit: " + fifo + ": a FIFO with no reader; start its reader first\n");
  EXPECT_EQ(r.status, 2);
}

// A heapfit run started by the test, reading its script from a pipe the test
// writes. Every signal starts at its default action and unblocked, as from
// an interactive shell, but those named ignored; the run dumps no core.
struct started_run {
  pid_t pid = -1;
  int input = -1;  // the write end of the script's pipe
};

struct start_options {
  std::vector<int> ignored;
  int out = -1;                // standard output; /dev/null when -1
  rlim_t file_size_limit = 0;  // RLIMIT_FSIZE when not 0
  bool traced = false;         // stops for this process to trace it before the exec
};

started_run start_run(const std::vector<std::string>& args, const start_options& options = {}) {
  std::vector<std::string> strings = {HEAPFIT_BINARY};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    for (int sig = 1; sig <= SIGRTMAX; ++sig) signal(sig, SIG_DFL);
    for (const int sig : options.ignored) signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (options.file_size_limit != 0) {
      const rlimit size = {options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &size);
    }
    const int null = open("/dev/null", O_WRONLY);
    dup2(input[0], 0);
    dup2(options.out >= 0 ? options.out : null, 1);
    dup2(null, 2);
    for (const int fd : {input[0], input[1], null, options.out}) {
      if (fd > 2) close(fd);
    }
    if (options.traced && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP))) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(input[0]);
  if (pid < 0) {
    close(input[1]);
    return {};
  }
  return {pid, input[1]};
}

int wait_status_of(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits, with a generous bound, until a temporary file shows beside the
// page in `dir`; false if it never does.
bool temporary_page_appears(const std::string& dir) {
  for (int i = 0; i < 3000; ++i) {
    for (const std::string& name : names_in(dir)) {
      if (name.find(".heapfit-") != std::string::npos) return true;
    }
    usleep(10000);
  }
  return false;
}

void write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A page that stood there before the run, holding KEEP.
std::string kept_page(const std::string& dir) {
  const std::string page = dir + "/p.html";
  FILE* f = std::fopen(page.c_str(), "w");
  if (f != nullptr) {
    std::fputs("KEEP\n", f);
    std::fclose(f);
  }
  return page;
}

// The test's own writes to a run that has ended must not end the test.
class pipe_signal_ignored {
 public:
  pipe_signal_ignored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before_);
  }
  ~pipe_signal_ignored() { sigaction(SIGPIPE, &before_, nullptr); }
  pipe_signal_ignored(const pipe_signal_ignored&) = delete;
  pipe_signal_ignored& operator=(const pipe_signal_ignored&) = delete;

 private:
  struct sigaction before_ {};
};

struct ending_case {
  int sig;
  bool compare;
};

// A signal that ends the run leaves the page that stood there and no partial
// one beside it, and the run still ends by that signal: the reader of its
// report gone, a limit on file sizes, and every other signal whose default
// action ends a process (those the program handles for nothing else, the
// real-time ones too) sent while the page is written, the runs of a
// comparison too.
TEST(ViewFiles, AnEndingSignalLeavesNoTemporaryFile) {
  const pipe_signal_ignored quiet;
  const std::string script = generate_workload(workload_kind::churn, 'F', 20000, 3);
  std::vector<ending_case> cases = {{SIGPIPE, false}, {SIGXFSZ, false}};
  for (const int sig :
       {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
        SIGSTKFLT, SIGPWR, SIGIO, SIGSYS, SIGTRAP, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
    cases.push_back({sig, false});
  }
  for (const int sig : {SIGTERM, SIGINT, SIGUSR1, SIGPWR, SIGRTMIN + 2})
    cases.push_back({sig, true});
  for (const ending_case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.compare ? " with --compare" : ""));
    const std::string dir =
        temp_dir("ending-" + std::to_string(c.sig) + (c.compare ? "-compare" : ""));
    const std::string page = kept_page(dir);
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    start_options options;
    // Only the run whose reader goes away writes its report to a pipe.
    if (c.sig == SIGPIPE) options.out = output[1];
    if (c.sig == SIGXFSZ) options.file_size_limit = 64 * 1024;
    std::vector<std::string> args = {"--html=" + page, "-"};
    if (c.compare) args.insert(args.begin(), "--compare");
    const started_run run = start_run(args, options);
    ASSERT_GT(run.pid, 0);
    close(output[0]);
    close(output[1]);
    if (c.sig == SIGPIPE || c.sig == SIGXFSZ) {
      write_whole(run.input, script);
    } else {
      // A part of the script, then the signal once the page is being written.
      write_whole(run.input, script.substr(0, script.size() / 2));
      EXPECT_TRUE(temporary_page_appears(dir)) << "no temporary page appeared";
      kill(run.pid, c.sig);
    }
    close(run.input);
    const int status = wait_status_of(run.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_EQ(file_text(page), "KEEP\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"p.html"});
  }
}

// A signal that lands just as the temporary page has been made, before the
// program can have done anything more: the run is traced to the system
// call's return, the signal sent there, and the run let go.
TEST(ViewFiles, SignalAsTheTemporaryPageIsMadeLeavesNothing) {
  const std::string script = temp_file("signal-at-creation.hf", walkthrough);
  for (const int sig : {SIGTERM, SIGINT, SIGUSR1, SIGRTMIN}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dir = temp_dir("signal-at-creation-" + std::to_string(sig));
    const std::string page = dir + "/p.html";
    start_options options;
    options.traced = true;
    const started_run run = start_run({"--html=" + page, script}, options);
    ASSERT_GT(run.pid, 0);
    close(run.input);
    int status = wait_status_of(run.pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
      GTEST_SKIP() << "a child cannot be traced here";
    }
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    if (ptrace(PTRACE_SETOPTIONS, run.pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
      kill(run.pid, SIGKILL);
      wait_status_of(run.pid);
      GTEST_SKIP() << "cannot trace a child here: " << std::strerror(errno);
    }
    // From one system-call stop to the next until the temporary page's
    // creation returns; signals on the way (the exec's SIGTRAP) are not
    // passed on.
    bool creating = false;
    bool signalled = false;
    while (!signalled) {
      ASSERT_EQ(ptrace(PTRACE_SYSCALL, run.pid, nullptr, nullptr), 0) << std::strerror(errno);
      status = wait_status_of(run.pid);
      ASSERT_TRUE(WIFSTOPPED(status)) << "the run ended before it made its page: " << status;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, run.pid, reinterpret_cast<void*>(sizeof info), &info) <=
          0) {
        const int error = errno;
        kill(run.pid, SIGKILL);
        wait_status_of(run.pid);
        GTEST_SKIP() << "no system-call information from ptrace (Linux 5.3): "
                     << std::strerror(error);
      }
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        creating = false;
        if (info.entry.nr != SYS_openat || (info.entry.args[2] & O_EXCL) == 0) continue;
        char name[PATH_MAX] = {};
        iovec local = {name, sizeof name - 1};
        iovec remote = {reinterpret_cast<void*>(info.entry.args[1]), sizeof name - 1};
        // A short read stops at the end of the mapping, past the name.
        (void)process_vm_readv(run.pid, &local, 1, &remote, 1, 0);
        creating = std::strstr(name, ".heapfit-") != nullptr;
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && creating) {
        ASSERT_EQ(info.exit.is_error, 0) << "the temporary page could not be made";
        ASSERT_EQ(kill(run.pid, sig), 0);
        signalled = true;
      }
    }
    ASSERT_EQ(ptrace(PTRACE_DETACH, run.pid, nullptr, nullptr), 0);
    status = wait_status_of(run.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
  }
}

// The signals a process ignores, from /proc (a hexadecimal mask, bit N-1
// for signal N).
std::uint64_t ignored_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// A run that inherited a signal ignored (nohup, a background job's SIGINT)
// leaves it ignored while its page is written: that signal sent then does
// not end it, and the page is put in place.
TEST(ViewFiles, AnInheritedIgnoredSignalStaysIgnored) {
  const pipe_signal_ignored quiet;
  const std::string script = generate_workload(workload_kind::churn, 'F', 20000, 3);
  const std::vector<int> ignored = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGRTMIN};
  const std::string dir = temp_dir("inherited-ignored");
  const std::string page = kept_page(dir);
  start_options options;
  options.ignored = ignored;
  const started_run run = start_run({"--html=" + page, "-"}, options);
  ASSERT_GT(run.pid, 0);
  write_whole(run.input, script.substr(0, script.size() / 2));
  // Once the temporary page is there, the program has taken the signals it
  // handles.
  EXPECT_TRUE(temporary_page_appears(dir));
  const std::uint64_t mask = ignored_signals(run.pid);
  for (const int sig : ignored) {
    EXPECT_NE(mask & (std::uint64_t{1} << (sig - 1)), 0u) << strsignal(sig);
    kill(run.pid, sig);
  }
  write_whole(run.input, script.substr(script.size() / 2));
  close(run.input);
  const int status = wait_status_of(run.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(file_text(page).find("</html>"), std::string::npos);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"p.html"});
}

// A page written to a FIFO whose reader takes it slowly, a little at a
// time: the writes wait for it, and it gets the page whole, the page a
// regular file gets.
TEST(ViewFiles, FifoReadSlowlyGetsThePageWhole) {
  const std::string script =
      temp_file("fifo-slow.hf", generate_workload(workload_kind::churn, 'F', 5000, 3));
  const std::string dir = temp_dir("fifo-slow");
  const run_result file_run = run_heapfit("", {"--html=" + dir + "/p.html", script});
  ASSERT_EQ(file_run.status, 0) << file_run.err;
  const std::string expected = file_text(dir + "/p.html");
  // Larger than a pipe holds, so that the writer must wait for the reader.
  ASSERT_GT(expected.size(), std::size_t{256} << 10);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
  const started_run run = start_run({"--html=" + fifo, script});
  ASSERT_GT(run.pid, 0);
  close(run.input);
  std::string got;
  char buffer[4096];
  for (;;) {
    // Slow, not a synchronisation: a pause before each small read.
    usleep(200);
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !got.empty()) break;
    // No writer yet: the run may not have opened the FIFO, or may have
    // ended without it (looked at without reaping it).
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(run.pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid != 0) {
      break;
    }
  }
  close(reader);
  const int status = wait_status_of(run.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// A page named through a symbolic link: the link stays a link, the file it
// names gets the page and keeps its permissions, and the temporary file is
// made beside that file, in its own directory, and leaves none.
TEST(ViewFiles, PageThroughASymbolicLinkWritesItsTarget) {
  const std::string dir = temp_dir("through-link");
  const std::string pages = temp_dir("through-link/pages");
  const std::string links = temp_dir("through-link/links");
  const std::string target = pages + "/real.html";
  FILE* f = std::fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("KEEP\n", f);
  std::fclose(f);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::string link = links + "/p.html";
  ASSERT_EQ(symlink("../pages/real.html", link.c_str()), 0);
  const run_result r = run_heapfit(walkthrough, {"--html=" + link});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, walkthrough_report);
  struct stat info {};
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  char linked[PATH_MAX] = {};
  EXPECT_EQ(readlink(link.c_str(), linked, sizeof linked - 1), 18);
  EXPECT_STREQ(linked, "../pages/real.html");
  EXPECT_EQ(file_text(target).rfind("<!DOCTYPE html>", 0), 0u);
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(links), std::vector<std::string>{"p.html"});
  EXPECT_EQ(names_in(pages), std::vector<std::string>{"real.html"});
}

// A new page gets what a plain creation would, 0666 less the user's umask,
// not the 0600 of its temporary file.
TEST(ViewFiles, NewPageModeFollowsTheUmask) {
  const struct {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}, {0777, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.mask));
    const std::string dir = temp_dir("umask-" + std::to_string(c.mask));
    const std::string page = dir + "/p.html";
    const mode_t before = umask(c.mask);
    const run_result r = run_heapfit(walkthrough, {"--html=" + page});
    umask(before);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat info {};
    ASSERT_EQ(stat(page.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"p.html"});
  }
}

// The directory's limit on a name, for the page names made to fit it.
std::size_t name_limit(const std::string& dir) {
  const long limit = pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// A page whose name fits the directory gets a temporary name that fits too,
// up to the longest name the directory takes; one name longer fails as
// itself. The temporary name, cut short, is still whole UTF-8.
TEST(ViewFiles, LongPageNamesFit) {
  const std::string dir = temp_dir("long-names");
  const std::size_t limit = name_limit(dir);
  for (const std::size_t length :
       {std::size_t{16}, limit - 16, limit - 15, limit - 1, limit, limit + 1}) {
    SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
    const std::string name = std::string(length - 5, 'p') + ".html";
    const std::string page = dir + "/" + name;
    const run_result r = run_heapfit(walkthrough, {"--html=" + page});
    if (length <= limit) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(file_text(page).find("</html>"), std::string::npos);
      EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
      std::filesystem::remove(page);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "heapfit: " + page + ": File name too long\n");
      EXPECT_EQ(r.out, walkthrough_report);
      EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    }
  }

  // Two-byte characters to the limit, seen while the page is written.
  const pipe_signal_ignored quiet;
  std::string wide;
  while (wide.size() + 2 <= limit) wide += "\xc3\xa9";
  const started_run run = start_run({"--html=" + dir + "/" + wide, "-"});
  ASSERT_GT(run.pid, 0);
  const std::string script = generate_workload(workload_kind::churn, 'F', 2000, 3);
  write_whole(run.input, script.substr(0, script.size() / 2));
  EXPECT_TRUE(temporary_page_appears(dir));
  const std::vector<std::string> names = names_in(dir);
  write_whole(run.input, script.substr(script.size() / 2));
  close(run.input);
  const int status = wait_status_of(run.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{wide});
  ASSERT_EQ(names.size(), 1u);
  const std::string& temporary = names[0];
  EXPECT_LE(temporary.size(), limit);
  const std::size_t tail = temporary.rfind(".heapfit-");
  ASSERT_NE(tail, std::string::npos) << temporary;
  // All of it two-byte characters but the leading dot.
  const std::string kept = temporary.substr(1, tail - 1);
  EXPECT_EQ(kept.size() % 2, 0u) << temporary;
  EXPECT_EQ(wide.compare(0, kept.size(), kept), 0) << temporary;
}

// A page whose whole path is as long as the system takes, in a directory
// deep enough for it, gets a temporary path that is no longer.
TEST(ViewFiles, LongPagePathsFit) {
  std::string dir = temp_dir("long-path");
  const std::string component(200, 'd');
  while (dir.size() + 1 + component.size() + 1 + 100 < PATH_MAX) {
    dir += "/" + component;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
  }
  for (const std::size_t length : {std::size_t{PATH_MAX - 1}, std::size_t{PATH_MAX}}) {
    SCOPED_TRACE("a path of " + std::to_string(length) + " bytes");
    const std::string name = std::string(length - dir.size() - 1 - 5, 'p') + ".html";
    const std::string page = dir + "/" + name;
    ASSERT_EQ(page.size(), length);
    const run_result r = run_heapfit(walkthrough, {"--html=" + page});
    if (length < PATH_MAX) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
      std::filesystem::remove(page);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "heapfit: " + page + ": File name too long\n");
      EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    }
  }
}

// A view put in place over the regular file that standard output or
// standard error writes to would replace all that was written there: that
// is a usage error, by whatever name the file is given. A device or a new
// file beside them is written as ever.
TEST(ViewFiles, TheFileStandardOutputOrErrorWritesIsRefused) {
  const std::string dir = temp_dir("standard-files");
  const std::string script = dir + "/s.hf";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(walkthrough.c_str(), f);
    std::fclose(f);
  }
  ASSERT_EQ(symlink("out.txt", (dir + "/link.html").c_str()), 0);
  const std::string refused = " cannot write the file standard ";
  const std::string usage = " writes to\nTry 'heapfit --help' for more information.\n";
  const std::string out_refused = "heapfit: --html" + refused + "output" + usage;
  const struct {
    const char* command;  // run in the directory, with $H the binary
    int status;
    std::string err;   // what the run says on the test's standard error
    const char* file;  // and what is in this file afterwards
    std::string text;
  } cases[] = {
      {"\"$H\" --html=out.txt s.hf > out.txt", 2, out_refused, "out.txt", ""},
      {"\"$H\" --html=link.html s.hf > out.txt", 2, out_refused, "out.txt", ""},
      {"\"$H\" --html=/dev/stdout s.hf >> out.txt", 2, out_refused, "out.txt", "old\n"},
      {"\"$H\" --compare --html=out.txt s.hf > out.txt 2>&1", 2, "", "out.txt", out_refused},
      {"\"$H\" --svg=err.txt s.hf 2> err.txt", 2, "", "err.txt",
       "heapfit: --svg" + refused + "error" + usage},
      {"\"$H\" --html=./err.txt s.hf 2>> err.txt", 2, "", "err.txt",
       "old\nheapfit: --html" + refused + "error" + usage},
      {"\"$H\" --svg=/dev/null s.hf > /dev/null 2> /dev/null", 0, "", "out.txt", "old\n"},
      {"\"$H\" --html=new.html s.hf > out.txt", 0, "", "out.txt", walkthrough_report},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (const char* name : {"out.txt", "err.txt"}) {
      FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("old\n", f);
      std::fclose(f);
    }
    std::filesystem::remove(dir + "/new.html");
    run_options options;
    options.args = {"-c", std::string("cd \"$0\" && ") + c.command, dir};
    options.environment = {std::string("H=") + HEAPFIT_BINARY};
    const run_result r = run_program("/bin/sh", "", options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(file_text(dir + "/" + c.file), c.text);
    const bool new_page = std::strstr(c.command, "new.html") != nullptr;
    EXPECT_EQ(file_text(dir + "/new.html").rfind("<!DOCTYPE html>", 0) == 0, new_page);
  }
}

// ---- memory for the program's own tables ----

// A churn of 200,000 commands under 380 MiB of address space: the default
// heap leaves room for the program's tables, in every view.
TEST(OwnTables, DefaultHeapLeavesThemRoom) {
#ifdef HEAPFIT_TESTS_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot start under a limit on address space";
#endif
  const std::string script = temp_file("churn.hf", churn_script());
  for (const std::vector<std::string>& views :
       {std::vector<std::string>{}, {"--stats"}, {"--html=" + temp_dir("tables") + "/p.html"}}) {
    run_options options;
    options.args = views;
    options.args.push_back(script);
    options.address_space_limit = 390000 * std::size_t{1024};
    const run_result r = run_heapfit("", options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// A heap that takes nearly all of it leaves the tables none: a named error,
// exit 2, not an abort.
TEST(OwnTables, NoMemoryForThemIsANamedError) {
#ifdef HEAPFIT_TESTS_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot start under a limit on address space";
#endif
  run_options options;
  const std::string dir = temp_dir("no-room");
  options.args = {"--heap-limit=350M", "--stats", "--html=" + dir + "/p.html",
                  "--svg=" + dir + "/p.svg", temp_file("churn.hf", churn_script())};
  options.address_space_limit = 390000 * std::size_t{1024};
  const run_result r = run_heapfit("", options);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err.rfind("heapfit: out of memory for the program's own tables", 0), 0u) << r.err;
  // The page and the picture of a run cut short are not written.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});
}

}  // namespace
