#include "cli/compare_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cli/compare_io.h"
#include "views/json_writer.h"

namespace {

// Both marks are two columns wide, so marked and unmarked rows stay aligned.
const char* row_mark(bool differs) { return differs ? "* " : "  "; }

std::string mark_legend(const comparison& compared) {
  return std::string("* marks the rows where the ") + compared.kind() + " differ.\n";
}

void pad_to(std::string& text, std::size_t width, std::size_t shown_width) {
  if (shown_width < width) text.append(width - shown_width, ' ');
}

// Text wider than the column is returned whole, never cut, so an oversized value pushes the rest
// of its row to the right.
std::string right_aligned(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string metric_text(const shown_metric& m) {
  if (!m.measured) return "";
  switch (m.type) {
    case metric_field::kind::text:
      return m.text;
    case metric_field::kind::count:
      return std::to_string(m.count);
    case metric_field::kind::ratio:
      break;
  }
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.4f", m.ratio);
  return digits;
}

// The value of metric `name` in a run, as the table shows it.
std::string metric_text_of(const run_summary& run, const std::string& name) {
  for (const shown_metric& m : run.metrics) {
    if (m.name == name) return metric_text(m);
  }
  // Stands for a metric this run lacks. It differs from a real value in another run, so such a row
  // gets marked.
  return "?";
}

// The policy is already the column header, so the table leaves this metric out of its rows.
bool is_header_metric(const shown_metric& m) {
  return m.type == metric_field::kind::text && m.name == "policy";
}

}  // namespace

namespace {

// A run's record file, a bounded chunk of whole records at a time. A read
// that fails, or a file that ends inside a record, cannot be read.
class decision_stream final : public decision_source {
 public:
  explicit decision_stream(int fd) : in_(fd), records_(records_per_chunk) {}

  bool fill(std::span<const decision>& available) override {
    // Reads only once the whole chunk is consumed; until then the unread rest is offered again.
    // After 100 of 16384 records are consumed, the next span holds 16284. At the end of the file
    // the span is empty and the result is still true.
    if (next_ == count_) {
      const std::size_t bytes = in_.read(records_.data(), records_.size() * sizeof(decision));
      if (bytes % sizeof(decision) != 0 || in_.error() != 0) return false;
      next_ = 0;
      count_ = bytes / sizeof(decision);
    }
    // The span points into records_, so it holds only until a later fill reads the next chunk over
    // it.
    available = std::span<const decision>(records_.data() + next_, count_ - next_);
    return true;
  }
  // n must not exceed the size of the span last offered: fill reads again only when next_ equals
  // count_ exactly.
  void consume(std::size_t n) override { next_ += n; }

 private:
  static constexpr std::size_t records_per_chunk = 16384;
  file_reader in_;
  std::vector<decision> records_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

// A run's records as they come through a pipe: each fill waits for at
// least one whole record, or the end of the pipe, and takes what is there.
class decision_pipe final : public decision_source {
 public:
  explicit decision_pipe(int fd) : fd_(fd), records_(records_per_chunk) {}

  bool fill(std::span<const decision>& available) override {
    if (next_ == count_ && !read_more()) return false;
    available = std::span<const decision>(records_.data() + next_, count_ - next_);
    return true;
  }
  void consume(std::size_t n) override { next_ += n; }

