// A program whose allocation calls are known, for the recorder's tests and
// its cost measurement. Built with -fno-builtin so every call is made.
//
//   calls THREADS ROUNDS  a fixed sequence of every function between two marker
//                         allocations, then THREADS threads making ROUNDS rounds
//   fork                  allocations, a fork, and calls in both processes
//   big                   5 GiB allocated and grown by a byte, then a fork whose
//                         child frees it; the parent frees it too
//   exec                  an allocation, then exec of itself as "exec-again"
//   signal SIG            an allocation, then death by that signal: SEGV a
//                         fault, ABRT abort, any other of signal_names kill
//   reraise HOW           an allocation, then death by a signal the program
//                         handles itself: HOW is signal (its handler restores
//                         SIG_DFL with signal and raises again), sigaction
//                         (SIG_DFL set back before a fault), resethand (a
//                         handler with SA_RESETHAND returns into the fault
//                         again) or sysv (sysv_signal, raised twice)
//   realloc-fork          a block grown in place, then a fork whose child
//                         frees it first
//   plant link|file PREFIX TARGET  puts a link to TARGET, or a file holding
//                         TARGET, where this process's trace and its former
//                         .part file go under PREFIX
//   churn N               N frees and mallocs of small blocks
//   churn-xfsz N          churn N with a SIGXFSZ handler of its own, then
//                         "xfsz=CALLS kept=1|0 blocked=1|0": how often the
//                         handler ran, whether it is still the action, and
//                         whether SIGXFSZ is blocked
//   wait [SIG]            an allocation, then "ready pid=PID" on standard
//                         output, then nothing until a signal ends it; with
//                         SIG, first "default=1|0" (SIG's action is SIG_DFL
//                         as it sees it), then a handler of its own for SIG
//                         that writes "caught" and exits with 5
//   exec-deleted PATH ARG...  opens the executable PATH, removes it, and runs
//                         it through the descriptor with argv PATH ARG...
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void* must(void* p) {
  if (p == nullptr) {
    fprintf(stderr, "alloc_calls: an allocation failed\n");
    exit(3);
  }
  return p;
}

void* aligned(size_t alignment, size_t n) {
  void* p = nullptr;
  if (posix_memalign(&p, alignment, n) != 0) return must(nullptr);
  return p;
}

// The sequence the test expects exactly, between the markers.
int fixed_sequence() {
  void* begin = must(malloc(4242001));
  void* p1 = must(malloc(101));
  void* p2 = must(calloc(3, 34));
  p2 = must(realloc(p2, 1103));
  void* p3 = must(realloc(nullptr, 104));
  void* p4 = must(reallocarray(nullptr, 5, 21));
  p4 = must(reallocarray(p4, 2, 553));
  void* p5 = aligned(64, 107);
  void* p6 = must(aligned_alloc(64, 128));
  void* p7 = must(memalign(32, 109));
  void* p8 = must(valloc(110));
  void* p9 = must(pvalloc(111));
  void* p10 = must(malloc(0));  // a unique pointer under glibc
  free(nullptr);
  if (realloc(p1, 0) != nullptr) return 4;  // frees p1 under glibc

  // Failures, which the trace leaves out.
  void* none = nullptr;
  static volatile size_t huge = SIZE_MAX;
  if (malloc(huge) != nullptr || calloc(huge / 2, 4) != nullptr || realloc(p3, huge) != nullptr ||
      reallocarray(p4, huge, 2) != nullptr || posix_memalign(&none, 3, 10) == 0) {
    return 5;
  }
  // 5 GiB, which overcommit hands out without touching a page; a limit on
  // the address space (or a sanitizer) may refuse it, and the output says.
  void* big = malloc(static_cast<size_t>(5) << 30);
  const int got_big = big != nullptr ? 1 : 0;
  if (big != nullptr) big = must(realloc(big, (static_cast<size_t>(5) << 30) + 1));
  free(big);

  void* rest[] = {p2, p3, p4, p5, p6, p7, p8, p9, p10};
  for (void* p : rest) free(p);
  void* end = must(malloc(4242002));
  free(end);
  free(begin);
  printf("big=%d\n", got_big);
  return 0;
}

long rounds = 0;

void* thread_rounds(void*) {
  for (long i = 0; i < rounds; ++i) {
    void* a = must(malloc(2001));
    void* b = must(calloc(1, 2002));
    b = must(realloc(b, 2003));
    void* c = aligned(16, 2004);
    void* d = must(aligned_alloc(16, 2005));
    void* e = must(memalign(16, 2006));
    void* f = must(valloc(2007));
    void* g = must(pvalloc(2008));
    void* h = must(reallocarray(nullptr, 1, 2009));
    void* all[] = {a, b, c, d, e, f, g, h};
    for (void* p : all) free(p);
  }
  return nullptr;
}

