#include "cli/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

bool stat_path(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

std::string said(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// The directory part of a path, with its final slash; "" for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary file beside `target`: ".NAME.heapfit-XXXXXX", with NAME cut
// short where the whole would not fit the directory's limit on a name (or
// the system's on a path), so that a page whose own name fits has a
// temporary one that does. A name too long already is left to fail as such.
std::string temporary_name(const std::string& target) {
  static constexpr std::string_view suffix = ".heapfit-XXXXXX";
  const std::string directory = directory_of(target);
  std::string base = base_of(target);
  long name_max = ::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  std::size_t room = static_cast<std::size_t>(name_max);
  if (directory.size() < PATH_MAX - 1) room = std::min(room, PATH_MAX - 1 - directory.size());
  const std::size_t fixed = 1 + suffix.size();
  if (room > fixed && base.size() <= room && base.size() + fixed > room) {
    std::size_t keep = room - fixed;
    // Not in the middle of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    base.resize(keep);
  }
  return directory + "." + base + std::string(suffix);
}

// The temporary files being written, where a signal handler can read them
// without allocating: a signal that ends the program removes them first, so
// no partial page is left beside the file it was to replace.
struct temporary_slot {
  char path[PATH_MAX];
  volatile sig_atomic_t used;
};
temporary_slot temporaries[4];
// The process that made them: a forked child never removes its parent's.
pid_t temporaries_owner = 0;

void remove_temporaries_and_end(int sig) {
  const int saved_errno = errno;
  if (::getpid() == temporaries_owner) {
    for (const temporary_slot& t : temporaries) {
      if (t.used) ::unlink(t.path);
    }
  }
  // The default action, not SA_RESETHAND's: that resets before the signal
  // is blocked, and a second one in between would end the program at once.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(sig, &default_action, nullptr);
  errno = saved_errno;
  ::raise(sig);
}

// Whether a signal's default action ends the program (with or without a
// core dump): all but those that stop it, continue it or are ignored, and
// SIGKILL and SIGSTOP, which no handler can take.
bool default_action_ends(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
      return false;
    default:
      return true;
  }
}

// Every signal whose default action ends the program, the real-time ones
// too; one it inherited ignored (nohup, a background job's SIGINT) or
// handled stays so. The numbers the C library keeps for itself refuse a
// handler and are left alone.
void take_ending_signals() {
  static bool taken = false;
  if (taken) return;
  taken = true;
  temporaries_owner = ::getpid();
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (!default_action_ends(sig)) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction ending {};
    ending.sa_handler = remove_temporaries_and_end;
    sigfillset(&ending.sa_mask);
    ::sigaction(sig, &ending, nullptr);
  }
}

// Holds every signal off the calling thread while it lives.
class signals_held {
 public:
  signals_held() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t before_;
};

// The slot now holding `path`, or -1 when none is free or the path is too
// long for one (the file is then only removed by the program itself).
int remember_temporary(const char* path) {
  const std::size_t length = std::strlen(path);
  for (int i = 0; i < static_cast<int>(std::size(temporaries)); ++i) {
    temporary_slot& t = temporaries[i];
    if (t.used || length >= sizeof t.path) continue;
    std::memcpy(t.path, path, length + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t.used = 1;
    return i;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0) temporaries[slot].used = 0;
}

}  // namespace

bool output_file::open(const std::string& path, std::string& error) {
  discard();
  path_ = path;
  struct stat info {};
  const bool exists = stat_path(path, info);
  if (exists && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) {
      error = said(path, EISDIR);
      return false;
    }
    // A FIFO opened to write without blocking fails at once when no one
    // reads it; once open, it blocks as a pipe does.
    const int flags = O_WRONLY | O_CLOEXEC | (S_ISFIFO(info.st_mode) ? O_NONBLOCK : 0);
    fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0) {
      error = errno == ENXIO && S_ISFIFO(info.st_mode)
                  ? path + ": a FIFO with no reader; start its reader first"
                  : said(path, errno);
      return false;
    }
    if (S_ISFIFO(info.st_mode)) {
      const int now = fcntl(fd_, F_GETFL);
      if (now >= 0) (void)fcntl(fd_, F_SETFL, now & ~O_NONBLOCK);
    }
    return true;
  }
  // Through a link, the file linked to is the one replaced.
  target_ = path;
  if (exists) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target_ = resolved;
      std::free(resolved);
    }
  }
  std::string name = temporary_name(target_);
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  take_ending_signals();
  {
    // The file and its record come into being together: an ending signal
    // that arrives in between waits, and then finds the file recorded. The
    // views are opened before the run starts a thread that could take the
    // signal instead.
    const signals_held held;
    fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd_ < 0) error = said(path, errno);
    if (fd_ >= 0) temp_slot_ = remember_temporary(buffer.data());
  }
  if (fd_ < 0) return false;
  temp_path_ = buffer.data();
  // The new file keeps the old one's permissions, or gets what a plain
  // creation would (0666 less the umask).
  mode_t mode = 0;
  if (exists) {
    mode = info.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  (void)::fchmod(fd_, mode);
  return true;
}

bool output_file::commit(std::string& error) {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    error = said(path_, errno);
    remove_temporary();
    return false;
  }
  if (temp_path_.empty()) return true;
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    error = said(path_, errno);
    remove_temporary();
    return false;
  }
  // Forgotten only once renamed: a signal in between removes a name that
  // is gone already.
  forget_temporary(temp_slot_);
  temp_slot_ = -1;
  temp_path_.clear();
  return true;
}

void output_file::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  remove_temporary();
}

void output_file::remove_temporary() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  forget_temporary(temp_slot_);
  temp_slot_ = -1;
  temp_path_.clear();
}
