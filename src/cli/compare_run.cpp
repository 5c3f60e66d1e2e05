/*
 * Carries out one run of a comparison in its own process and passes what it found to the comparing
 * process through files. run_for_comparison redirects standard error, reserves the heap, runs the
 * script with its observers attached, then writes the result as JSON or as a binary summary.
 * read_run_summary is the other half of that binary form: it reads the fields back in exactly the
 * order write_summary put them, so the two must change together. The comparison class supplies the
 * names and run order that the output uses.
 */
#include "cli/compare_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "cli/compare_io.h"
#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "report/write_all.h"
#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/in_process_run.h"
#include "script/script_reader.h"
#include "views/html_page.h"
#include "views/json_writer.h"

const char* compared_policy_name(char policy) {
  switch (policy) {
    case 'F':
      return "first";
    case 'B':
      return "best";
    case 'W':
      return "worst";
    case 'N':
      return "next";
    default:
      return "?";
  }
}

// Labels stay empty here and configured_ stays false, so name() falls back on the policy letter.
comparison::comparison(const heap_model& model) {
  for (const char policy : {'F', 'B', 'W'}) configs_.push_back({policy, model, {}});
}

comparison::comparison(std::vector<compared_config> configs)
    : configs_(std::move(configs)), configured_(true) {}

std::string comparison::name(std::size_t run) const {
  if (configured_) return configs_[run].label;
  return compared_policy_name(configs_[run].policy);
}

// Bit r selects run r. With three policies, 7 gives "first, best and worst fit": the last name is
// joined by " and ", the earlier ones by commas. Labels get no " fit" after them.
std::string comparison::list(run_set runs) const {
  std::vector<std::string> names;
  for (std::size_t r = 0; r < size(); ++r) {
    if ((runs & (1u << r)) != 0) names.push_back(name(r));
  }
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return configured_ ? text : text + " fit";
}

