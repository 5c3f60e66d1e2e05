// write_all against a stand-in for write(2) that replies as scripted, for the
// replies a real file seldom gives, and against real files.
#include "report/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A reply of the stand-in: n > 0 takes up to n bytes, 0 takes none and names
// no error, -e fails with errno e.
struct stand_in {
  std::vector<int> replies;
  std::size_t calls = 0;
  std::string written;
};
stand_in* current = nullptr;

constexpr std::size_t call_limit = 1000;

ssize_t scripted_write(int, const void* data, std::size_t n) {
  stand_in& s = *current;
  // Past its script it keeps taking nothing, so a loop that never gives up
  // shows as too many calls rather than a hang.
  const int reply = s.calls < s.replies.size() ? s.replies[s.calls] : 0;
  if (++s.calls > call_limit) {
    errno = E2BIG;
    return -1;
  }
  if (reply < 0) {
    errno = -reply;
    return -1;
  }
  const std::size_t taken = std::min(n, static_cast<std::size_t>(reply));
  s.written.append(static_cast<const char*>(data), taken);
  return static_cast<ssize_t>(taken);
}

struct write_case {
  const char* name;
  std::string data;
  std::vector<int> replies;
  int result;
  std::size_t written;  // bytes of `data` taken, from its start
  std::size_t calls;
};

const write_case cases[] = {
    {"AllAtOnce", "0123456789", {100}, 0, 10, 1},
    {"ShortWrites", "0123456789", {3, 3, 1, 2, 5}, 0, 10, 5},
    {"InterruptedWritesAreRetried", "0123456789", {-EINTR, 4, -EINTR, -EINTR, 100}, 0, 10, 5},
    {"StopsAtTheFirstError", "0123456789", {5, -ENOSPC, 100}, ENOSPC, 5, 2},
    {"WriteOfNothingIsAnError", "0123456789", {4, 0, 100}, EIO, 4, 2},
    {"EmptyBufferWritesNothing", "", {-EBADF}, 0, 0, 0},
};

TEST(WriteAll, RepliesOfWrite) {
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in s;
    s.replies = c.replies;
    current = &s;
    EXPECT_EQ(write_all(7, c.data.data(), c.data.size(), scripted_write), c.result);
    EXPECT_EQ(s.written, c.data.substr(0, c.written));
    EXPECT_EQ(s.calls, c.calls);
    current = nullptr;
  }
}

TEST(WriteAll, RealFiles) {
  const std::string data(200000, 'x');
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(write_all(fileno(file), data.data(), data.size()), 0);
  EXPECT_EQ(::lseek(fileno(file), 0, SEEK_END), static_cast<off_t>(data.size()));
  std::fclose(file);

  EXPECT_EQ(write_all(-1, data.data(), data.size()), EBADF);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(write_all(full, data.data(), data.size()), ENOSPC);
  ::close(full);
}

}  // namespace
