#include "cli/compare_diagnostics.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "cli/compare_io.h"

namespace {

// At most this many lines of one script line are matched at a time, so a
// line with very many diagnostics still needs little memory.
constexpr std::size_t lines_matched_at_once = 64;

struct diagnostic_line {
  std::string text;
  long line = 0;
  std::size_t policy_at = 0;  // where the policies go when only some runs have it
};

// One run's diagnostics, a line ahead.
class diagnostic_source {
 public:
  diagnostic_source(int fd, const std::string& prefix) : in_(fd), prefix_(prefix) {}

  // The next line, or null at the end of the file.
  const diagnostic_line* peek() {
    if (!head_ && !ended_) read_next();
    return head_ ? &*head_ : nullptr;
  }
  diagnostic_line take() {
    diagnostic_line d = std::move(*head_);
    head_.reset();
    return d;
  }
  bool failed() const { return in_.error() != 0; }

 private:
  void read_next() {
    diagnostic_line d;
    if (!in_.read_line(d.text)) {
      ended_ = true;
      return;
    }
    locate(d);
    last_line_ = d.line;
    head_ = std::move(d);
  }
  // "heapfit: NAME:LINE: message" names its line; any other line (the heap
  // reservation's refusal) belongs with the line before it.
  void locate(diagnostic_line& d) const {
    d.line = last_line_;
    d.policy_at = d.text.starts_with(program_prefix) ? program_prefix.size() : 0;
    if (!d.text.starts_with(prefix_)) return;
    std::size_t at = prefix_.size();
    long line = 0;
    while (at < d.text.size() && d.text[at] >= '0' && d.text[at] <= '9') {
      line = line * 10 + (d.text[at] - '0');
      ++at;
    }
    if (at == prefix_.size() || d.text.compare(at, 2, ": ") != 0) return;
    d.line = line;
    d.policy_at = at + 2;
  }

  static constexpr std::string_view program_prefix = "heapfit: ";
  file_reader in_;
  const std::string& prefix_;
  std::optional<diagnostic_line> head_;
  long last_line_ = 0;
  bool ended_ = false;
};

struct merged_line {
  const diagnostic_line* d;
  run_set runs;
};

// Merges one more run's lines into `merged`: a longest common subsequence of
// the two is shared, and every other line keeps its place in its own order.
std::vector<merged_line> merge_in(const std::vector<merged_line>& merged,
                                  const std::vector<diagnostic_line>& lines, run_set run) {
  const std::size_t n = merged.size();
  const std::size_t m = lines.size();
  // common[i][j]: the longest common subsequence of merged[i..] and lines[j..].
  std::vector<std::uint16_t> common((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return common[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = merged[i].d->text == lines[j].text
                     ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                     : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<merged_line> result;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && merged[i].d->text == lines[j].text) {
      result.push_back({merged[i].d, merged[i].runs | run});
      ++i;
      ++j;
    } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
      result.push_back(merged[i++]);
    } else {
      result.push_back({&lines[j++], run});
    }
  }
  return result;
}

void write_merged(const merged_line& m, const comparison& compared, output_buffer& out) {
  const std::string& text = m.d->text;
  if (m.runs == compared.every_run()) {
    out.write(text);
  } else {
    out.write(text.data(), m.d->policy_at);
    out.write(compared.list(m.runs));
    out.write(": ", 2);
    out.write(text.data() + m.d->policy_at, text.size() - m.d->policy_at);
  }
  out.put('\n');
}

}  // namespace

bool merge_diagnostics(const std::vector<int>& files, const comparison& compared,
                       const std::string& name, output_buffer& out) {
  const std::size_t compared_runs = files.size();
  const std::string prefix = "heapfit: " + name + ":";
  std::vector<diagnostic_source> sources;
  for (const int fd : files) sources.emplace_back(fd, prefix);
  std::vector<std::vector<diagnostic_line>> chunks(compared_runs);
  for (;;) {
    std::optional<long> line;
    for (diagnostic_source& s : sources) {
      const diagnostic_line* d = s.peek();
      if (d != nullptr && (!line || d->line < *line)) line = d->line;
    }
    if (!line) break;
    for (std::size_t r = 0; r < compared_runs; ++r) {
      chunks[r].clear();
      while (chunks[r].size() < lines_matched_at_once) {
        const diagnostic_line* d = sources[r].peek();
        if (d == nullptr || d->line != *line) break;
        chunks[r].push_back(sources[r].take());
      }
    }
    std::vector<merged_line> merged;
    for (const diagnostic_line& d : chunks[0]) merged.push_back({&d, 1u});
    for (std::size_t r = 1; r < compared_runs; ++r) merged = merge_in(merged, chunks[r], 1u << r);
    for (const merged_line& m : merged) write_merged(m, compared, out);
  }
  for (const diagnostic_source& s : sources) {
    if (s.failed()) return false;
  }
  return true;
}
