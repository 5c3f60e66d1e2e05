/*
 * Runs a heap script and prints the state the heap is left in. run_script clears the allocator and
 * the entry table, lets command_loop read the header and then the commands, and finally walks the
 * block list for the report. Text and reserve commands append their block to arr1, and resize
 * looks it up there by index. Problems go through diagnostics, whose error count decides the exit
 * status unless reading itself failed.
 */
#include "driver.h"

#include <cstdint>
#include <cstring>

#include "alloc.h"
#include "program_break.h"

// Entry i holds the block of the i-th text or reserve command that reached the allocator, or null
// if the request was refused. temp must stay equal to its size, since resize checks indexes
// against temp.
std::vector<void*> arr1;
int temp = 0;

// The lengths 9 and 2 are those of the literals and must change with them. The line is converted
// to unsigned, so it must not be negative.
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

// Leaves errors_ alone, so a run with warnings alone still ends with exit_ok.
void diagnostics::warning(long line, const std::string& message) {
  emit(line, "warning: ", message);
}

namespace {

// Space and control bytes are shown in hex, as they would be unreadable in quotes: a line feed,
// 10, gives "byte 0x0a".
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

class command_loop {
 public:
  command_loop(script_reader& in, diagnostics& diag) : in_(in), diag_(diag) {}
  void run();

 private:
  void text(long line);
  void reserve(long line);
  void resize(long line);
  // Reads one number of a command; on failure skips the rest of the line,
  // leaving its line end for the next pass.
  bool number(long line, const char* command, const char* what, std::int32_t& value);
  // A request that m_malloc refuses only for no policy or zero bytes is the
  // script's specified behaviour, not an error.
  bool silent_null(std::size_t size) const { return placement_mode() == -1 || size == 0; }

  script_reader& in_;
  diagnostics& diag_;
  std::string arr2;  // the line of the current text command
  long warned_line_ = 0;
};

void command_loop::run() {
  const long header_line = in_.line();
  std::int32_t num1 = 0;
  const auto status = in_.read_int(num1);
  if (status != script_reader::number_status::ok) {
    diag_.error(header_line, number_problem(status, "the command count") + "; no command is run");
    return;
  }
  in_.skip_space();
  const int letter = in_.get();
  if (letter == script_reader::end_of_input) {
    diag_.error(header_line, "the placement letter (F, B or W) is missing");
    return;
  }
  // An unknown letter leaves the mode as it was, so the test below relies on alloc_reset having
  // set it to -1 before the run.
  select_mode(static_cast<char>(letter));
  if (placement_mode() == -1) {
    diag_.warning(header_line, "unknown placement letter " + quoted_char(letter) +
                                   " (expected F, B or W); every allocation will fail");
  }

  // A count of c makes c + 1 passes; each pass reads one character. A count
  // below -1 wraps around like a 32-bit counter. The end of input ends the loop.
  while (num1 != -1) {
    // Taken before the character is read, so messages name the line the command starts on.
    const long line = in_.line();
    const int c = in_.get();
    if (c == script_reader::end_of_input) {
      diag_.warning(line, "the script ends before its command count is used up");
      return;
    }
    if (c == 's') {
      text(line);
    } else if (c == 'f') {
      resize(line);
    } else if (c == 'r') {
      // Blanks and unknown characters use up a pass too. Of several unknown characters on one line
      // just the first is reported: "xyz" gives one warning but costs three passes.
      reserve(line);
    } else if (!is_script_space(c) && warned_line_ != line) {
      warned_line_ = line;
      diag_.warning(line, "unknown command " + quoted_char(c) + " ignored");
    }
    // Subtracts unsigned because -2147483648 - 1 would overflow a signed int; here it becomes
    // 2147483647 and the loop counts on down to -1.
    num1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(num1) - 1u);
  }
  in_.skip_space();
  if (in_.peek() != script_reader::end_of_input) {
    diag_.warning(in_.line(), "the command count is used up; the script from here on is not read");
  }
}

