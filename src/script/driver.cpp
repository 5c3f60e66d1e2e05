#include "script/driver.h"

#include <cstdint>
#include <cstring>

#include "heap/alloc.h"
#include "heap/program_break.h"
#include "report/report_writer.h"

std::vector<void*> arr1;
int temp = 0;

void diagnostics::emit(long line, const char* kind, const std::string& message) {
  out_.write("heapfit: ", 9);
  out_.write(name_);
  out_.put(':');
  out_.put_decimal(static_cast<std::uint64_t>(line));
  out_.write(": ", 2);
  out_.write(kind, std::strlen(kind));
  out_.write(message);
  out_.put('\n');
}

void diagnostics::error(long line, const std::string& message) {
  ++errors_;
  emit(line, "", message);
}

void diagnostics::warning(long line, const std::string& message) {
  emit(line, "warning: ", message);
}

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

std::string out_of_memory(std::size_t size) {
  return "the heap cannot grow by " + std::to_string(size) + " bytes and a header (limit " +
         std::to_string(break_limit()) + " bytes)";
}

// Runs the command loop. Reading never depends on what the allocator does,
// so the same loop can also just count passes: with counting_ set it reads
// commands exactly as a run would, but carries nothing out and says nothing.
class command_loop {
 public:
  command_loop(script_reader& in, diagnostics& diag) : in_(in), diag_(diag) {}
  void run();
  // Reads the script with an unlimited count and returns how many passes
  // read a byte: the count that reads the whole script is one less.
  std::uint64_t count_passes();

 private:
  void pass(int c, long line);
  void text(long line);
  void reserve(long line);
  void resize(long line);
  // Reads one number of a command. On failure the command is skipped: when
  // the number was sought on the command's own line, the rest of that line
  // goes too (its line end stays for the next pass); when the search crossed
  // a line end, the input stays where the number failed, so a command on a
  // later line is never swallowed.
  bool number(long line, const char* command, const char* what, std::int32_t& value);
  // Passes from here to the end of input, counted without running them; the
  // line of the first byte that is not white space, or 0.
  std::uint64_t count_rest(long& first_content_line);
  std::string count_hint(std::uint64_t passes) const;
  void note_carriage_return(long line);
  // A request that m_malloc refuses only for no policy or zero bytes is the
  // script's specified behaviour, not an error.
  bool silent_null(std::size_t size) const { return placement_mode() == -1 || size == 0; }

  script_reader& in_;
  diagnostics& diag_;
  std::string arr2;  // the line of the current text command
  bool counting_ = false;
  std::uint64_t passes_ = 0;  // passes that read a byte
  long warned_line_ = 0;
  long header_line_ = 0;
  int header_blanks_ = 0;  // spaces and tabs after the letter, each a pass
  bool header_tabs_ = false;
  bool warned_cr_ = false;
};

std::string lower_case_hint(int letter) {
  if (letter == 'f' || letter == 'b' || letter == 'w') {
    return std::string("; did you mean '") + static_cast<char>(letter - 'a' + 'A') + "'?";
  }
  return "";
}

void command_loop::run() {
  header_line_ = in_.line();
  if (in_.peek() == script_reader::end_of_input) {
    if (in_.read_error() == 0) {
      diag_.error(header_line_,
                  "the script is empty: it needs a header line \"COUNT LETTER\"; no command is "
                  "run");
    }
    return;
  }
  std::int32_t num1 = 0;
  const auto status = in_.read_int(num1);
  if (status != script_reader::number_status::ok) {
    if (in_.read_error() != 0) return;  // the read error is reported alone
    std::string problem = number_problem(status, "the command count");
    if (status == script_reader::number_status::not_a_number && in_.peek() == 0xef) {
      problem +=
          ": the script starts with byte 0xef, the start of a UTF-8 byte-order mark; "
          "save it without one";
    }
    diag_.error(header_line_, problem + "; no command is run");
    return;
  }
  in_.skip_space();
  const int letter = in_.get();
  if (letter == script_reader::end_of_input) {
    if (in_.read_error() == 0) {
      diag_.error(header_line_, "the placement letter (F, B or W) is missing");
    }
    return;
  }
  select_mode(static_cast<char>(letter));
  if (placement_mode() == -1) {
    diag_.warning(header_line_, "unknown placement letter " + quoted_char(letter) +
                                    " (expected F, B or W" + lower_case_hint(letter) +
                                    "); every allocation will fail");
  }

  // A count of c makes c + 1 passes; each pass reads one character. A count
  // below -1 wraps around like a 32-bit counter. The end of input ends the loop.
  while (num1 != -1) {
    const long line = in_.line();
    const int c = in_.get();
    if (c == script_reader::end_of_input) {
      if (in_.read_error() == 0) {
        diag_.warning(in_.last_line(),
                      "the script ends before its command count is used up" + count_hint(passes_));
      }
      return;
    }
    pass(c, line);
    num1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(num1) - 1u);
  }
  long first_content_line = 0;
  const std::uint64_t rest = count_rest(first_content_line);
  if (first_content_line != 0 && in_.read_error() == 0) {
    diag_.warning(first_content_line,
                  "the command count is used up; the script from here on is not read" +
                      count_hint(passes_ + rest));
  }
}

