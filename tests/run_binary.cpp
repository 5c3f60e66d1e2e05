/*
 * Runs the heapfit binary as a child process, with its standard streams tied to files in one
 * scratch directory that lasts as long as the test process. The input is written to a file first,
 * the child is forked and waited for, and only then are its outputs read back and the files
 * removed. Because files are used instead of pipes, a large output cannot block the child while
 * the parent waits.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "heapfit-test-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    std::filesystem::path path = made != nullptr ? made : pattern;
    // Keeps its own copy of the path, so removal at exit does not depend on `dir` still existing.
    static struct cleanup {
      std::filesystem::path path;
      ~cleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{path};
    return path;
  }();
  return dir;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string temp_file(const std::string& name, const std::string& content) {
  const std::filesystem::path path = scratch() / name;
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

run_result run_heapfit(const std::string& input, const std::vector<std::string>& args,
                       const std::string& stdout_path) {
  static int counter = 0;
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(++counter);
  const std::string in_path = temp_file("in-" + id, input);
  const std::string out_path =
      stdout_path.empty() ? (scratch() / ("out-" + id)).string() : stdout_path;
  const std::string err_path = (scratch() / ("err-" + id)).string();

  std::vector<std::string> argv_strings = {HEAPFIT_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into `argv_strings`, which must not change from here until execv.
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    // A caller's file is not truncated, so old bytes past the new output stay.
    const int out =
        open(out_path.c_str(), O_WRONLY | O_CREAT | (stdout_path.empty() ? O_TRUNC : 0), 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    // Unlike exit, this skips static destructors, so a failed exec cannot delete the parent's
    // scratch directory.
    _exit(127);
  }
  run_result result;
  int wait_status = 0;
  if (pid > 0 && waitpid(pid, &wait_status, 0) == pid) {
    // Death by signal 9 gives 137; if fork or waitpid fails, the status stays -1.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }
  if (stdout_path.empty()) result.out = slurp(out_path);
  result.err = slurp(err_path);
  std::filesystem::remove(in_path);
  if (stdout_path.empty()) std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}