namespace {

// Written in the machine's own byte order, which get_u64 expects back.
void put_u64(output_buffer& out, std::uint64_t value) { out.write(&value, sizeof value); }

// The length goes first, so the bytes may hold anything, newlines and zeros included.
void put_bytes(output_buffer& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.write(bytes);
}

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
  for (const char c : text) {
    // Without the cast, a byte such as 0xE9 would be sign-extended where char is signed and would
    // flip the hash's upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// Each metric is its type number, its name, then a value whose form depends on the type. The
// blocks come from the live heap, so this must run after the script has ended and before anything
// else changes the heap.
void write_summary(const heap_metrics& m, output_buffer& out) {
  const std::vector<metric_field> fields = metric_fields(m);
  put_u64(out, fields.size());
  for (const metric_field& f : fields) {
    put_u64(out, static_cast<std::uint64_t>(f.type));
    put_bytes(out, f.name);
    switch (f.type) {
      case metric_field::kind::text:
        put_bytes(out, f.text);
        break;
      case metric_field::kind::count:
        put_u64(out, f.count);
        break;
      case metric_field::kind::ratio:
        out.write(&f.ratio, sizeof f.ratio);
        break;
    }
  }
  std::vector<block_view> first_blocks;
  for (const block_view& b : heap_view()) {
    // Tested before the push, so 41 blocks can be kept when the limit is 40: at 40 the test still
    // passes, at 41 it stops. That extra block marks a report too long to show.
    if (first_blocks.size() > side_by_side_blocks) break;
    first_blocks.push_back(b);
  }
  put_u64(out, first_blocks.size());
  for (const block_view& b : first_blocks) {
    put_u64(out, b.offset);
    put_u64(out, b.free ? 1 : 0);
    put_u64(out, b.size);
    // The full length and hash go along with the cut text, so texts that agree in their first 64
    // bytes but differ later can still be told apart.
    put_u64(out, b.text.size());
    put_u64(out, text_hash(b.text));
    put_bytes(out, b.text.substr(0, shown_text_bytes));
  }
}

void write_run_json(const heap_metrics& m, const std::string& label, output_buffer& out) {
  json_out j(out);
  j.begin_object();
  j.key("policy").value(m.policy);
  if (!label.empty()) j.key("configuration").value(label);
  j.key("model");
  write_model_json(m.model, j);
  j.key("report");
  write_json_report(heap_view(), j);
  write_json_mapped(j);
  j.next_line().key("stats");
  write_stats_json(m, j);
  j.end_object();
}

}  // namespace

int run_for_comparison(int input, const std::string& name, const run_settings& settings, bool json,
                       const run_files& files, const std::function<bool()>& reserve_heap) {
  // Everything the run says, its heap reservation's refusal included, goes
  // to its diagnostics file; only a failure to write the files goes to the
  // real standard error.
  unique_fd console(fcntl(2, F_DUPFD_CLOEXEC, 3));
  const int console_fd = console.get() >= 0 ? console.get() : 2;
  // The copy of the real standard error has to be taken before this call, which replaces
  // descriptor 2.
  if (dup2(files.diagnostics, 2) < 0) {
    say_lines(console_fd,
              std::string("heapfit: cannot send a run's diagnostics to a temporary file: ") +
                  std::strerror(errno) + "\n");
    return exit_not_run;
  }
  if (!reserve_heap()) return exit_not_run;

  output_buffer errors(2, std::size_t{1} << 16);
  output_buffer decisions(files.decisions, std::size_t{1} << 20);
  output_buffer result(files.result);
  diagnostics diag(name, errors);
  script_reader in(input);
  metrics_observer metrics;
  decision_recorder recorder(decisions);
  // Declared before the recorder that writes to it, so it is destroyed after it.
  std::optional<output_buffer> page_file;
  std::optional<page_recorder> page;
  if (files.page >= 0) {
    page_file.emplace(files.page, std::size_t{4} << 20);
    page.emplace(*page_file, files.run == 0 ? &*page_file : nullptr, files.run, std::string(),
                 files.page_window);
    page->set_label(files.label);
  }
  // The page slot is null when no page was asked for; metrics and decisions are recorded on every
  // run.
  int status = run_in_process(in, diag, settings, {page ? &*page : nullptr, &metrics, &recorder});
  if (page) page->finish();

  const heap_metrics m = metrics.finish();
  if (json) {
    write_run_json(m, files.label, result);
  } else {
    write_summary(m, result);
  }
  // Flushed here explicitly so that a failed write can still change the exit status. One failure
  // does not stop the other files from being flushed.
  for (output_buffer* file : {&decisions, &result, &errors, page_file ? &*page_file : nullptr}) {
    if (file == nullptr || file->flush()) continue;
    // A comparison closes the pipe of decisions once it has what it needs
    // of them: what could not be written there is not missed.
    if (file == &decisions && file->error() == EPIPE) continue;
    say_lines(console_fd, std::string("heapfit: cannot write a temporary file: ") +
                              std::strerror(file->error()) + "\n");
    status = exit_not_run;
  }
  return status;
}

namespace {

constexpr std::uint64_t longest_read_back_string = std::uint64_t{1} << 20;

bool get_u64(file_reader& in, std::uint64_t& value) {
  return in.read(&value, sizeof value) == sizeof value;
}

bool get_bytes(file_reader& in, std::string& bytes) {
  std::uint64_t size = 0;
  // The size is checked before the resize, so a damaged length cannot ask for a huge allocation.
  if (!get_u64(in, size) || size > longest_read_back_string) return false;
  bytes.resize(size);
  return in.read(bytes.data(), size) == size;
}

bool get_metric(file_reader& in, shown_metric& m) {
  std::uint64_t type = 0;
  // The range check comes before the cast, so the switch sees only known kinds.
  if (!get_u64(in, type) || type > static_cast<std::uint64_t>(metric_field::kind::ratio) ||
      !get_bytes(in, m.name)) {
    return false;
  }
  m.type = static_cast<metric_field::kind>(type);
  switch (m.type) {
    case metric_field::kind::text:
      return get_bytes(in, m.text);
    case metric_field::kind::count:
      return get_u64(in, m.count);
    case metric_field::kind::ratio:
      return in.read(&m.ratio, sizeof m.ratio) == sizeof m.ratio;
  }
  return false;
}

bool get_block(file_reader& in, shown_block& b) {
  std::uint64_t free = 0;
  if (!get_u64(in, b.offset) || !get_u64(in, free) || !get_u64(in, b.size) ||
      !get_u64(in, b.text_length) || !get_u64(in, b.text_hash) || !get_bytes(in, b.text_start)) {
    return false;
  }
  b.free = free != 0;
  return true;
}

}  // namespace

// On false the summary may be partly filled and should not be used.
bool read_run_summary(int fd, run_summary& summary) {
  file_reader in(fd);
  std::uint64_t count = 0;
  if (!get_u64(in, count) || count > longest_read_back_string) return false;
  summary.metrics.resize(count);
  for (shown_metric& m : summary.metrics) {
    if (!get_metric(in, m)) return false;
  }
  // One more than the limit is accepted, matching the extra block write_summary may keep.
  if (!get_u64(in, count) || count > side_by_side_blocks + 1) return false;
  summary.blocks.resize(count);
  for (shown_block& b : summary.blocks) {
    if (!get_block(in, b)) return false;
  }
  return true;
}