std::uint64_t command_loop::count_passes() {
  counting_ = true;
  std::int32_t ignored_count = 0;
  if (in_.read_int(ignored_count) == script_reader::number_status::not_a_number) return 0;
  in_.skip_space();
  if (in_.get() == script_reader::end_of_input) return 0;
  long ignored = 0;
  return count_rest(ignored);
}

std::uint64_t command_loop::count_rest(long& first_content_line) {
  const bool was_counting = counting_;
  counting_ = true;
  std::uint64_t passes = 0;
  first_content_line = 0;
  for (;;) {
    const long line = in_.line();
    const int c = in_.get();
    if (c == script_reader::end_of_input) break;
    if (first_content_line == 0 && !is_script_space(c)) first_content_line = line;
    ++passes;
    pass(c, line);
  }
  counting_ = was_counting;
  return passes;
}

std::string command_loop::count_hint(std::uint64_t passes) const {
  // The count reads every byte of the script when its passes match them.
  const std::int64_t count = static_cast<std::int64_t>(passes) - 1;
  if (count > INT32_MAX) return " (the script needs more passes than a count can make)";
  return " (a count of " + std::to_string(count) + " reads the whole script)";
}

void command_loop::note_carriage_return(long line) {
  if (warned_cr_ || counting_) return;
  warned_cr_ = true;
  diag_.warning(line, "the script has CR line ends: each CR is a pass and is stored in texts");
}

void command_loop::pass(int c, long line) {
  if (!counting_) ++passes_;
  if (line == header_line_ && !counting_) {
    if (c == ' ' || c == '\t') {
      ++header_blanks_;
      header_tabs_ = header_tabs_ || c == '\t';
    } else if (c == '\n' && header_blanks_ > 0) {
      const std::string n = std::to_string(header_blanks_);
      diag_.warning(header_line_, "line " + std::to_string(header_line_) + " ends in " + n +
                                      (header_tabs_          ? " spaces and tabs"
                                       : header_blanks_ == 1 ? " space"
                                                             : " spaces") +
                                      ", which use up " + n +
                                      (header_blanks_ == 1 ? " pass" : " passes"));
    }
  }
  if (c == 's') {
    text(line);
  } else if (c == 'f') {
    resize(line);
  } else if (c == 'r') {
    reserve(line);
  } else if (c == '\r') {
    if (in_.peek() == '\n') note_carriage_return(line);
  } else if (!is_script_space(c) && warned_line_ != line && !counting_) {
    warned_line_ = line;
    diag_.warning(line, "unknown command " + quoted_char(c) + " ignored");
  }
}

void command_loop::text(long line) {
  arr2.clear();
  const bool line_end = in_.read_line(arr2);
  const std::size_t n = arr2.size();
  if (line_end && n > 0 && arr2.back() == '\r') note_carriage_return(line);
  if (counting_) return;
  void* block = m_malloc(n);
  arr1.push_back(block);
  ++temp;
  if (block != nullptr) {
    // Only the text before the first zero byte is copied, with no terminator.
    const void* zero = std::memchr(arr2.data(), 0, n);
    const std::size_t length = zero == nullptr ? n : static_cast<const char*>(zero) - arr2.data();
    std::memcpy(block, arr2.data(), length);
  } else if (n == 0) {
    if (placement_mode() != -1) {
      diag_.warning(
          line, "text: an empty text makes entry " + std::to_string(temp - 1) + " a null entry");
    }
  } else if (!silent_null(n)) {
    diag_.error(line, "text: cannot store " + std::to_string(n) + " bytes: " + out_of_memory(n));
  }
}

