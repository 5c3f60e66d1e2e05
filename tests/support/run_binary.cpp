/*
 * Runs a program as a child process and brings back its output, exit status and peak memory.
 * run_program gives the child files for its standard streams, forks, and lets wait_until reap it
 * or kill it at the deadline; only then are the output files read and removed. The run_heapfit
 * overloads end in run_program. Its files and those of temp_file and temp_dir share one scratch
 * directory, made on first use and deleted at exit.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "heapfit-test-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    std::filesystem::path path = made != nullptr ? made : pattern;
    // Built before `dir` is, and so destroyed after it at exit; it therefore keeps its own copy of
    // the path.
    static struct cleanup {
      std::filesystem::path path;
      ~cleanup() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{path};
    return path;
  }();
  return dir;
}

// A file that cannot be opened reads as an empty string, so a child that never created its output
// gives no error here.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string temp_file(const std::string& name, const std::string& content) {
  const std::filesystem::path path = scratch() / name;
  // The unnamed stream closes at the end of this statement, so the content is written out before
  // the path is handed back.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

std::string temp_dir(const std::string& name) {
  const std::filesystem::path path = scratch() / name;
  std::filesystem::create_directories(path);
  return path.string();
}

namespace {

// Between fork and exec only async-signal-safe calls: the message is a literal.
template <std::size_t N>
[[noreturn]] void child_fails(const char (&message)[N]) {
  // N counts the literal's terminating null, which is not written.
  const ssize_t ignored = write(2, message, N - 1);
  (void)ignored;
  _exit(127);
}

// With `lost` there is no wait status to read: the wait itself failed, or the fork did.
enum class wait_outcome { ended, killed, lost };

// Waits for the child, and kills it when it outlives the deadline. Polls with
// a growing pause, so a quick run costs a fraction of a millisecond.
wait_outcome wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& wait_status,
                        rusage& usage) {
  std::chrono::microseconds pause(50);
  for (;;) {
    const pid_t done = wait4(pid, &wait_status, WNOHANG, &usage);
    if (done == pid) return wait_outcome::ended;
    // An interrupted wait is no failure; it goes on to the deadline test and polls again.
    if (done < 0 && errno != EINTR) return wait_outcome::lost;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // This wait blocks, since SIGKILL cannot be caught; it reaps the child and fills in its
      // status and usage.
      while (wait4(pid, &wait_status, 0, &usage) < 0) {
        if (errno != EINTR) return wait_outcome::lost;
      }
      return wait_outcome::killed;
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles from 50 microseconds to 6400, and the next step of 12800 is cut to 10000.
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

}  // namespace

run_result run_heapfit(const std::string& input, const std::vector<std::string>& args,
                       const std::string& stdout_path) {
  run_options options;
  options.args = args;
  options.stdout_path = stdout_path;
  return run_heapfit(input, options);
}

run_result run_heapfit(const std::string& input, const run_options& options) {
  return run_program(HEAPFIT_BINARY, input, options);
}

run_result run_program(const std::string& binary, const std::string& input,
                       const run_options& options) {
  static int counter = 0;
  // The counter keeps the file names of successive runs apart within this process.
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(++counter);
  const bool own_stdin = options.stdin_path.empty();
  const bool own_stdout = options.stdout_path.empty();
  const std::string in_path = own_stdin ? temp_file("in-" + id, input) : options.stdin_path;
  const std::string out_path =
      own_stdout ? (scratch() / ("out-" + id)).string() : options.stdout_path;
  const std::string err_path = (scratch() / ("err-" + id)).string();

  std::vector<std::string> argv_strings = {binary};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_strings, which must not grow or change from here until the child
  // has called execve.
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment: this process's, with options.environment's
  // entries added or put in place of those of the same name.
  std::vector<std::string> env_strings = options.environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // Names are compared up to the '='. With "A=1" in options.environment, an inherited "A=2" is
    // dropped, while "AB=2" is kept.
    const bool replaced = std::any_of(
        env_strings.begin(), env_strings.end(),
        [&](const std::string& own) { return own.compare(0, own.find('='), name) == 0; });
    if (!replaced) env_strings.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.time_limit_seconds);
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard error comes first, so that the later failures have somewhere to write their
    // message.
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, 2) < 0) _exit(127);
    const int in = open(in_path.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) child_fails("run_heapfit: cannot open standard input\n");
    // A caller's own file is not truncated, so bytes already in it stay where the child does not
    // write over them.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | (own_stdout ? O_TRUNC : 0), 0600);
    if (out < 0 || dup2(out, 1) < 0) {
      child_fails("run_heapfit: cannot open standard output\n");
    }
    for (const int fd : {in, out, err}) {
      if (fd > 2) close(fd);
    }
    if (options.address_space_limit != 0) {
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = options.address_space_limit;
      // A soft limit above the hard one would be refused, so the request is lowered to the hard
      // limit.
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) {
        limit.rlim_cur = limit.rlim_max;
      }
      if (setrlimit(RLIMIT_AS, &limit) != 0) {
        child_fails("run_heapfit: cannot limit the address space\n");
      }
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails, as it does not return otherwise.
    child_fails("run_heapfit: cannot run the binary\n");
  }
  run_result result;
  int wait_status = 0;
  rusage usage{};
  // A failed fork counts as lost too, which leaves result.status at -1.
  const wait_outcome outcome =
      pid > 0 ? wait_until(pid, deadline, wait_status, usage) : wait_outcome::lost;
  if (outcome != wait_outcome::lost) {
    result.peak_resident_kib = static_cast<std::size_t>(usage.ru_maxrss);
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.timed_out = outcome == wait_outcome::killed;
  }
  if (own_stdout) result.out = slurp(out_path);
  result.err = slurp(err_path);
  if (result.timed_out) {
    result.err += "run_heapfit: killed after running " +
                  std::to_string(options.time_limit_seconds) + " s, the time limit\n";
  }
  if (own_stdin) std::filesystem::remove(in_path);
  if (own_stdout) std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}
