#include "cli/compare_system.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "report/write_all.h"
#include "script/diagnostics.h"
#include "views/json_writer.h"
#include "views/metrics.h"

// Handed to execve, so that settings such as LD_PRELOAD reach the helper.
extern char** environ;

namespace {

// The helper beside the running program, wherever the two are installed.
std::string helper_path() {
  char exe[4096];
  // readlink adds no terminating zero, so the path is taken by its length n. "/opt/bin/heapfit"
  // gives "/opt/bin/heapfit-system-replay".
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // Without the link the bare name is left, which access and execve look up in the current
  // directory, not in PATH.
  if (n <= 0) return system_replay_program;
  const std::string_view path(exe, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "." : path.substr(0, slash);
  return std::string(dir) + "/" + system_replay_program;
}

bool wait_for(pid_t pid, int& wait_status) {
  while (waitpid(pid, &wait_status, 0) < 0) {
    // A signal caught here interrupts the wait, not the child, so the wait is taken up again.
    if (errno != EINTR) return false;
  }
  return true;
}

// One "KIND NAME VALUE" line of the helper's results.
bool parse_metric(const std::string& line, shown_metric& m) {
  std::istringstream in(line);
  std::string kind;
  if (!(in >> kind >> m.name)) return false;
  in >> std::ws;
  if (kind == "none") {
    m.measured = false;
    return in.peek() == std::char_traits<char>::eof();
  }
  std::string value;
  std::getline(in, value);
  if (value.empty()) return false;
  char* end = nullptr;
  errno = 0;
  if (kind == "text") {
    m.type = metric_field::kind::text;
    m.text = value;
    return true;
  }
  if (kind == "count") {
    m.type = metric_field::kind::count;
    m.count = std::strtoull(value.c_str(), &end, 10);
  } else if (kind == "ratio") {
    m.type = metric_field::kind::ratio;
    m.ratio = std::strtod(value.c_str(), &end);
  } else {
    return false;
  }
  return errno == 0 && end != nullptr && *end == '\0' && value[0] != '-';
}

const shown_metric* find_metric(const run_summary& run, std::string_view name) {
  for (const shown_metric& m : run.metrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

void write_metric_json(const shown_metric& m, json_out& j) {
  if (!m.measured) {
    j.null();
    return;
  }
  switch (m.type) {
    case metric_field::kind::text:
      j.value(m.text);
      break;
    case metric_field::kind::count:
      j.value(m.count);
      break;
    case metric_field::kind::ratio:
      j.value(m.ratio);
      break;
  }
}

}  // namespace

system_run::~system_run() {
  // kill with -1 would signal every process it may reach. A pid is held only between a successful
  // start and finish; the wait after the kill keeps the child from staying a zombie.
  if (pid_ <= 0) return;
  (void)kill(pid_, SIGKILL);
  int ignored = 0;
  (void)wait_for(pid_, ignored);
}

void system_run::start(unique_fd input, const std::optional<std::size_t>& heap_limit) {
  const std::string path = helper_path();
  if (access(path.c_str(), X_OK) != 0) {
    failure_ = "could not be started: " + path + ": " + std::strerror(errno) + " (" +
               system_replay_program + " belongs in heapfit's directory)";
    return;
  }
  std::string error;
  if (!open_temp_file(result_, {}, error) || !open_temp_file(diagnostics_, {}, error)) {
    failure_ = "could not be started: " + error;
    return;
  }
  std::string limit_arg = heap_limit ? "--heap-limit=" + std::to_string(*heap_limit) : "";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The run ends with heapfit, however heapfit ends (a SIGKILL too): the
    // request survives the exec, and a parent gone before it took effect is
    // seen at once.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (dup2(input.get(), 0) < 0 || dup2(result_.get(), 1) < 0 || dup2(diagnostics_.get(), 2) < 0) {
      _exit(127);
    }
    char* const argv[] = {const_cast<char*>(system_replay_program),
                          heap_limit ? limit_arg.data() : nullptr, nullptr};
    execve(path.c_str(), argv, environ);
    const std::string message = "heapfit: cannot run " + path + ": " + std::strerror(errno) + "\n";
    (void)write_all(2, message.data(), message.size());
    _exit(127);
  }
  if (pid < 0) {
    failure_ = std::string("could not be started: ") + std::strerror(errno);
    return;
  }
  pid_ = pid;
}

system_run::outcome system_run::finish(output_buffer& errors) {
  outcome result;
  result.status = exit_not_run;
  std::string why = failure_;
  int wait_status = 0;
  if (why.empty()) {
    const pid_t pid = std::exchange(pid_, -1);
    if (!wait_for(pid, wait_status)) {
      why = std::string("could not be waited for: ") + std::strerror(errno);
    }
  }
  if (why.empty()) {
    // What the run said comes first: the dynamic loader's word on a library
    // it could not preload, or the helper's own.
    // Relayed escaped: a loader's line quotes LD_PRELOAD as it was given.
    file_reader said(diagnostics_.get());
    for (std::string line; said.read_line(line);) {
      write_terminal_safe(errors, line);
      errors.put('\n');
    }
    if (WIFSIGNALED(wait_status)) {
      why = "ended by signal " + std::to_string(WTERMSIG(wait_status)) + " (" +
            strsignal(WTERMSIG(wait_status)) + ")";
    } else if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) >= exit_not_run) {
      why = "could not be carried out (exit status " +
            std::to_string(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1) + ")";
    }
  }
  if (why.empty()) {
    file_reader in(result_.get());
    for (std::string line; in.read_line(line);) {
      shown_metric m;
      if (!parse_metric(line, m)) {
        why = "left results that cannot be read";
        break;
      }
      result.summary.metrics.push_back(std::move(m));
    }
    if (why.empty() && (in.error() != 0 || result.summary.metrics.empty())) {
      why = "left no results";
    }
  }
  if (!why.empty()) {
    result.summary.metrics.clear();
    write_terminal_safe(errors, "heapfit: the system run " + why + "; its metrics are left out");
    errors.put('\n');
    return result;
  }
  result.ok = true;
  result.status = WEXITSTATUS(wait_status);
  return result;
}

void write_system_json(const system_run::outcome& run, json_out& j) {
  // Shaped as a policy's run: its model is null, as the merge rule and the
  // alignment are settings of the three policies' heap, not of the
  // allocator measured here.
  j.begin_object();
  j.key("policy").value("system");
  j.key("model").null();
  j.key("report").null();
  j.next_line().key("stats");
  if (!run.ok) {
    j.null().end_object();
    return;
  }
  j.begin_object();
  // The policies' keys in their order, then the system run's own. The
  // model's two fields are one "model" object there, in the first's place.
  std::vector<std::string> named;
  for (const metric_field& f : metric_fields(heap_metrics{})) {
    named.emplace_back(f.name);
    const std::string_view name = f.name;
    if (name == "align" || name == "resize") continue;
    if (name == "merge_rule") {
      j.key("model").null();
      continue;
    }
    j.key(f.name);
    if (name == "policy") {
      j.value("system");
      continue;
    }
    const shown_metric* m = find_metric(run.summary, f.name);
    if (m == nullptr) {
      j.null();
    } else {
      write_metric_json(*m, j);
    }
  }
  for (const shown_metric& m : run.summary.metrics) {
    if (std::find(named.begin(), named.end(), m.name) != named.end()) continue;
    j.key(m.name);
    write_metric_json(m, j);
  }
  j.end_object();
  j.end_object();
}