bool command_loop::number(long line, const char* command, const char* what, std::int32_t& value) {
  const auto status = in_.read_int(value);
  if (status == script_reader::number_status::ok) return true;
  if (!counting_) {
    diag_.error(line, std::string(command) + ": " + number_problem(status, what) +
                          "; the command is skipped");
  }
  if (in_.line() == line) in_.skip_rest_of_line();
  return false;
}

void command_loop::reserve(long line) {
  std::int32_t value = 0;
  if (!number(line, "reserve", "the size", value) || counting_) return;
  // A negative size reaches the allocator as a huge unsigned one, which fails.
  const auto size = static_cast<std::size_t>(static_cast<std::int64_t>(value));
  void* block = m_malloc(size);
  arr1.push_back(block);
  ++temp;
  if (value < 0) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: a size cannot be negative");
  } else if (value == 0) {
    if (placement_mode() != -1) {
      diag_.warning(line,
                    "reserve: 0 bytes make entry " + std::to_string(temp - 1) + " a null entry");
    }
  } else if (block == nullptr && !silent_null(size)) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: " + out_of_memory(size));
  }
}

void command_loop::resize(long line) {
  std::int32_t index = 0;
  std::int32_t value = 0;
  if (!number(line, "resize", "the entry index", index)) return;
  if (!number(line, "resize", "the new size", value) || counting_) return;
  if (index < 0 || index >= temp) {
    diag_.error(line, "resize: there is no entry " + std::to_string(index) +
                          (temp == 0 ? std::string(" (no entries yet)")
                                     : " (entries 0 to " + std::to_string(temp - 1) + ")") +
                          "; the command is skipped");
    return;
  }
  const auto size = static_cast<std::size_t>(static_cast<std::int64_t>(value));
  void* old_block = arr1[static_cast<std::size_t>(index)];
  void* block = m_realloc(old_block, size);
  if (block != nullptr || (old_block == nullptr && silent_null(size) && value >= 0)) {
    arr1[static_cast<std::size_t>(index)] = block;
    return;
  }
  const std::string reason =
      value < 0 ? std::string("a size cannot be negative") : out_of_memory(size);
  diag_.error(line, "resize: cannot resize entry " + std::to_string(index) + " to " +
                        std::to_string(value) + " bytes: " + reason +
                        (old_block != nullptr ? "; the entry keeps its block" : ""));
}

}  // namespace

int recount_script(std::string_view script, output_buffer& out, diagnostics& diag) {
  // The count is the first token: optional white space, a sign, digits.
  std::size_t start = 0;
  while (start < script.size() && is_script_space(static_cast<unsigned char>(script[start]))) {
    ++start;
  }
  std::size_t end = start;
  if (end < script.size() && (script[end] == '+' || script[end] == '-')) ++end;
  const std::size_t digits = end;
  while (end < script.size() && script[end] >= '0' && script[end] <= '9') ++end;
  if (end == digits) {
    diag.error(1, "the command count is not a number; the script is not recounted");
    return exit_command_failed;
  }
  script_reader in(script);
  const std::uint64_t passes = command_loop(in, diag).count_passes();
  if (passes > static_cast<std::uint64_t>(INT32_MAX) + 1) {
    diag.error(1, "the script needs more passes than a count can make");
    return exit_command_failed;
  }
  out.write(script.data(), start);
  out.write(std::to_string(static_cast<std::int64_t>(passes) - 1));
  out.write(script.data() + end, script.size() - end);
  return exit_ok;
}

int run_script(script_reader& in, output_buffer& report, diagnostics& diag) {
  alloc_reset();
  arr1.clear();
  temp = 0;
  command_loop(in, diag).run();
  int status = diag.errors() > 0 ? exit_command_failed : exit_ok;
  if (in.read_error() != 0) {
    diag.error(in.line(), std::string("read error: ") + std::strerror(in.read_error()));
    status = exit_not_run;
  }
  write_report(report);
  return status;
}
