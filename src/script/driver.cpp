#include "script/driver.h"

#include <cstdint>
#include <cstring>

#include "heap/alloc.h"
#include "report/report_writer.h"
#include "script/command_reader.h"
#include "script/executor.h"
#include "script/lookahead.h"
#include "script/replay.h"

namespace {

std::string quoted_char(int c) {
  if (c >= 0x21 && c <= 0x7e) return std::string("'") + static_cast<char>(c) + "'";
  static const char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[(c >> 4) & 15] + hex[c & 15];
}

std::string number_problem(script_reader::number_status status, const char* what) {
  return status == script_reader::number_status::out_of_range
             ? std::string(what) + " is out of range (-2147483648 to 2147483647)"
             : std::string(what) + " is not a number";
}

std::string lower_case_hint(int letter) {
  if (letter == 'f' || letter == 'b' || letter == 'w') {
    return std::string("; did you mean '") + static_cast<char>(letter - 'a' + 'A') + "'?";
  }
  return "";
}

const char* command_name(command_kind kind) {
  return kind == command_kind::reserve ? "reserve" : "resize";
}

// The command loop: the reader's commands go to the executor, one pass at a
// time, and what the passes themselves get wrong is told here.
class command_loop {
 public:
  command_loop(script_reader& in, diagnostics& diag, const run_settings& settings)
      : in_(in), reader_(in), run_(diag), diag_(diag), settings_(settings) {}
  void run();

 private:
  bool read_header(std::int32_t& count);
  bool header_line_passes(std::int32_t& count);
  bool command_passes(std::int32_t count);
  void count_unread_tail();
  // What a pass may have got wrong: blanks on the header line, an unknown
  // command, a malformed number, a CR line end.
  void pass(const command& c);
  void note_carriage_return(long line);
  void ended_early();
  std::string count_hint(std::uint64_t passes) const;

  script_reader& in_;
  command_reader reader_;
  executor run_;
  entry_prefetcher prefetcher_;
  diagnostics& diag_;
  const run_settings& settings_;
  std::uint64_t passes_ = 0;  // passes that read a byte
  long warned_line_ = 0;
  long header_line_ = 0;
  int header_blanks_ = 0;  // spaces and tabs after the letter, each a pass
  bool header_tabs_ = false;
  bool warned_cr_ = false;
};

// A count of c makes c + 1 passes; each pass reads one character. A count
// below -1 wraps around like a 32-bit counter. The end of input ends the run
// wherever it comes.
void use_up_pass(std::int32_t& count) {
  count = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) - 1u);
}

void command_loop::run() {
  run_.reset();
  set_heap_model(settings_.model);
  std::int32_t count = 0;
  if (!read_header(count)) return;
  if (!header_line_passes(count) || !command_passes(count)) return ended_early();
  count_unread_tail();
}

// Reads the header and chooses the policy, and says what is wrong with the
// header. False when no command is to run.
bool command_loop::read_header(std::int32_t& count) {
  // A policy given outright holds even when the header cannot be read, so
  // that every view names the policy the run was asked for.
  if (settings_.policy != 0) select_mode(settings_.policy);
  const script_header header = reader_.read_header();
  header_line_ = header.line;
  if (header.empty) {
    if (in_.read_error() == 0) {
      diag_.error(header_line_,
                  "the script is empty: it needs a header line \"COUNT LETTER\"; no command is "
                  "run");
    }
    return false;
  }
  if (header.count_status != script_reader::number_status::ok) {
    if (in_.read_error() != 0) return false;  // the read error is reported alone
    std::string problem = number_problem(header.count_status, "the command count");
    if (header.count_status == script_reader::number_status::not_a_number &&
        header.count_failed_at == 0xef) {
      problem +=
          ": the script starts with byte 0xef, the start of a UTF-8 byte-order mark; "
          "save it without one";
    }
    diag_.error(header_line_, problem + "; no command is run");
    return false;
  }
  const int letter = header.letter;
  if (letter == script_reader::end_of_input) {
    if (in_.read_error() == 0) {
      diag_.error(header_line_, "the placement letter (F, B or W) is missing");
    }
    return false;
  }
  if (settings_.policy != 0) {
    select_mode(settings_.policy);
  } else {
    select_mode(static_cast<char>(letter));
  }
  if (placement_mode() == -1) {
    diag_.warning(header_line_, "unknown placement letter " + quoted_char(letter) +
                                    " (expected F, B or W" + lower_case_hint(letter) +
                                    "); every allocation will fail");
  }
  count = header.count;
  return true;
}

// The passes on the header line: every one is looked at. False when the
// input ends first.
bool command_loop::header_line_passes(std::int32_t& count) {
  while (count != -1 && reader_.line() == header_line_) {
    const command& c = reader_.next();
    if (c.kind == command_kind::end) return false;
    ++passes_;
    pass(c);
    run_.apply(c);
    use_up_pass(count);
  }
  return true;
}