 private:
  bool read_more() {
    auto* bytes = reinterpret_cast<char*>(records_.data());
    // The start of a record the last read cut goes to the front.
    std::memmove(bytes, bytes + count_ * sizeof(decision), partial_);
    next_ = 0;
    count_ = 0;
    const std::size_t capacity = records_.size() * sizeof(decision);
    while (partial_ < sizeof(decision)) {
      const ssize_t n = ::read(fd_, bytes + partial_, capacity - partial_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // The end: no record left, or one cut short.
      if (n == 0) return partial_ == 0;
      partial_ += static_cast<std::size_t>(n);
    }
    count_ = partial_ / sizeof(decision);
    partial_ %= sizeof(decision);
    return true;
  }

  static constexpr std::size_t records_per_chunk = 16384;
  int fd_;
  std::vector<decision> records_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::size_t partial_ = 0;  // bytes of a record begun after the whole ones
};

template <typename Source>
bool find_first_difference_of(const std::vector<int>& fds, first_difference& found) {
  std::vector<Source> streams;
  std::vector<decision_source*> sources;
  streams.reserve(fds.size());
  for (const int fd : fds) streams.emplace_back(fd);
  for (Source& s : streams) sources.push_back(&s);
  return find_first_difference(sources, found);
}

}  // namespace

bool find_first_difference(const std::vector<int>& files, first_difference& found) {
  return find_first_difference_of<decision_stream>(files, found);
}

bool find_first_difference_in_pipes(const std::vector<int>& pipes, first_difference& found) {
  return find_first_difference_of<decision_pipe>(pipes, found);
}

void write_metrics_table(const std::vector<run_summary>& runs, const comparison& compared,
                         output_buffer& out, const run_summary* system) {
  const std::size_t compared_runs = runs.size();
  std::vector<std::string> headers;
  // Each column is the policy (or configuration) its run was asked for,
  // also when the run never got as far as choosing it (a header that could
  // not be read).
  for (std::size_t r = 0; r < compared_runs; ++r) headers.push_back(compared.name(r));
  // The system run's column, when there is one, has its metrics among the
  // policies' rows, blanks for the rest, and rows of its own at the end.
  if (system != nullptr) headers.push_back("system");
  const std::size_t columns = headers.size();
  struct row {
    std::string name;
    std::vector<std::string> values;
  };
  // Runs under different models may show different metrics (a mapping
  // threshold's figures, a model's name): the rows are every run's, each
  // where its run lists it, a dash for a run without it.
  std::vector<std::string> names;
  for (const run_summary& run : runs) {
    std::size_t at = 0;
    for (const shown_metric& m : run.metrics) {
      const auto known = std::find(names.begin(), names.end(), m.name);
      if (known != names.end()) {
        at = static_cast<std::size_t>(known - names.begin()) + 1;
      } else if (!is_header_metric(m)) {
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(at++), m.name);
      }
    }
  }
  std::vector<row> rows;
  for (const std::string& name : names) {
    row r{name, {}};
    for (std::size_t k = 0; k < compared_runs; ++k) {
      const bool has = std::any_of(runs[k].metrics.begin(), runs[k].metrics.end(),
                                   [&](const shown_metric& m) { return m.name == name; });
      r.values.push_back(has || !compared.configured() ? metric_text_of(runs[k], name) : "-");
    }
    if (system != nullptr) {
      const auto own = std::find_if(system->metrics.begin(), system->metrics.end(),
                                    [&](const shown_metric& s) { return s.name == name; });
      r.values.push_back(own != system->metrics.end() ? metric_text(*own) : "");
    }
    rows.push_back(std::move(r));
  }
  if (system != nullptr) {
    for (const shown_metric& s : system->metrics) {
      const bool shared = std::find(names.begin(), names.end(), s.name) != names.end();
      if (shared) continue;
      row r{s.name, std::vector<std::string>(compared_runs)};
      r.values.push_back(metric_text(s));
      rows.push_back(std::move(r));
    }
  }

  std::size_t name_width = std::string_view("metric").size();
  std::vector<std::size_t> widths(columns);
  for (std::size_t k = 0; k < columns; ++k)
    widths[k] = std::max<std::size_t>(10, headers[k].size());
  for (const row& r : rows) {
    name_width = std::max(name_width, r.name.size());
    for (std::size_t k = 0; k < columns; ++k) widths[k] = std::max(widths[k], r.values[k].size());
  }

