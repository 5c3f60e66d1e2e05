#include "cli/compare.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/compare_diagnostics.h"
#include "cli/compare_io.h"
#include "cli/compare_output.h"
#include "cli/compare_run.h"
#include "cli/compare_system.h"
#include "report/write_all.h"
#include "script/trace_reader.h"
#include "views/html_page.h"

namespace {

struct run_process {
  unique_fd input;
  unique_fd diagnostics;
  // The pipe of the run's decisions: the run writes them as it makes them,
  // and the comparison reads them as they come, up to the first difference.
  unique_fd decisions;        // the run's end
  unique_fd decision_reader;  // the comparison's end
  unique_fd result;
  unique_fd page;  // open only when a page is asked for
  pid_t pid = -1;
  int wait_status = 0;
};

bool reap(run_process& run) {
  while (waitpid(run.pid, &run.wait_status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Forks one process per policy; each runs its policy and exits. False, with
// the error said and every process already started ended, when a fork fails.
bool start_runs(std::vector<run_process>& runs, const comparison& compared, const std::string& name,
                const view_request& request, const std::function<bool()>& reserve_heap) {
  const pid_t parent = getpid();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A run ends with the comparison, however that ends (a SIGKILL too);
      // a parent gone before the request took effect is seen at once.
      (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(exit_not_run);
      // Only the comparison may hold the pipes' other ends, so that a run's
      // pipe ends with the run and a write finds the pipe closed once the
      // first difference is known; the write then fails (EPIPE) rather than
      // ending the run, and the run records no more.
      (void)signal(SIGPIPE, SIG_IGN);
      for (std::size_t k = 0; k < runs.size(); ++k) {
        runs[k].decision_reader.reset();
        if (k != r) runs[k].decisions.reset();
      }
      const run_files files{runs[r].diagnostics.get(), runs[r].decisions.get(),
                            runs[r].result.get(),      runs[r].page.get(),
                            static_cast<int>(r),       compared.config(r).label,
                            request.html_steps};
      run_settings settings = request.settings;
      settings.policy = compared.config(r).policy;
      settings.model = compared.config(r).model;
      int status = exit_not_run;
      try {
        status = run_for_comparison(runs[r].input.get(), name, settings, request.json, files,
                                    reserve_heap);
      } catch (const std::bad_alloc&) {
        say_lines(2,
                  "heapfit: out of memory for the program's own tables (entries, views and "
                  "buffers); the " +
                      compared.list(1u << r) + " run stops here\n");
      }
      _exit(status);
    }
    if (pid < 0) {
      const int fork_error = errno;
      say_lines(2, "heapfit: cannot start the " + compared.list(1u << r) +
                       " run: " + std::strerror(fork_error) + "\n");
      // The runs already started are abandoned: a run that cannot be ended
      // or waited for leaves nothing more to do here.
      for (std::size_t k = 0; k < r; ++k) {
        (void)kill(runs[k].pid, SIGKILL);
        (void)reap(runs[k]);
      }
      return false;
    }
    runs[r].pid = pid;
  }
  return true;
}

// Waits for every run and returns the worst of their exit statuses. A run
// that did not finish its work gets a line in `failures`, runs that failed
// alike one line together.
int wait_for_runs(std::vector<run_process>& runs, const comparison& compared,
                  std::vector<std::string>& failures) {
  int status = exit_ok;
  std::vector<std::string> reasons(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!reap(runs[r])) {
      reasons[r] = std::string("could not be waited for: ") + std::strerror(errno);
      status = exit_not_run;
      continue;
    }
    const int ws = runs[r].wait_status;
    if (WIFSIGNALED(ws)) {
      reasons[r] =
          "ended by signal " + std::to_string(WTERMSIG(ws)) + " (" + strsignal(WTERMSIG(ws)) + ")";
      status = exit_not_run;
    } else if (!WIFEXITED(ws) || WEXITSTATUS(ws) >= exit_not_run) {
      reasons[r] = "could not be carried out (exit status " +
                   std::to_string(WIFEXITED(ws) ? WEXITSTATUS(ws) : -1) + ")";
      status = exit_not_run;
    } else {
      status = std::max(status, WEXITSTATUS(ws));
    }
  }
  run_set told = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (reasons[r].empty() || (told & (1u << r)) != 0) continue;
    run_set alike = 0;
    for (std::size_t k = r; k < runs.size(); ++k) {
      if (reasons[k] == reasons[r]) alike |= 1u << k;
    }
    told |= alike;
    const bool one = (alike & (alike - 1)) == 0;
    failures.push_back("heapfit: the " + compared.list(alike) + (one ? " run " : " runs ") +
                       reasons[r]);
  }
  return status;
}

template <typename Member>
std::vector<int> fds_of(const std::vector<run_process>& runs, Member member) {
  std::vector<int> fds;
  for (const run_process& run : runs) fds.push_back((run.*member).get());
  return fds;
}

// The room of a run's pipe of decisions: one whole write of the run's
// buffer of them, so a run ahead of the others waits only at its next.
constexpr std::size_t decision_pipe_bytes = std::size_t{1} << 20;

const std::string unreadable_results = "heapfit: cannot read a run's results back from its file\n";

bool write_json(const std::vector<run_process>& runs, const comparison& compared,
                const first_difference& diff, const system_run::outcome* system,
                output_buffer& out) {
  json_out j(out);
  j.begin_object();
  j.key("runs").begin_array();
  for (const run_process& run : runs) {
    // Each run wrote its object to its result file.
    file_reader result(run.result.get(), std::size_t{1} << 20);
    j.next_line();
    if (!result.copy_to(j.raw())) return false;
  }
  if (system != nullptr) {
    j.next_line();
    write_system_json(*system, j);
  }
  j.end_array();
  j.next_line().key("first_difference");
  write_first_difference_json(diff, compared, j);
  j.end_object();
  out.put('\n');
  return true;
}

bool write_text(const std::vector<run_process>& runs, const comparison& compared,
                const first_difference& diff, const system_run::outcome* system,
                output_buffer& out) {
  std::vector<run_summary> summaries(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!read_run_summary(runs[r].result.get(), summaries[r])) return false;
  }
  write_metrics_table(summaries, compared, out, system != nullptr ? &system->summary : nullptr);
  out.put('\n');
  write_reports_side_by_side(summaries, compared, out);
  out.put('\n');
  write_first_difference_text(diff, compared, out);
  return true;
}

