// Preloaded into a program by heapfit-record: every allocation call goes to
// the real function and is then written to this process's trace body.
//
// Nothing here may allocate through the functions it wraps: the buffer, the
// path names and the bootstrap arena are static, and the pointer table lives
// in mmap'd memory. While a thread is inside a hook (depth > 0) its calls
// go straight to the real functions, unrecorded.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#define HF_EXPORT extern "C" __attribute__((visibility("default")))
#define HF_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define HF_LIKELY(x) __builtin_expect(!!(x), 1)

namespace {

using malloc_fn = void* (*)(size_t);
using calloc_fn = void* (*)(size_t, size_t);
using realloc_fn = void* (*)(void*, size_t);
using reallocarray_fn = void* (*)(void*, size_t, size_t);
using free_fn = void (*)(void*);
using posix_memalign_fn = int (*)(void**, size_t, size_t);
using aligned_fn = void* (*)(size_t, size_t);
using execve_fn = int (*)(const char*, char* const[], char* const[]);
using execv_fn = int (*)(const char*, char* const[]);
using fexecve_fn = int (*)(int, char* const[], char* const[]);
using execveat_fn = int (*)(int, const char*, char* const[], char* const[], int);
using exit_fn = void (*)(int);
using sigaction_fn = int (*)(int, const struct sigaction*, struct sigaction*);

struct real_functions {
  malloc_fn malloc;
  calloc_fn calloc;
  realloc_fn realloc;
  reallocarray_fn reallocarray;
  free_fn free;
  posix_memalign_fn posix_memalign;
  aligned_fn aligned_alloc;
  aligned_fn memalign;
  malloc_fn valloc;
  malloc_fn pvalloc;
  execve_fn execve;
  execv_fn execv;
  execv_fn execvp;
  execve_fn execvpe;
  fexecve_fn fexecve;
  execveat_fn execveat;
  exit_fn exit_now;
  exit_fn exit_now_c99;
  sigaction_fn sigaction;
};
real_functions real;
std::atomic<bool> resolved{false};

struct thread_state {
  int depth;
  bool holds_lock;
  bool took_lock;
};
__thread thread_state t_self __attribute__((tls_model("initial-exec")));

// dlsym itself may allocate before the real functions are known.
alignas(64) char boot_arena[1 << 16];
std::atomic<size_t> boot_used{0};

bool is_boot(const void* p) {
  return p >= static_cast<const void*>(boot_arena) &&
         p < static_cast<const void*>(boot_arena + sizeof boot_arena);
}

void* boot_alloc(size_t n) {
  const size_t need = (n + 16 + 15) & ~static_cast<size_t>(15);
  const size_t at = boot_used.fetch_add(need);
  if (at + need > sizeof boot_arena) return nullptr;
  memcpy(boot_arena + at, &n, sizeof n);
  return boot_arena + at + 16;
}

size_t boot_size(const void* p) {
  size_t n = 0;
  memcpy(&n, static_cast<const char*>(p) - 16, sizeof n);
  return n;
}

template <typename F>
void find(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((noinline, cold)) void resolve() {
  ++t_self.depth;
  find(real.malloc, "malloc");
  find(real.calloc, "calloc");
  find(real.realloc, "realloc");
  find(real.reallocarray, "reallocarray");
  find(real.free, "free");
  find(real.posix_memalign, "posix_memalign");
  find(real.aligned_alloc, "aligned_alloc");
  find(real.memalign, "memalign");
  find(real.valloc, "valloc");
  find(real.pvalloc, "pvalloc");
  find(real.execve, "execve");
  find(real.execv, "execv");
  find(real.execvp, "execvp");
  find(real.execvpe, "execvpe");
  find(real.fexecve, "fexecve");
  find(real.execveat, "execveat");
  find(real.exit_now, "_exit");
  find(real.exit_now_c99, "_Exit");
  find(real.sigaction, "sigaction");
  --t_self.depth;
  resolved.store(true, std::memory_order_release);
}

inline void ensure_resolved() {
  if (HF_UNLIKELY(!resolved.load(std::memory_order_acquire)) && t_self.depth == 0) resolve();
}

// --- the lock: a spin lock, so a signal handler can try it safely ---

std::atomic<int> lock_word{0};

bool try_lock() { return lock_word.exchange(1, std::memory_order_acquire) == 0; }

// While the process has one thread, no other can be inside a hook, and only
// this one can start another, outside the lock: the atomic is not needed.
inline void lock() {
  t_self.took_lock = __libc_single_threaded == 0;
  if (HF_UNLIKELY(t_self.took_lock)) {
    for (int spins = 0; !try_lock(); ++spins) {
      if (spins > 64) sched_yield();
    }
  }
  t_self.holds_lock = true;
}

inline void unlock() {
  t_self.holds_lock = false;
  if (t_self.took_lock) lock_word.store(0, std::memory_order_release);
}

// The recording path keeps errno itself, only around the calls that can set
// it (flushing, the notes, growing the table): the program sees what the real
// call left.
struct keep_errno {
  int saved = errno;
  ~keep_errno() { errno = saved; }
};

struct hook_scope {
  hook_scope() {
    ++t_self.depth;
    lock();
  }
  ~hook_scope() {
    unlock();
    --t_self.depth;
  }
};

// --- the pointer table: open addressing with linear probing in mmap'd memory ---

struct slot {
  uintptr_t key;  // 0: empty
  uint32_t id;
  uint32_t size;  // large_size: the size is in the list of large blocks
};

// A slot holds 32 bits of size: a block of 2^32 - 1 bytes or more has
// large_size there and its size in this list. A process holds few of them
// at once (each takes 4 GB of address space), so the list is searched
// straight through, only for such a block's own resize, free or fork.
constexpr uint32_t large_size = UINT32_MAX;
struct large_block {
  uintptr_t key;
  uint64_t size;
};
large_block* larges = nullptr;
size_t large_count = 0;
size_t large_capacity = 0;

slot* slots = nullptr;
size_t slot_mask = 0;
unsigned slot_shift = 64;  // 64 - log2 of the table's size
size_t slot_count = 0;

// A large table on huge pages, for fewer TLB misses on its probes.
void* map_zeroed(size_t bytes) {
  constexpr size_t huge = size_t{1} << 21;
  const size_t extra = bytes >= huge ? huge : 0;
  void* p =
      mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (extra == 0) return p;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + huge - 1) & ~(huge - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (start + extra > aligned) {
    munmap(reinterpret_cast<void*>(aligned + bytes), start + extra - aligned);
  }
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Pointers near each other land in slots near each other, so a program
// walking its heap walks the table's memory too; the bits above the table's
// span are mixed in, so regions a span apart do not land on each other.
inline size_t hash(uintptr_t key, unsigned shift) {
  const uint64_t k = key >> 4;
  return static_cast<size_t>((k + (k >> (64 - shift)) * 0x9E3779B97F4A7C15ull) &
                             (~uint64_t{0} >> shift));
}

inline size_t home(uintptr_t key) { return hash(key, slot_shift); }

slot* place(slot* table, size_t mask, unsigned shift, const slot& s) {
  size_t i = hash(s.key, shift);
  while (table[i].key != 0) i = (i + 1) & mask;
  table[i] = s;
  return &table[i];
}

__attribute__((noinline)) bool grow_table() {
  keep_errno kept;
  const size_t old_size = slots == nullptr ? 0 : slot_mask + 1;
  const size_t new_size = old_size == 0 ? (1u << 12) : old_size * 2;
  auto* table = static_cast<slot*>(map_zeroed(new_size * sizeof(slot)));
  if (table == nullptr) return false;
  const unsigned shift = static_cast<unsigned>(__builtin_clzll(new_size) + 1);
  for (size_t i = 0; i < old_size; ++i) {
    if (slots[i].key != 0) place(table, new_size - 1, shift, slots[i]);
  }
  slot_shift = shift;
  if (slots != nullptr) munmap(slots, old_size * sizeof(slot));
  slots = table;
  slot_mask = new_size - 1;
  return true;
}

large_block* find_large(uintptr_t key) {
  for (size_t i = 0; i < large_count; ++i) {
    if (larges[i].key == key) return &larges[i];
  }
  return nullptr;
}

bool keep_large(uintptr_t key, uint64_t size) {
  if (large_block* b = find_large(key)) {
    b->size = size;
    return true;
  }
  if (large_count == large_capacity) {
    keep_errno kept;
    const size_t capacity = large_capacity == 0 ? 256 : large_capacity * 2;
    auto* list = static_cast<large_block*>(map_zeroed(capacity * sizeof(large_block)));
    if (list == nullptr) return false;
    if (larges != nullptr) {
      memcpy(list, larges, large_count * sizeof(large_block));
      munmap(larges, large_capacity * sizeof(large_block));
    }
    larges = list;
    large_capacity = capacity;
  }
  larges[large_count++] = large_block{key, size};
  return true;
}

void forget_large(uintptr_t key) {
  if (large_block* b = find_large(key)) *b = larges[--large_count];
}

uint64_t size_of(const slot& s) {
  if (s.size != large_size) return s.size;
  const large_block* b = find_large(s.key);
  return b != nullptr ? b->size : large_size;
}

slot* lookup(const void* p) {
  if (slots == nullptr) return nullptr;
  const auto key = reinterpret_cast<uintptr_t>(p);
  for (size_t i = home(key);; i = (i + 1) & slot_mask) {
    if (slots[i].key == key) return &slots[i];
    if (slots[i].key == 0) return nullptr;
  }
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void erase(slot* s) {
  if (HF_UNLIKELY(s->size == large_size)) forget_large(s->key);
  size_t hole = static_cast<size_t>(s - slots);
  for (size_t i = (hole + 1) & slot_mask; slots[i].key != 0; i = (i + 1) & slot_mask) {
    const size_t want = home(slots[i].key);
    if (((i - want) & slot_mask) >= ((i - hole) & slot_mask)) {
      slots[hole] = slots[i];
      hole = i;
    }
  }
  slots[hole].key = 0;
  --slot_count;
}

// A large size goes to the list; when the list cannot hold it, the slot is
// dropped, and the block's later calls are left out as untracked: the trace
// stays sound.
void set_size(slot* s, uint64_t n) {
  if (HF_LIKELY(n < large_size)) {
    if (HF_UNLIKELY(s->size == large_size)) forget_large(s->key);
    s->size = static_cast<uint32_t>(n);
  } else if (keep_large(s->key, n)) {
    s->size = large_size;
  } else {
    erase(s);
  }
}

void insert(const void* p, uint32_t id, uint64_t size) {
  if ((slot_count + 1) * 2 > slot_mask + 1 && !grow_table()) return;
  slot* s = place(slots, slot_mask, slot_shift, slot{reinterpret_cast<uintptr_t>(p), id, 0});
  ++slot_count;
  set_size(s, size);
}

// --- the trace body ---

enum class state { waiting, recording, off };
std::atomic<state> run_state{state::waiting};
bool write_through = false;  // after the exit flush: later calls are written at once

char dir[3072];
char body_path[3200];
int body_fd = -1;
dev_t body_dev = 0;
ino_t body_ino = 0;
int notes_fd = -1;
char notes_path[3200];
uint64_t untracked = 0;  // frees and resizes of pointers the trace does not hold
uint32_t next_id = 0;

// What the launcher compares with the body it finds: the records this
// process made, and the first error writing the body. In a shared mapping of
// the PID.status file, so it holds what the process did however it ended;
// `unshared` stands in when there is no such file.
struct shared_status {
  uint64_t made;
  int32_t write_error;
};
shared_status unshared;
shared_status* volatile status = &unshared;

constexpr size_t buffer_size = 1 << 18;
char buffer[buffer_size];
// Both are read by the fatal-signal handler: what is in the buffer, and how
// much of the file existed before the buffer's bytes started going out.
volatile size_t buffer_len = 0;
volatile off_t committed = 0;

char* put_number(char* out, uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text != 0) *out++ = *text++;
  return out;
}

// A write of the library's past RLIMIT_FSIZE fails with EFBIG and raises
// SIGXFSZ in the thread that made it; the program must see neither the
// signal nor a change of its own action or mask. So the signal is held
// blocked around the library's writes, and one they raised is taken back
// before the thread's mask is restored; one already pending is the
// program's and is left to it. Async-signal-safe, and per thread.
class quiet_file_limit {
 public:
  quiet_file_limit() {
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz, &mask_);
    sigset_t pending;
    was_pending_ = sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) == 1;
  }
  ~quiet_file_limit() {
    const int saved_errno = errno;
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
      sigset_t xfsz;
      sigemptyset(&xfsz);
      sigaddset(&xfsz, SIGXFSZ);
      // The system call itself: the C library's sigtimedwait is a
      // cancellation point, which a hook must not be.
      const struct timespec now = {0, 0};
      syscall(SYS_rt_sigtimedwait, &xfsz, nullptr, &now, _NSIG / 8);
    }
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    errno = saved_errno;
  }
  quiet_file_limit(const quiet_file_limit&) = delete;
  quiet_file_limit& operator=(const quiet_file_limit&) = delete;