  auto write_row = [&](bool differs, const std::string& name,
                       const std::vector<std::string>& values) {
    std::string line = row_mark(differs) + name;
    pad_to(line, 2 + name_width, line.size());
    for (std::size_t k = 0; k < columns; ++k) line += "  " + right_aligned(values[k], widths[k]);
    // The system column's blank cells leave no blanks at the line's end.
    while (system != nullptr && line.back() == ' ') line.pop_back();
    line += '\n';
    out.write(line);
  };
  write_row(false, "metric", headers);
  bool any_marked = false;
  for (const row& r : rows) {
    // Rows are marked where the compared runs differ; the system run is
    // none of them.
    const bool differs = std::any_of(r.values.begin(), r.values.begin() + compared_runs,
                                     [&](const std::string& v) { return v != r.values[0]; });
    any_marked = any_marked || differs;
    write_row(differs, r.name, r.values);
  }
  if (any_marked) out.write(mark_legend(compared));
}

namespace {

constexpr std::size_t report_column_width = 24;
// Just fits the header word "offset"; a longer number is not cut and shifts its row.
constexpr std::size_t block_index_width = 6;     // the offset column
constexpr std::string_view cut_mark = "\u2026";  // one column wide

// The width is kept apart from the text's size because the cut mark takes three bytes in UTF-8 but
// one column.
struct cell {
  std::string text;
  std::size_t width = 0;  // in columns
};

// A report line as the report prints it, with bytes that would upset the
// columns written as escapes, cut to the column width with a visible mark.
cell report_cell(const shown_block& b) {
  std::string line = std::string(b.free ? "1 " : "0 ") + std::to_string(b.size);
  if (!b.free) line += b.text_start;
  // text_start may hold only the beginning of the text. The cell must then end in the cut mark
  // even if what is held would fit.
  const bool longer = !b.free && b.text_length > b.text_start.size();
  // One unit for each input byte, so that the cut below never splits an escape. Units are plain
  // ASCII, which makes their size in bytes also their width in columns.
  std::vector<std::string> units;
  std::size_t width = 0;
  for (const char ch : line) {
    // Without the cast, a byte above 0x7f could be negative where char is signed, and would index
    // the hex digits out of range.
    const auto c = static_cast<unsigned char>(ch);
    std::string unit;
    if (c == '\\') {
      unit = "\\\\";
    } else if (c == '\t') {
      unit = "\\t";
    } else if (c == '\r') {
      unit = "\\r";
    } else if (c >= 0x20 && c <= 0x7e) {
      unit = std::string(1, ch);
    } else {
      static const char hex[] = "0123456789abcdef";
      unit = std::string("\\x") + hex[c >> 4] + hex[c & 15];
    }
    width += unit.size();
    units.push_back(std::move(unit));
  }
  cell result;
  if (!longer && width <= report_column_width) {
    for (const std::string& unit : units) result.text += unit;
    result.width = width;
    return result;
  }
  for (const std::string& unit : units) {
    // Keeps one column free for the mark. With 22 columns used, a four-column escape would pass
    // 23, so the text stops there and the cell is 23 wide.
    if (result.width + unit.size() > report_column_width - 1) break;
    result.text += unit;
    result.width += unit.size();
  }
  result.text += cut_mark;
  result.width += 1;
  return result;
}

// The offset is left out because the caller only compares blocks of one row. Length and hash are
// compared too, since the texts may differ beyond an equal start.
bool same_block(const shown_block& a, const shown_block& b) {
  return a.free == b.free && a.size == b.size && a.text_length == b.text_length &&
         a.text_hash == b.text_hash && a.text_start == b.text_start;
}

}  // namespace

void write_reports_side_by_side(const std::vector<run_summary>& runs, const comparison& compared,
                                output_buffer& out) {
  const std::size_t compared_runs = runs.size();
  run_set too_long = 0;
  for (std::size_t r = 0; r < compared_runs; ++r) {
    if (runs[r].blocks.size() > side_by_side_blocks) too_long |= 1u << r;
  }
  if (too_long != 0) {
    const bool one = (too_long & (too_long - 1)) == 0;
    out.write("The reports are not shown side by side: the " + compared.list(too_long) +
              (one ? " report has" : " reports have") + " more than " +
              std::to_string(side_by_side_blocks) + " blocks.\n");
    return;
  }
  // A column is as wide as its heading when that is longer than a cell.
  std::size_t column_width = report_column_width;
  for (std::size_t k = 0; k < compared_runs; ++k) {
    column_width = std::max(column_width, compared.name(k).size());
  }
  auto write_row = [&](bool differs, const std::string& index, const std::vector<cell>& cells) {
    std::string line = std::string(row_mark(differs)) + right_aligned(index, block_index_width);
    for (std::size_t k = 0; k < compared_runs; ++k) {
      line += "  ";
      line += cells[k].text;
      if (k + 1 < compared_runs && cells[k].width < column_width) {
        line.append(column_width - cells[k].width, ' ');
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    out.write(line);
  };
  std::vector<cell> headers(compared_runs);
  for (std::size_t k = 0; k < compared_runs; ++k) {
    headers[k].text = compared.name(k);
    headers[k].width = headers[k].text.size();
  }
  write_row(false, "offset", headers);
  // Rows are lined up by address: blocks of the runs that start at the same
  // offset share a row, and a run with no block there has a blank cell, so
  // once the policies diverge a row never compares unrelated blocks.
  std::vector<std::size_t> next(compared_runs);
  bool any_marked = false;
  for (;;) {
    std::uint64_t offset = UINT64_MAX;
    for (std::size_t k = 0; k < compared_runs; ++k) {
      if (next[k] < runs[k].blocks.size())
        offset = std::min(offset, runs[k].blocks[next[k]].offset);
    }
    if (offset == UINT64_MAX) break;
    std::vector<cell> cells(compared_runs);
    std::vector<const shown_block*> blocks(compared_runs);
    for (std::size_t k = 0; k < compared_runs; ++k) {
      if (next[k] < runs[k].blocks.size() && runs[k].blocks[next[k]].offset == offset) {
        blocks[k] = &runs[k].blocks[next[k]++];
        cells[k] = report_cell(*blocks[k]);
      }
    }
    const bool differs = std::any_of(blocks.begin(), blocks.end(), [&](const shown_block* b) {
      return b == nullptr || blocks[0] == nullptr || !same_block(*b, *blocks[0]);
    });
    any_marked = any_marked || differs;
    write_row(differs, std::to_string(offset), cells);
  }
  if (any_marked) out.write(mark_legend(compared));
}

namespace {

std::string choice_words(const decision& d) {
  const std::string at = std::to_string(d.block);
  const std::string bytes = " (" + std::to_string(d.block_size) + " bytes)";
  switch (d.kind) {
    case decision_kind::split:
      return "split the block at " + at + bytes;
    case decision_kind::reuse:
      return "reused the block at " + at + bytes + " whole";
    case decision_kind::grow:
      return "grew a new block at " + at;
    case decision_kind::fail:
      return "failed";
    case decision_kind::stay:
      if (d.block == no_value) return "kept its mapping";
      return "kept the block at " + at;
    case decision_kind::map:
      return "served it by a mapping of its own (" + std::to_string(d.block_size) + " bytes)";
    case decision_kind::none:
      break;
  }
  return "made no placement decision";
}

void value_or_null(json_out& j, std::uint64_t value) {
  if (value == no_value) {
    j.null();
  } else {
    j.value(value);
  }
}

}  // namespace

void write_first_difference_text(const first_difference& d, const comparison& compared,
                                 output_buffer& out) {
  const std::size_t compared_runs = compared.size();
  if (!d.found) {
    out.write(compared.configured() ? "The " + std::to_string(compared_runs) +
                                          " configurations chose alike at every command.\n"
                                    : std::string("The three policies chose alike at every "
                                                  "command.\n"));
    return;
  }
  std::string text = std::string("The ") + compared.kind() + " first chose differently at line " +
                     std::to_string(d.line) + ", command " + std::to_string(d.command);
  bool requests_differ = false;
  const decision* asked = nullptr;
  for (const decision& c : d.choices) {
    if (c.kind == decision_kind::none) continue;
    if (asked == nullptr) {
      asked = &c;
    } else {
      requests_differ = requests_differ || c.request != asked->request;
    }
  }
  if (asked != nullptr && !requests_differ) {
    text += " (a request of " + std::to_string(asked->request) + " bytes)";
  }
  text += ":\n";
  std::size_t name_width = 0;
  for (std::size_t r = 0; r < compared_runs; ++r) {
    name_width = std::max(name_width, compared.list(1u << r).size());
  }
  for (std::size_t r = 0; r < compared_runs; ++r) {
    std::string name = compared.list(1u << r) + ":";
    pad_to(name, name_width + 2, name.size());
    text += "  " + name + choice_words(d.choices[r]);
    // Under different alignments the runs may ask for different sizes.
    if (requests_differ && d.choices[r].kind != decision_kind::none) {
      text += " for " + std::to_string(d.choices[r].request) + " bytes";
    }
    text += "\n";
  }
  out.write(text);
}

void write_first_difference_json(const first_difference& d, const comparison& compared,
                                 json_out& j) {
  if (!d.found) {
    j.null();
    return;
  }
  j.begin_object();
  j.key("command").value(d.command);
  j.key("line").value(d.line);
  j.key("choices").begin_array();
  for (std::size_t r = 0; r < compared.size(); ++r) {
    const decision& c = d.choices[r];
    j.begin_object();
    j.key("policy").value(compared_policy_name(compared.config(r).policy));
    if (compared.configured()) j.key("configuration").value(compared.config(r).label);
    j.key("kind").value(decision_kind_name(c.kind));
    value_or_null(j.key("block"), c.block);
    value_or_null(j.key("block_size"), c.block_size);
    value_or_null(j.key("request"), c.request);
    j.end_object();
  }
  j.end_array();
  j.end_object();
}