// The rest, where almost every pass is a command, or the line end after a
// reserve or resize, with nothing to say about it. The passes are counted
// by the count alone: fewer than 2^32 of them can use it up. False when the
// input ends first.
bool command_loop::command_passes(std::int32_t count) {
  const std::int32_t start = count;
  const auto passes = [&] {
    return passes_ + (static_cast<std::uint32_t>(start) - static_cast<std::uint32_t>(count));
  };
  const auto line_end_pass = [&] {
    if (count != -1 && reader_.next_line_end()) use_up_pass(count);
  };
  while (count != -1) {
    use_up_pass(count);
    prefetcher_.ahead(reader_);
    const command& c = reader_.next();
    // Tests in order of frequency rather than a jump table, whose one
    // indirect branch the mixed kinds of a workload mispredict (cachegrind,
    // a million best-fit commands: 567 k indirect mispredictions to none).
    if (c.kind == command_kind::reserve) {
      run_.reserve(c.line, c.size);
      line_end_pass();
    } else if (c.kind == command_kind::resize) {
      run_.resize(c.line, c.index, c.size);
      line_end_pass();
    } else if (c.kind == command_kind::text) {
      if (__builtin_expect(c.cr_line_end, 0)) pass(c);
      run_.text(c.line, c.text);
    } else if (c.kind == command_kind::blank) {
      if (__builtin_expect(c.cr_line_end, 0)) pass(c);
    } else if (c.kind == command_kind::end) {
      passes_ = passes() - 1;
      return false;
    } else {  // unknown, malformed
      pass(c);
      run_.apply(c);
    }
  }
  passes_ = passes();
  return true;
}

// The rest is read, not run, to say which count would read all of it.
void command_loop::count_unread_tail() {
  long first_unread_line = 0;
  std::uint64_t rest = 0;
  for (;;) {
    if (!reader_.next_line_end()) {
      const command& c = reader_.next();
      if (c.kind == command_kind::end) break;
      if (first_unread_line == 0 && c.kind != command_kind::blank) first_unread_line = c.line;
    }
    ++rest;
  }
  if (first_unread_line != 0 && in_.read_error() == 0) {
    diag_.warning(first_unread_line,
                  "the command count is used up; the script from here on is not read" +
                      count_hint(passes_ + rest));
  }
}

void command_loop::ended_early() {
  if (in_.read_error() == 0) {
    diag_.warning(in_.last_line(),
                  "the script ends before its command count is used up" + count_hint(passes_));
  }
}

std::string command_loop::count_hint(std::uint64_t passes) const {
  // The count reads every byte of the script when its passes match them.
  const std::int64_t count = count_for_passes(passes);
  if (count == -2) return " (the script needs more passes than a count can make)";
  return " (a count of " + std::to_string(count) + " reads the whole script)";
}

void command_loop::note_carriage_return(long line) {
  if (warned_cr_) return;
  warned_cr_ = true;
  diag_.warning(line, "the script has CR line ends: each CR is a pass and is stored in texts");
}

void command_loop::pass(const command& c) {
  if (c.line == header_line_) {
    if (c.byte == ' ' || c.byte == '\t') {
      ++header_blanks_;
      header_tabs_ = header_tabs_ || c.byte == '\t';
    } else if (c.byte == '\n' && header_blanks_ > 0) {
      const std::string n = std::to_string(header_blanks_);
      const char* what = header_tabs_          ? " spaces and tabs"
                         : header_blanks_ == 1 ? " space"
                                               : " spaces";
      diag_.warning(header_line_, "line " + std::to_string(header_line_) + " ends in " + n + what +
                                      ", which use up " + n +
                                      (header_blanks_ == 1 ? " pass" : " passes"));
    }
  }
  switch (c.kind) {
    case command_kind::blank:
      if (c.cr_line_end) note_carriage_return(c.line);
      break;
    case command_kind::unknown:
      if (warned_line_ != c.line) {
        warned_line_ = c.line;
        diag_.warning(c.line, {"unknown command ", quoted_char(c.byte), " ignored"});
      }
      break;
    case command_kind::text:
      if (c.cr_line_end) note_carriage_return(c.line);
      break;
    case command_kind::malformed:
      diag_.error(c.line, std::string(command_name(c.malformed_kind)) + ": " +
                              number_problem(c.malformed_status, c.malformed_number) +
                              "; the command is skipped");
      break;
    default:
      break;
  }
}

}  // namespace

int recount_script(std::string_view script, output_buffer& out, diagnostics& diag) {
  // Only the count's own bytes change: find them as the reader reads them.
  script_reader count_reader(script);
  count_reader.skip_space();
  const std::size_t start = count_reader.offset();
  std::int32_t ignored = 0;
  if (count_reader.read_int(ignored) == script_reader::number_status::not_a_number) {
    diag.error(1, "the command count is not a number; the script is not recounted");
    return exit_command_failed;
  }
  const std::size_t end = count_reader.offset();
  script_reader in(script);
  const std::int64_t count = count_for_passes(count_script_passes(in));
  if (count == -2) {
    diag.error(1, "the script needs more passes than a count can make");
    return exit_command_failed;
  }
  out.write(script.data(), start);
  out.write(std::to_string(count));
  out.write(script.data() + end, script.size() - end);
  return exit_ok;
}

int run_commands(script_reader& in, diagnostics& diag, const run_settings& settings) {
  if (settings.replay) {
    replay_trace(in, diag, settings);
  } else {
    command_loop(in, diag, settings).run();
  }
  int status = diag.errors() > 0 ? exit_command_failed : exit_ok;
  if (in.read_error() != 0) {
    diag.error(in.line(), std::string("read error: ") + std::strerror(in.read_error()));
    status = exit_not_run;
  }
  return status;
}

int run_script(script_reader& in, output_buffer& report, diagnostics& diag) {
  const int status = run_commands(in, diag, run_settings{});
  write_report(report);
  return status;
}
