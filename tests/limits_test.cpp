// The binary at the edges of its environment: a tight address-space limit,
// standard input that cannot be read, and a run that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// A signal that ends the run leaves the page that stood there and no partial
// one beside it, and the run still ends by that signal: the reader of its
// report gone, a limit on file sizes, a SIGTERM while it waits for more of
// its script.
TEST(ViewFiles, AnEndingSignalLeavesNoTemporaryFile) {
  const std::string script = generate_workload(workload_kind::churn, 'F', 20000, 3);
  // The test's own writes to a run that has ended must not end the test.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  for (const int ending : {SIGPIPE, SIGXFSZ, SIGTERM}) {
    SCOPED_TRACE(strsignal(ending));
    const std::string dir = temp_dir("ending-" + std::to_string(ending));
    const std::string page = dir + "/p.html";
    FILE* f = std::fopen(page.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("KEEP\n", f);
    std::fclose(f);
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const pid_t run = fork();
    if (run == 0) {
      signal(SIGPIPE, SIG_DFL);
      const int null = open("/dev/null", O_WRONLY);
      dup2(input[0], 0);
      // Only the run whose reader goes away writes its report to a pipe.
      dup2(ending == SIGPIPE ? output[1] : null, 1);
      dup2(null, 2);
      for (const int fd : {input[0], input[1], output[0], output[1], null}) close(fd);
      if (ending == SIGXFSZ) {
        const rlimit small = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &small);
      }
      execl(HEAPFIT_BINARY, HEAPFIT_BINARY, ("--html=" + page).c_str(), "-",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(run, 0);
    close(input[0]);
    close(output[0]);
    close(output[1]);
    if (ending == SIGTERM) {
      // A part of the script, then the signal once the page is being written.
      const std::string part = script.substr(0, script.size() / 2);
      ASSERT_EQ(write(input[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
      for (int i = 0; i < 1000 && names_in(dir).size() < 2; ++i) usleep(10000);
      EXPECT_EQ(names_in(dir).size(), 2u) << "no temporary page appeared";
      kill(run, SIGTERM);
    } else {
      (void)!write(input[1], script.data(), script.size());
    }
    close(input[1]);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending) << status;
    EXPECT_EQ(file_text(page), "KEEP\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"p.html"});
  }
  sigaction(SIGPIPE, &before, nullptr);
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
