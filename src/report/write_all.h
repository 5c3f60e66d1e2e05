// Writes a whole buffer to a file descriptor: the one loop behind the report,
// the diagnostics and the workload generator's script.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

// The system call that write_all repeats. Tests pass a stand-in to provoke
// replies a real file seldom gives (a short write, EINTR, a write of nothing).
using write_function = ssize_t (*)(int fd, const void* data, std::size_t n);

// Writes all `n` bytes of `data` to `fd`, retrying short writes and writes
// interrupted by a signal. Returns 0 once everything is written, else the
// errno of the write that failed. A write that takes none of a non-empty
// buffer and names no error is reported as EIO: it made no progress, so
// trying again could spin forever, and the bytes were not written.
[[nodiscard]] int write_all(int fd, const void* data, std::size_t n,
                            write_function write = ::write);
