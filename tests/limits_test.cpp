// The binary at the edges of its environment: a run that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run_binary.h"

namespace {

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