void command_loop::text(long line) {
  arr2.clear();
  in_.read_line(arr2);
  const std::size_t n = arr2.size();
  void* block = m_malloc(n);
  // Stored even when null, so that a refused request still takes its index and later entries keep
  // theirs.
  arr1.push_back(block);
  ++temp;
  if (block != nullptr) {
    // Only the text before the first zero byte is copied, with no terminator.
    const void* zero = std::memchr(arr2.data(), 0, n);
    // For a line of "ab", a zero byte and "cd", n is 5 and 2 bytes are copied, while the block
    // keeps its size of 5.
    const std::size_t length = zero == nullptr ? n : static_cast<const char*>(zero) - arr2.data();
    std::memcpy(block, arr2.data(), length);
  } else if (!silent_null(n)) {
    diag_.error(line, "text: cannot store " + std::to_string(n) + " bytes: " + out_of_memory(n));
  }
}

bool command_loop::number(long line, const char* command, const char* what, std::int32_t& value) {
  const auto status = in_.read_int(value);
  if (status == script_reader::number_status::ok) return true;
  diag_.error(line, std::string(command) + ": " + number_problem(status, what) +
                        "; the command is skipped");
  in_.skip_rest_of_line();
  return false;
}

void command_loop::reserve(long line) {
  std::int32_t value = 0;
  // A size that cannot be read adds no entry, unlike one the allocator refuses.
  if (!number(line, "reserve", "the size", value)) return;
  // A negative size reaches the allocator as a huge unsigned one, which fails.
  const auto size = static_cast<std::size_t>(static_cast<std::int64_t>(value));
  void* block = m_malloc(size);
  arr1.push_back(block);
  ++temp;
  // Tested before silent_null, so a negative size is an error even when no placement mode is set.
  if (value < 0) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: a size cannot be negative");
  } else if (block == nullptr && !silent_null(size)) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: " + out_of_memory(size));
  }
}

void command_loop::resize(long line) {
  std::int32_t index = 0;
  std::int32_t value = 0;
  if (!number(line, "resize", "the entry index", index)) return;
  // Both numbers are read before the index is checked, so a bad index does not leave the size
  // behind to be taken for commands.
  if (!number(line, "resize", "the new size", value)) return;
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
  // A null entry may stay null without an error when the refusal is a silent one. In the other
  // failures the entry is not overwritten, since the old block is still allocated and its pointer
  // would be lost.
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

// Writes one line per block in list order. A used block of 5 bytes holding "hello" gives "0
// 5hello", a free one of 40 bytes "1 40".
void write_report(output_buffer& report) {
  for (meta_struct* b = meta1; b != nullptr; b = meta_next(b)) {
    const int free_flag = meta_free(b);
    const std::size_t size = meta_size(b);
    report.put(free_flag != 0 ? '1' : '0');
    report.put(' ');
    report.put_decimal(size);
    if (free_flag == 0) {
      // The payload text runs to the first zero byte or the recorded size.
      const auto* text = static_cast<const char*>(meta_payload(b));
      const void* zero = std::memchr(text, 0, size);
      report.write(text, zero == nullptr ? size : static_cast<const char*>(zero) - text);
    }
    report.put('\n');
  }
}

int run_script(script_reader& in, output_buffer& report, diagnostics& diag) {
  alloc_reset();
  // The old pointers mean nothing after alloc_reset, so the table and its count are emptied with
  // it.
  arr1.clear();
  temp = 0;
  command_loop(in, diag).run();
  // A read error overrides this status, and the report is written in either case, showing the heap
  // as far as the commands got.
  int status = diag.errors() > 0 ? exit_command_failed : exit_ok;
  if (in.read_error() != 0) {
    diag.error(in.line(), std::string("read error: ") + std::strerror(in.read_error()));
    status = exit_not_run;
  }
  write_report(report);
  return status;
}