int calls(int threads, long n) {
  if (const int rc = fixed_sequence(); rc != 0) return rc;
  rounds = n;
  pthread_t ids[64];
  if (threads > 64) threads = 64;
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], nullptr, thread_rounds, nullptr);
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], nullptr);
  return 0;
}

int forked() {
  void* keep = must(malloc(3001));
  void* gone = must(malloc(3002));
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 6;
  if (pid == 0) {
    free(gone);
    keep = must(realloc(keep, 3003));
    free(must(malloc(3004)));
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  free(gone);
  free(keep);
  free(must(malloc(3005)));
  printf("child=%d\n", static_cast<int>(pid));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 7;
}

// Overcommit hands out 5 GiB without touching a page; a limit on the address
// space (or a sanitizer) may refuse it, and the output says so.
int big_fork() {
  const size_t five = static_cast<size_t>(5) << 30;
  void* big = malloc(five);
  printf("big=%d\n", big != nullptr ? 1 : 0);
  if (big == nullptr) return 0;
  big = must(realloc(big, five + 1));
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 6;
  if (pid == 0) {
    free(big);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  free(big);
  printf("child=%d\n", static_cast<int>(pid));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 7;
}

int exec_self(const char* self) {
  must(malloc(6001));
  printf("pid=%d\n", static_cast<int>(getpid()));
  fflush(stdout);
  char again[] = "exec-again";
  char* argv[] = {const_cast<char*>(self), again, nullptr};
  execv("/proc/self/exe", argv);
  return 8;
}

// A signal by its name without SIG, RTMIN and RTMAX among them; 0 for none.
int signal_named(const char* name) {
  struct named {
    const char* name;
    int number;
  };
  const named names[] = {
      {"HUP", SIGHUP},     {"INT", SIGINT},     {"QUIT", SIGQUIT},     {"TRAP", SIGTRAP},
      {"TERM", SIGTERM},   {"KILL", SIGKILL},   {"USR1", SIGUSR1},     {"USR2", SIGUSR2},
      {"ALRM", SIGALRM},   {"SYS", SIGSYS},     {"PROF", SIGPROF},     {"VTALRM", SIGVTALRM},
      {"IO", SIGIO},       {"PWR", SIGPWR},     {"STKFLT", SIGSTKFLT}, {"XCPU", SIGXCPU},
      {"RTMIN", SIGRTMIN}, {"RTMAX", SIGRTMAX},
  };
  for (const named& n : names) {
    if (strcmp(n.name, name) == 0) return n.number;
  }
  return 0;
}

int die(const char* how) {
  must(malloc(5005));
  if (strcmp(how, "SEGV") == 0) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (strcmp(how, "ABRT") == 0) {
    abort();
  } else if (const int sig = signal_named(how); sig != 0) {
    kill(getpid(), sig);
  }
  return 9;
}

void restore_and_raise(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
}

void returns(int) {}

// Prints whether the program sees SIG_DFL where it set none.
int reraise(const char* how) {
  struct sigaction seen;
  sigaction(SIGTERM, nullptr, &seen);
  printf("default=%d\n", (seen.sa_flags & SA_SIGINFO) == 0 && seen.sa_handler == SIG_DFL);
  fflush(stdout);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  if (strcmp(how, "signal") == 0) {
    signal(SIGTERM, restore_and_raise);
    must(malloc(5005));
    raise(SIGTERM);
  } else if (strcmp(how, "sigaction") == 0) {
    sa.sa_handler = returns;
    sigaction(SIGSEGV, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &sa, nullptr);
    must(malloc(5005));
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (strcmp(how, "resethand") == 0) {
    sa.sa_handler = returns;
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGSEGV, nullptr, &seen);
    printf("resethand=%d\n", seen.sa_handler == returns && (seen.sa_flags & SA_RESETHAND) != 0);
    fflush(stdout);
    must(malloc(5005));
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (strcmp(how, "sysv") == 0) {
    sysv_signal(SIGTERM, returns);
    raise(SIGTERM);
    must(malloc(5005));
    raise(SIGTERM);
  }
  return 9;
}

void caught(int) {
  static const char said[] = "caught\n";
  if (write(1, said, sizeof said - 1) < 0) _exit(6);
  _exit(5);
}

int wait_for_signal(const char* own) {
  must(malloc(5005));
  if (own != nullptr) {
    const int sig = signal_named(own);
    if (sig == 0) return 2;
    struct sigaction seen;
    sigaction(sig, nullptr, &seen);
    printf("default=%d\n", (seen.sa_flags & SA_SIGINFO) == 0 && seen.sa_handler == SIG_DFL);
    signal(sig, caught);
  }
  printf("ready pid=%d\n", static_cast<int>(getpid()));
  fflush(stdout);
  for (;;) pause();
}

// Grown within its usable size, glibc's realloc keeps the block where it is.
int realloc_fork() {
  void* p = must(malloc(7001));
  const size_t usable = malloc_usable_size(p);
  void* q = must(realloc(p, usable));
  printf("in-place=%d size=%zu\n", q == p ? 1 : 0, usable);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 6;
  if (pid == 0) {
    free(q);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  free(q);
  printf("child=%d\n", static_cast<int>(pid));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 7;
}

// What a program could do to the files the launcher writes for it.
int plant(const char* kind, const char* prefix, const char* target) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 10;
  exe[n] = 0;
  const char* name = strrchr(exe, '/') + 1;
  char trace[8192];
  snprintf(trace, sizeof trace, "%s.%d.%s.hft", prefix, static_cast<int>(getpid()), name);
  char part[8200];
  snprintf(part, sizeof part, "%s.part", trace);
  const char* paths[] = {trace, part};
  for (const char* path : paths) {
    if (strcmp(kind, "link") == 0) {
      if (symlink(target, path) != 0) return 11;
    } else {
      const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || write(fd, target, strlen(target)) < 0) return 12;
      close(fd);
    }
  }
  must(malloc(5005));
  printf("trace=%s\n", trace);
  return 0;
}

volatile sig_atomic_t xfsz_calls = 0;

void count_xfsz(int) { xfsz_calls = xfsz_calls + 1; }

int churn(long n);

int churn_with_xfsz_handler(long n) {
  signal(SIGXFSZ, count_xfsz);
  const int rc = churn(n);
  struct sigaction now;
  sigaction(SIGXFSZ, nullptr, &now);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  printf("xfsz=%d kept=%d blocked=%d\n", static_cast<int>(xfsz_calls),
         now.sa_handler == count_xfsz ? 1 : 0, sigismember(&mask, SIGXFSZ));
  return rc;
}

// The executable goes before the new image starts: /proc/self/exe names it
// "PATH (deleted)".
int exec_deleted(char** argv) {
  const int fd = open(argv[0], O_RDONLY);
  if (fd < 0 || unlink(argv[0]) != 0) return 13;
  fexecve(fd, argv, environ);
  return 14;
}

int churn(long n) {
  constexpr int live = 4096;
  void* blocks[live] = {};
  uint64_t x = 88172645463325252ull;
  for (long i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const unsigned at = static_cast<unsigned>(x % live);
    free(blocks[at]);
    blocks[at] = must(malloc(16 + (x >> 32) % 240));
  }
  for (void* p : blocks) free(p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "calls") == 0 && argc == 4) return calls(atoi(argv[2]), atol(argv[3]));
  if (strcmp(mode, "fork") == 0) return forked();
  if (strcmp(mode, "big") == 0) return big_fork();
  if (strcmp(mode, "exec") == 0) return exec_self(argv[0]);
  if (strcmp(mode, "exec-again") == 0) {
    must(malloc(6002));
    return 0;
  }
  if (strcmp(mode, "signal") == 0 && argc == 3) return die(argv[2]);
  if (strcmp(mode, "reraise") == 0 && argc == 3) return reraise(argv[2]);
  if (strcmp(mode, "realloc-fork") == 0) return realloc_fork();
  if (strcmp(mode, "plant") == 0 && argc == 5) return plant(argv[2], argv[3], argv[4]);
  if (strcmp(mode, "churn") == 0 && argc == 3) return churn(atol(argv[2]));
  if (strcmp(mode, "churn-xfsz") == 0 && argc == 3) return churn_with_xfsz_handler(atol(argv[2]));
  if (strcmp(mode, "wait") == 0 && argc <= 3) return wait_for_signal(argc == 3 ? argv[2] : nullptr);
  if (strcmp(mode, "exec-deleted") == 0 && argc >= 3) return exec_deleted(argv + 2);
  fprintf(stderr,
          "usage: %s calls THREADS ROUNDS | fork | big | exec | signal SIG |\n"
          "  reraise signal|sigaction|resethand|sysv | realloc-fork |\n"
          "  plant link|file PREFIX TARGET | churn N | churn-xfsz N | wait [SIG] |\n"
          "  exec-deleted PATH ARG...\n",
          argv[0]);
  return 2;
}