 private:
  sigset_t mask_;
  bool was_pending_;
};

bool write_all(int fd, const char* data, size_t len) {
  quiet_file_limit quiet;
  while (len > 0) {
    const ssize_t w = write(fd, data, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// Out of the way of descriptors the program picks itself.
int move_high(int fd) {
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 900);
  if (high < 0) return fd;
  close(fd);
  return high;
}

void remember_file() {
  struct stat st;
  if (fstat(body_fd, &st) == 0) {
    body_dev = st.st_dev;
    body_ino = st.st_ino;
  }
}

// What the launcher names the trace after and shows: the executable's path,
// a zero byte, then the argv as /proc/self/cmdline holds it (each argument
// ended by a zero byte). Copied through a static buffer: no allocation.
void write_program(const char* stem, size_t stem_length) {
  keep_errno kept;
  char path[3200];
  memcpy(path, stem, stem_length);
  put_text(path + stem_length, ".program")[0] = 0;
  const int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return;
  char chunk[4096];
  const ssize_t n = readlink("/proc/self/exe", chunk, sizeof chunk - 1);
  const size_t exe = n > 0 ? static_cast<size_t>(n) : 0;
  chunk[exe] = 0;
  bool ok = write_all(out, chunk, exe + 1);
  const int in = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    for (;;) {
      const ssize_t got = read(in, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      ok = ok && write_all(out, chunk, static_cast<size_t>(got));
    }
    close(in);
  }
  close(out);
  if (!ok) unlink(path);
}

// Leaves `status` on `unshared` when the file cannot be made: its blocks
// are allocated first, so a full disk can never fault a store to it.
void share_status(const char* stem, size_t stem_length) {
  keep_errno kept;
  char path[3200];
  memcpy(path, stem, stem_length);
  put_text(path + stem_length, ".status")[0] = 0;
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  void* page = MAP_FAILED;
  bool allocated = false;
  {
    quiet_file_limit quiet;
    allocated = posix_fallocate(fd, 0, sizeof(shared_status)) == 0;
  }
  if (allocated) {
    page = mmap(nullptr, sizeof(shared_status), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (page == MAP_FAILED) {
    unlink(path);
    return;
  }
  auto* shared = static_cast<shared_status*>(page);
  *shared = unshared;  // what was made before the library started
  status = shared;
}

// The child of a fork must not count into its parent's page.
void unshare_status() {
  if (status != &unshared) munmap(status, sizeof(shared_status));
  status = &unshared;
  unshared = shared_status{};
}

// A process forked or exec'd again under the same pid gets PID.2, PID.3, ...
bool open_body() {
  const pid_t pid = getpid();
  for (uint64_t n = 1; n < 1000; ++n) {
    char* p = put_text(body_path, dir);
    *p++ = '/';
    p = put_number(p, static_cast<uint64_t>(pid));
    if (n > 1) {
      *p++ = '.';
      p = put_number(p, n);
    }
    char* stem_end = p;
    put_text(p, ".body")[0] = 0;
    const int fd =
        open(body_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      body_fd = move_high(fd);
      memcpy(notes_path, body_path, static_cast<size_t>(stem_end - body_path));
      put_text(notes_path + (stem_end - body_path), ".notes")[0] = 0;
      write_program(body_path, static_cast<size_t>(stem_end - body_path));
      share_status(body_path, static_cast<size_t>(stem_end - body_path));
      remember_file();
      committed = 0;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The program may have closed our descriptor, or put another file in its place.
void check_body_fd() {
  struct stat st;
  if (fstat(body_fd, &st) == 0 && st.st_dev == body_dev && st.st_ino == body_ino) return;
  const int fd = open(body_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  body_fd = move_high(fd);
  remember_file();
  committed = lseek(body_fd, 0, SEEK_END);
}

void write_notes() {
  keep_errno kept;
  if (notes_fd < 0) {
    notes_fd = open(notes_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (notes_fd < 0) return;
    notes_fd = move_high(notes_fd);
  }
  char text[96];
  char* p = put_text(text, "untracked ");
  p = put_number(p, untracked);
  while (p < text + sizeof text - 1) *p++ = ' ';
  *p++ = '\n';
  quiet_file_limit quiet;
  if (pwrite(notes_fd, text, sizeof text, 0) < 0) return;
}

void fatal_signal(int sig);
void before_fork();
void after_fork_parent();
void after_fork_child();

// Every signal whose default action ends the process but SIGKILL, which no
// handler sees; and the real-time signals the C library leaves to programs,
// from SIGRTMIN to SIGRTMAX, whose default ends it too.
constexpr int fatal_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS, SIGFPE,  SIGSEGV, SIGPIPE,
    SIGALRM,   SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGSYS, SIGPROF, SIGIO,   SIGVTALRM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// A signal whose action is SIG_DFL, and whose default ends the process, has
// fatal_signal as its handler instead while the process records: it flushes
// the buffer, then lets the default act. The program sees SIG_DFL wherever it
// looks through sigaction and signal, and whatever it sets goes through
// them: SIG_DFL it sets (or restores in its own handler before raising the
// signal again) is fatal_signal again, and a handler of its own with
// SA_RESETHAND runs behind a trampoline that puts fatal_signal back in place
// of the reset. Other actions are the program's unchanged.
// Trivial, so zero before any constructor runs: at_load may run before
// this file's dynamic initialisation would.
struct signal_slot {
  volatile sig_atomic_t stands_for_default;  // fatal_signal stands for the program's SIG_DFL
  volatile sig_atomic_t resets;              // the trampoline runs a handler with SA_RESETHAND
  struct sigaction program;                  // the action the program set, when either holds
};
signal_slot signal_slots[NSIG];
bool signals_taken = false;

bool is_fatal_signal(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return true;
  for (const int s : fatal_signals) {
    if (s == sig) return true;
  }
  return false;
}

bool is_default(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_DFL;
}

int take_default(int sig, const struct sigaction& program) {
  signal_slot& slot = signal_slots[sig];
  slot.program = program;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fatal_signal;
  sigfillset(&sa.sa_mask);
  // Not SA_RESETHAND: the kernel resets the action before it blocks the
  // signal for the handler, and a second signal in between (a process
  // group's and the launcher's, passed on) would end the process unwritten.
  sa.sa_flags = SA_ONSTACK;
  const int rc = real.sigaction(sig, &sa, nullptr);
  slot.resets = 0;
  slot.stands_for_default = rc == 0;
  return rc;
}

void trampoline(int sig, siginfo_t* info, void* context) {
  const struct sigaction program = signal_slots[sig].program;
  if ((program.sa_flags & SA_RESETHAND) != 0) {
    struct sigaction reset;
    memset(&reset, 0, sizeof reset);
    reset.sa_handler = SIG_DFL;
    take_default(sig, reset);
  }
  if ((program.sa_flags & SA_SIGINFO) != 0) {
    program.sa_sigaction(sig, info, context);
  } else {
    program.sa_handler(sig);
  }
}

int set_action(int sig, const struct sigaction* action, struct sigaction* old) {
  if (real.sigaction == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (!signals_taken || sig <= 0 || sig >= NSIG || !is_fatal_signal(sig)) {
    return real.sigaction(sig, action, old);
  }
  signal_slot& slot = signal_slots[sig];
  struct sigaction before;
  if (real.sigaction(sig, nullptr, &before) != 0) return -1;
  if (slot.stands_for_default || slot.resets) before = slot.program;
  if (action != nullptr) {
    if (is_default(*action)) {
      if (take_default(sig, *action) != 0) return -1;
    } else if ((action->sa_flags & SA_RESETHAND) != 0 && action->sa_handler != SIG_IGN) {
      struct sigaction sa = *action;
      sa.sa_sigaction = trampoline;
      sa.sa_flags = (action->sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
      slot.program = *action;
      slot.stands_for_default = 0;
      if (real.sigaction(sig, &sa, nullptr) != 0) return -1;
      slot.resets = 1;
    } else {
      if (real.sigaction(sig, action, nullptr) != 0) return -1;
      slot.stands_for_default = 0;
      slot.resets = 0;
    }
  }
  if (old != nullptr) *old = before;
  return 0;
}

// signal, bsd_signal and sysv_signal as glibc makes them of sigaction.
sighandler_t set_handler(int sig, sighandler_t handler, int flags, bool mask_itself) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  if (mask_itself && sig > 0 && sig < NSIG) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = flags;
  struct sigaction old;
  if (set_action(sig, &sa, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

void install_signal_handlers() {
  if (real.sigaction == nullptr) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (!is_fatal_signal(sig) || real.sigaction(sig, nullptr, &old) != 0 || !is_default(old)) {
      continue;
    }
    take_default(sig, old);
  }
  signals_taken = true;
}

// Whether only the process the launcher started is recorded: it names its
// pid in HEAPFIT_RECORD_PID, which every process it starts inherits along
// with LD_PRELOAD. Programs it runs by exec in itself keep its pid.
bool only_first_process = false;

bool is_first_process(const char* pid) {
  uint64_t n = 0;
  if (*pid == 0) return false;
  for (; *pid != 0; ++pid) {
    if (*pid < '0' || *pid > '9' || n > UINT32_MAX) return false;
    n = n * 10 + static_cast<uint64_t>(*pid - '0');
  }
  return n == static_cast<uint64_t>(getpid());
}

// Called with the lock held.
void start() {
  if (run_state.load() != state::waiting) return;
  const char* d = getenv("HEAPFIT_RECORD_DIR");
  // Only an absolute path: the program may change its directory before it
  // starts another that loads the library.
  if (d == nullptr || *d != '/' || strlen(d) >= sizeof dir) {
    run_state.store(state::off);
    return;
  }
  if (const char* first = getenv("HEAPFIT_RECORD_PID"); first != nullptr) {
    only_first_process = true;
    if (!is_first_process(first)) {
      run_state.store(state::off);
      return;
    }
  }
  memcpy(dir, d, strlen(d) + 1);
  if (!open_body()) {
    run_state.store(state::off);
    return;
  }
  static bool registered = false;
  if (!registered) {
    registered = true;
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  }
  install_signal_handlers();
  run_state.store(state::recording);
}

__attribute__((noinline)) void flush() {
  if (buffer_len == 0) return;
  keep_errno kept;
  if (run_state.load() == state::waiting) start();
  if (run_state.load() != state::recording) {
    buffer_len = 0;
    return;
  }
  check_body_fd();
  const size_t len = buffer_len;
  if (!write_all(body_fd, buffer, len) && status->write_error == 0) status->write_error = errno;
  // In this order, a signal arriving in between never writes a byte twice.
  buffer_len = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  committed = committed + static_cast<off_t>(len);
}

// The body is binary, which the launcher turns into the trace's text: a
// byte, then the id in 4 bytes and the size, in the machine's order:
//   'a' ID SIZE, 'r' ID SIZE   SIZE below 2^32, in 4 bytes
//   'A' ID SIZE, 'R' ID SIZE   SIZE of 2^32 or more, in 8 bytes
//   'f' ID                     'n' alone for free(NULL)
// The record is written in place; the handler sees it only once buffer_len
// covers it.
constexpr size_t longest_record = 13;

inline void emit_record(const char (&record)[longest_record], size_t len) {
  size_t at = buffer_len;
  if (HF_UNLIKELY(at + longest_record > buffer_size)) {
    flush();
    at = buffer_len;
  }
  // Always the longest record's bytes, in one copy; only its own are counted.
  memcpy(buffer + at, record, longest_record);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  buffer_len = at + len;
  ++status->made;
  if (HF_UNLIKELY(write_through)) flush();
}

// A free of the id; -1 is free(NULL).
inline void emit_free(int64_t id) {
  char record[longest_record] = {};
  record[0] = id < 0 ? 'n' : 'f';
  const auto id32 = static_cast<uint32_t>(id);
  memcpy(record + 1, &id32, 4);
  emit_record(record, id < 0 ? 1 : 5);
}

// 'a' or 'r' of the id with its size.
inline void emit_sized(char op, uint32_t id, uint64_t size) {
  char record[longest_record] = {};
  memcpy(record + 1, &id, 4);
  if (HF_LIKELY(size <= UINT32_MAX)) {
    record[0] = op;
    const auto size32 = static_cast<uint32_t>(size);
    memcpy(record + 5, &size32, 4);
    emit_record(record, 9);
  } else {
    record[0] = op == 'a' ? 'A' : 'R';
    memcpy(record + 5, &size, 8);
    emit_record(record, 13);
  }
}

__attribute__((noinline)) void note_untracked() {
  ++untracked;
  write_notes();
}

// Called with the lock held.
void record_new(const void* p, size_t n) {
  // The allocator handed out a pointer the table still holds: its free went
  // by a path that was not recorded, so it is freed here.
  // One probe finds either that entry, taken over by the new id, or the free
  // slot the new one goes to.
  const uint32_t id = next_id++;
  if ((slot_count + 1) * 2 <= slot_mask + 1 || grow_table()) {
    const auto key = reinterpret_cast<uintptr_t>(p);
    size_t i = home(key);
    while (slots[i].key != 0 && slots[i].key != key) i = (i + 1) & slot_mask;
    if (slots[i].key == key) {
      emit_free(slots[i].id);
    } else {
      slots[i] = slot{key, 0, 0};
      ++slot_count;
    }
    slots[i].id = id;
    set_size(&slots[i], n);
  } else if (slot* stale = lookup(p)) {
    emit_free(stale->id);
    erase(stale);
  }
  emit_sized('a', id, n);
}

__attribute__((noinline)) void on_alloc(const void* p, size_t n) {
  if (run_state.load(std::memory_order_relaxed) == state::off) return;
  hook_scope scope;
  record_new(p, n);
}

// Calls the real function with the hooks passed through: whatever it calls
// itself (glibc's reallocarray calls realloc) belongs to this one call.
template <typename F, typename... A>
inline auto inside(F f, A... args) {
  ++t_self.depth;
  struct leave {
    ~leave() { --t_self.depth; }
  } on_return;
  return f(args...);
}

inline bool recording_here() {
  return t_self.depth == 0 && run_state.load(std::memory_order_relaxed) != state::off;
}

// realloc and reallocarray: the lock is held across the real call, so no
// other thread can be handed the old pointer before its entry is moved.
void* resize(void* p, size_t n, void* (*call)(void*, size_t, size_t), size_t a, size_t b) {
  if (p == nullptr) {
    void* q = inside(call, nullptr, a, b);
    if (q != nullptr && recording_here()) on_alloc(q, n);
    return q;
  }
  if (is_boot(p)) {
    const size_t old = boot_size(p);
    void* q = malloc(n);
    if (q != nullptr) memcpy(q, p, old < n ? old : n);
    return q;
  }
  if (!recording_here()) return inside(call, p, a, b);
  ++t_self.depth;
  lock();
  void* q = call(p, a, b);
  slot* s = lookup(p);
  if (q != nullptr) {
    if (s == nullptr) {
      note_untracked();
      record_new(q, n);
    } else {
      const uint32_t id = s->id;
      if (q == p) {
        set_size(s, n);
      } else {
        erase(s);
        if (slot* stale = lookup(q)) {
          emit_free(stale->id);
          erase(stale);
        }
        insert(q, id, n);
      }
      emit_sized('r', id, n);
    }
  } else if (n == 0) {
    // The allocator freed p and returned nothing.
    if (s == nullptr) {
      note_untracked();
    } else {
      emit_free(s->id);
      erase(s);
    }
  }
  unlock();
  --t_self.depth;
  return q;
}

void* call_realloc(void* p, size_t n, size_t) { return real.realloc(p, n); }

void* call_reallocarray(void* p, size_t count, size_t size) {
  if (real.reallocarray != nullptr) return real.reallocarray(p, count, size);
  size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return real.realloc(p, n);
}

void flush_now() {
  if (run_state.load() == state::off) return;
  hook_scope scope;
  flush();
}

// Async-signal-safe: writes what the buffer holds that the file does not yet,
// then puts the default action back and raises the signal again, which acts
// when the handler returns.
void fatal_signal(int sig) {
  const int saved_errno = errno;
  // A signal in a second thread waits for the first one's to end the process.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  if (run_state.load() == state::recording) {
    if (!t_self.holds_lock) {
      for (int i = 0; i < 200 && !try_lock(); ++i) {
        const struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
      }
    }
    const off_t end = lseek(body_fd, 0, SEEK_END);
    const size_t len = buffer_len;
    const size_t done =
        end > committed ? static_cast<size_t>(end - committed) : static_cast<size_t>(0);
    if (done < len && !write_all(body_fd, buffer + done, len - done) && status->write_error == 0) {
      status->write_error = errno;
    }
  }
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  real.sigaction(sig, &default_action, nullptr);
  errno = saved_errno;
  raise(sig);
}

void before_fork() {
  ++t_self.depth;
  lock();
}

void after_fork_parent() {
  unlock();
  --t_self.depth;
}

// The child gets a trace of its own that starts with an allocation of every
// pointer it inherited, under fresh IDs, so its frees and resizes of them are
// recorded like any other.
void after_fork_child() {
  lock_word.store(0);
  t_self.holds_lock = true;
  buffer_len = 0;
  untracked = 0;
  if (notes_fd >= 0) close(notes_fd);
  notes_fd = -1;
  unshare_status();
  if (run_state.load() == state::recording) {
    close(body_fd);
    body_fd = -1;
    // A child of the first process runs unrecorded when only that one is.
    if (only_first_process || !open_body()) run_state.store(state::off);
  }
  next_id = 0;
  if (run_state.load() != state::off && slots != nullptr) {
    for (size_t i = 0; i <= slot_mask; ++i) {
      if (slots[i].key == 0) continue;
      slots[i].id = next_id++;
      emit_sized('a', slots[i].id, size_of(slots[i]));
    }
  }
  unlock();
  --t_self.depth;
}

__attribute__((constructor)) void at_load() {
  ensure_resolved();
  const int saved_errno = errno;
  ++t_self.depth;
  lock();
  start();
  unlock();
  --t_self.depth;
  errno = saved_errno;
}

__attribute__((destructor)) void at_unload() {
  if (run_state.load() == state::off) return;
  hook_scope scope;
  flush();
  write_through = true;
}

}  // namespace

HF_EXPORT void* malloc(size_t n) noexcept {
  ensure_resolved();
  if (HF_UNLIKELY(real.malloc == nullptr)) return boot_alloc(n);
  void* p = inside(real.malloc, n);
  if (p != nullptr && recording_here()) on_alloc(p, n);
  return p;
}

HF_EXPORT void* calloc(size_t count, size_t size) noexcept {
  ensure_resolved();
  size_t n = 0;
  if (HF_UNLIKELY(real.calloc == nullptr)) {
    return __builtin_mul_overflow(count, size, &n) ? nullptr : boot_alloc(n);
  }
  void* p = inside(real.calloc, count, size);
  if (p != nullptr && recording_here()) on_alloc(p, count * size);
  return p;
}

HF_EXPORT void* realloc(void* p, size_t n) noexcept {
  ensure_resolved();
  if (HF_UNLIKELY(real.realloc == nullptr)) {
    void* q = boot_alloc(n);
    if (q != nullptr && p != nullptr && is_boot(p)) {
      const size_t old = boot_size(p);
      memcpy(q, p, old < n ? old : n);
    }
    return q;
  }
  return resize(p, n, call_realloc, n, 0);
}

HF_EXPORT void* reallocarray(void* p, size_t count, size_t size) noexcept {
  ensure_resolved();
  size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (HF_UNLIKELY(real.realloc == nullptr)) return realloc(p, n);
  return resize(p, n, call_reallocarray, count, size);
}

HF_EXPORT void free(void* p) noexcept {
  if (p != nullptr && is_boot(p)) return;
  ensure_resolved();
  if (HF_UNLIKELY(real.free == nullptr)) return;
  if (recording_here()) {
    hook_scope scope;
    if (p == nullptr) {
      emit_free(-1);
    } else if (slot* s = lookup(p)) {
      emit_free(s->id);
      erase(s);
    } else {
      note_untracked();
    }
  }
  inside(real.free, p);
}

HF_EXPORT int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  ensure_resolved();
  if (HF_UNLIKELY(real.posix_memalign == nullptr)) return ENOMEM;
  const int rc = inside(real.posix_memalign, out, alignment, n);
  if (rc == 0 && recording_here()) on_alloc(*out, n);
  return rc;
}

HF_EXPORT void* aligned_alloc(size_t alignment, size_t n) noexcept {
  ensure_resolved();
  if (HF_UNLIKELY(real.aligned_alloc == nullptr)) return nullptr;
  void* p = inside(real.aligned_alloc, alignment, n);
  if (p != nullptr && recording_here()) on_alloc(p, n);
  return p;
}

HF_EXPORT void* memalign(size_t alignment, size_t n) noexcept {
  ensure_resolved();
  if (HF_UNLIKELY(real.memalign == nullptr)) return nullptr;
  void* p = inside(real.memalign, alignment, n);
  if (p != nullptr && recording_here()) on_alloc(p, n);
  return p;
}

HF_EXPORT void* valloc(size_t n) noexcept {
  ensure_resolved();
  if (HF_UNLIKELY(real.valloc == nullptr)) return nullptr;
  void* p = inside(real.valloc, n);
  if (p != nullptr && recording_here()) on_alloc(p, n);
  return p;
}

HF_EXPORT void* pvalloc(size_t n) noexcept {
  ensure_resolved();
  if (HF_UNLIKELY(real.pvalloc == nullptr)) return nullptr;
  void* p = inside(real.pvalloc, n);
  if (p != nullptr && recording_here()) on_alloc(p, n);
  return p;
}

// Each exec flushes first: the new image starts a trace of its own.
HF_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
  ensure_resolved();
  flush_now();
  return real.execve(path, argv, envp);
}

HF_EXPORT int execv(const char* path, char* const argv[]) noexcept {
  ensure_resolved();
  flush_now();
  return real.execv(path, argv);
}

HF_EXPORT int execvp(const char* file, char* const argv[]) noexcept {
  ensure_resolved();
  flush_now();
  return real.execvp(file, argv);
}

HF_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) noexcept {
  ensure_resolved();
  flush_now();
  return real.execvpe(file, argv, envp);
}

HF_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
  ensure_resolved();
  flush_now();
  return real.fexecve(fd, argv, envp);
}

HF_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                       int flags) noexcept {
  ensure_resolved();
  flush_now();
  if (real.execveat == nullptr) {
    return static_cast<int>(syscall(SYS_execveat, dirfd, path, argv, envp, flags));
  }
  return real.execveat(dirfd, path, argv, envp, flags);
}

namespace {

// The list form of exec: the arguments, and for execle the environment after them.
int exec_list(int kind, const char* path, const char* arg0, va_list args) {
  va_list count_args;
  va_copy(count_args, args);
  size_t n = 1;
  while (va_arg(count_args, const char*) != nullptr) ++n;
  va_end(count_args);
  auto** argv = static_cast<char**>(alloca((n + 1) * sizeof(char*)));
  argv[0] = const_cast<char*>(arg0);
  for (size_t i = 1; i <= n; ++i) argv[i] = va_arg(args, char*);
  if (kind == 1) {
    char* const* envp = va_arg(args, char* const*);
    return execve(path, argv, envp);
  }
  return kind == 2 ? execvp(path, argv) : execv(path, argv);
}

}  // namespace

HF_EXPORT int execl(const char* path, const char* arg, ...) noexcept {
  va_list args;
  va_start(args, arg);
  const int rc = exec_list(0, path, arg, args);
  va_end(args);
  return rc;
}

HF_EXPORT int execle(const char* path, const char* arg, ...) noexcept {
  va_list args;
  va_start(args, arg);
  const int rc = exec_list(1, path, arg, args);
  va_end(args);
  return rc;
}

HF_EXPORT int execlp(const char* file, const char* arg, ...) noexcept {
  va_list args;
  va_start(args, arg);
  const int rc = exec_list(2, file, arg, args);
  va_end(args);
  return rc;
}

HF_EXPORT void _exit(int status) {
  ensure_resolved();
  flush_now();
  if (real.exit_now != nullptr) real.exit_now(status);
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

HF_EXPORT void _Exit(int status) noexcept {
  ensure_resolved();
  flush_now();
  if (real.exit_now_c99 != nullptr) real.exit_now_c99(status);
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

HF_EXPORT int sigaction(int sig, const struct sigaction* action, struct sigaction* old) noexcept {
  ensure_resolved();
  return set_action(sig, action, old);
}

// glibc's signal keeps its handler and restarts interrupted calls.
HF_EXPORT sighandler_t signal(int sig, sighandler_t handler) noexcept {
  ensure_resolved();
  return set_handler(sig, handler, SA_RESTART, true);
}

HF_EXPORT sighandler_t bsd_signal(int sig, sighandler_t handler) noexcept {
  ensure_resolved();
  return set_handler(sig, handler, SA_RESTART, true);
}

// System V's: the handler is reset on entry, and the signal not blocked in it.
HF_EXPORT sighandler_t sysv_signal(int sig, sighandler_t handler) noexcept {
  ensure_resolved();
  return set_handler(sig, handler, SA_RESETHAND | SA_NODEFER, false);
}

HF_EXPORT sighandler_t __sysv_signal(int sig, sighandler_t handler) noexcept {
  ensure_resolved();
  return set_handler(sig, handler, SA_RESETHAND | SA_NODEFER, false);
}
