// A test fixture for heapfit-system-replay: the C library's allocator, but
// malloc(0) returns null, as the C standard allows; the tests preload it.
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t size);

extern "C" void* malloc(std::size_t size) noexcept {
  return size == 0 ? nullptr : __libc_malloc(size);
}
