/* How long one read of memory takes when each depends on the one before,
 * over a buffer of MIB MiB on huge pages where the system gives them: the
 * cache lines are linked in one random cycle and followed. Below what a core
 * can keep in its caches a read takes nanoseconds; past that, a trip to
 * memory (and, on a virtual machine, through two levels of page tables).
 *
 *   load_chase MIB...
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

enum { line = 64, reads = 5000000, warm_reads = 100000 };
static const size_t huge_page = (size_t)2 << 20;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A small generator of its own, so every run links the same cycle. */
static uint64_t next_random(uint64_t* state) {
  *state = *state * 6364136223846793005u + 1442695040888963407u;
  return *state >> 33;
}

static int chase(size_t mib) {
  const size_t bytes = mib << 20;
  const size_t lines = bytes / line;
  if (lines < 2) return -1;
  char* mapped =
      mmap(NULL, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return -1;
  char* base = (char*)(((uintptr_t)mapped + huge_page - 1) & ~(uintptr_t)(huge_page - 1));
#ifdef MADV_HUGEPAGE
  madvise(base, bytes, MADV_HUGEPAGE); /* a hint only */
#endif
  size_t* order = malloc(lines * sizeof *order);
  if (order == NULL) return -1;
  for (size_t i = 0; i < lines; ++i) order[i] = i;
  uint64_t state = 1;
  for (size_t i = lines - 1; i > 0; --i) {
    const size_t j = (size_t)(next_random(&state) % (i + 1));
    const size_t kept = order[i];
    order[i] = order[j];
    order[j] = kept;
  }
  for (size_t i = 0; i < lines; ++i) {
    *(char**)(base + order[i] * line) = base + order[(i + 1) % lines] * line;
  }
  free(order);
  char* at = base;
  for (int i = 0; i < warm_reads; ++i) at = *(char**)at;
  const double start = now_s();
  for (int i = 0; i < reads; ++i) at = *(char**)at;
  const double seconds = now_s() - start;
  /* Printing where the chase ended keeps the reads from being left out. */
  printf("%zu MiB: %.1f ns a read%s\n", mib, seconds / reads * 1e9, at == NULL ? " (lost)" : "");
  munmap(mapped, bytes + huge_page);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: load_chase MIB...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const long mib = strtol(argv[i], NULL, 10);
    if (mib <= 0 || chase((size_t)mib) != 0) {
      fprintf(stderr, "load_chase: cannot chase over %s MiB\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