// The page of the runs: their data, written by each run to its file,
// between the page's head and its script. False, with the error said, when
// the page could not be written or a run's data read back.
bool write_page(const std::vector<run_process>& runs, const comparison& compared,
                const view_request& request) {
  output_buffer page(request.html_fd, std::size_t{4} << 20);
  write_page_head(page, request.title + " (" + compared.list(compared.every_run()) + ")");
  for (const run_process& run : runs) {
    file_reader data(run.page.get(), std::size_t{4} << 20);
    if (!data.copy_to(page)) {
      say_lines(2, unreadable_results);
      return false;
    }
  }
  write_page_tail(page);
  if (page.flush()) {
    warn_of_large_page(request.html_path, page.size(), request.html_warning_bytes);
    return true;
  }
  say_lines(
      2, "heapfit: " + request.html_path + ": write error: " + std::strerror(page.error()) + "\n");
  return false;
}

}  // namespace

int run_compare(int fd, const std::string& name, const view_request& request,
                const comparison& compared, const std::function<bool()>& reserve_heap) {
  const std::size_t count = compared.size();
  std::vector<run_process> runs(count);
  // With --system, one more copy of the trace for the system run.
  std::vector<unique_fd> inputs(count + (request.system ? 1 : 0));
  std::string error;
  if (!open_script_copies(fd, name, inputs, error)) {
    say_lines(2, error);
    return exit_not_run;
  }
  if (!request.settings.replay && !request.script_forced) {
    // The copies are regular files: their start can be read without taking it.
    std::string start(std::size_t{1} << 16, '\0');
    const off_t at = ::lseek(inputs[0].get(), 0, SEEK_CUR);
    const ssize_t n = ::pread(inputs[0].get(), start.data(), start.size(), at < 0 ? 0 : at);
    start.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (looks_like_trace(start)) {
      say_lines(2, trace_as_script_message(name));
      return exit_not_run;
    }
  }
  for (std::size_t r = 0; r < count; ++r) {
    runs[r].input = std::move(inputs[r]);
    for (unique_fd* file :
         {&runs[r].diagnostics, &runs[r].result, request.html_fd >= 0 ? &runs[r].page : nullptr}) {
      if (file != nullptr && !open_temp_file(*file, {}, error)) {
        say_lines(2, "heapfit: " + error + "\n");
        return exit_not_run;
      }
    }
    if (!open_pipe(runs[r].decision_reader, runs[r].decisions, decision_pipe_bytes, error)) {
      say_lines(2, "heapfit: " + error + " for a run's decisions\n");
      return exit_not_run;
    }
  }
  system_run system;
  if (request.system) system.start(std::move(inputs[count]), request.heap_limit);
  if (!start_runs(runs, compared, name, request, reserve_heap)) return exit_not_run;
  // The runs compare while they run. A run's pipe ends when the run does,
  // once the comparison holds no end of it to write; closed after the first
  // difference, it lets the runs still recording stop.
  for (run_process& run : runs) run.decisions.reset();
  first_difference diff;
  const bool differences_read =
      find_first_difference_in_pipes(fds_of(runs, &run_process::decision_reader), diff);
  for (run_process& run : runs) run.decision_reader.reset();
  std::vector<std::string> failures;
  int status = wait_for_runs(runs, compared, failures);

  output_buffer errors(2, std::size_t{1} << 16);
  if (!merge_diagnostics(fds_of(runs, &run_process::diagnostics), compared, name, errors)) {
    errors.write(unreadable_results);
    status = exit_not_run;
  }
  for (const std::string& failure : failures) errors.write(failure + "; nothing is compared\n");
  if (status == exit_not_run) return exit_not_run;
  std::optional<system_run::outcome> system_outcome;
  if (request.system) {
    system_outcome = system.finish(errors);
    status = std::max(status, system_outcome->status);
  }
  const system_run::outcome* system_shown = system_outcome ? &*system_outcome : nullptr;

  if (!differences_read) {
    errors.write(unreadable_results);
    return exit_not_run;
  }
  errors.flush();
  output_buffer out(1);
  if (!(request.json ? write_json(runs, compared, diff, system_shown, out)
                     : write_text(runs, compared, diff, system_shown, out))) {
    say_lines(2, unreadable_results);
    status = exit_not_run;
  }
  if (request.html_fd >= 0 && !write_page(runs, compared, request)) status = exit_not_run;
  if (out.flush()) return status;
  say_lines(2, std::string("heapfit: write error: ") + std::strerror(out.error()) + "\n");
  return exit_not_run;
}
