// The binary at the edges of its environment: a tight address-space limit,
// standard input that cannot be read, and a run that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/run_binary.h"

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

// Without --heap-limit the heap reserves the machine's physical memory, and
// halves the reservation until the system grants it, down to 16 MiB. The
// binary itself, its libraries and buffers, needs about 6 MiB; the last
// reservation tried is 8 to 16 MiB and one 2 MiB open step.
struct address_space_case {
  const char* name;
  std::size_t limit;
  bool runs;  // otherwise the heap cannot be reserved
};

const address_space_case address_space_cases[] = {
    // Room for the binary, never for the smallest reservation beside it.
    {"TooSmallForAnyHeap", 12 * MiB, false},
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

}  // namespace
