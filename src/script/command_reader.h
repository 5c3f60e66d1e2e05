// The script's grammar, in one place: turns the input into a header and then
// one pass at a time into commands. Reading never depends on what the
// allocator does, so the same reader serves a run, a count of passes and the
// benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "script/script_reader.h"

enum class command_kind {
  end,        // the input has ended: no pass
  blank,      // a pass that read white space
  unknown,    // a pass that read a byte starting no command
  text,       // s: store the rest of the line
  reserve,    // r SIZE
  resize,     // f INDEX SIZE
  release,    // free entry INDEX: never in a script, issued by trace replays
  malformed,  // a reserve or resize whose number failed; it is skipped
};

struct command {
  command_kind kind = command_kind::end;
  long line = 0;           // where the pass began
  int byte = 0;            // the byte the pass read
  std::int32_t index = 0;  // resize, release
  std::int32_t size = 0;   // reserve, resize
  // A text command's bytes, without the line end; valid until the next pass
  // (mostly a view into the input's buffer, with no copy).
  std::string_view text;
  bool text_ends_line = false;  // the text was ended by a line end, not the input
  // A malformed command: which command, which of its numbers, and why.
  command_kind malformed_kind = command_kind::end;
  const char* malformed_number = "";
  script_reader::number_status malformed_status = script_reader::number_status::ok;
};

struct script_header {
  long line = 1;
  bool empty = false;  // the input holds nothing at all
  script_reader::number_status count_status = script_reader::number_status::ok;
  std::int32_t count = 0;
  // The byte where an unparsable count failed (0xef starts a byte-order mark).
  int count_failed_at = 0;
  // Read whenever the count has digits, even out of range.
  int letter = script_reader::end_of_input;
};

class command_reader {
 public:
  explicit command_reader(script_reader& in) : in_(in) {}

  script_header read_header();
  // Reads one pass: one byte and, when it begins a command, the command.
  const command& next();
  // Reads a pass that is a line end when one is next in the input's buffer,
  // as next() would (a blank pass), but leaves the command as it was: for
  // loops that only count such passes. False, with nothing read, when none
  // is buffered next; next() then reads the pass, whatever it is.
  bool next_line_end() { return in_.skip_buffered_line_end(); }

  script_reader& input() { return in_; }

 private:
  // Reads one number of a command. On failure the command is skipped: when
  // the number was sought on the command's own line, the rest of that line
  // goes too (its line end stays for the next pass); when the search crossed
  // a line end, the input stays where the number failed, so a command on a
  // later line is never swallowed.
  bool number(command_kind kind, const char* name, std::int32_t& value);

  script_reader& in_;
  std::string text_;
  command command_;
};

inline bool command_reader::number(command_kind kind, const char* name, std::int32_t& value) {
  const long line = command_.line;
  const auto status = in_.read_int(value);
  if (status == script_reader::number_status::ok) return true;
  command_.kind = command_kind::malformed;
  command_.malformed_kind = kind;
  command_.malformed_number = name;
  command_.malformed_status = status;
  if (in_.line() == line) in_.skip_rest_of_line();
  return false;
}

inline const command& command_reader::next() {
  command_.line = in_.line();
  const int c = in_.get();
  command_.byte = c;
  switch (c) {
    case 'f':
      command_.kind = command_kind::resize;
      if (number(command_kind::resize, "the entry index", command_.index)) {
        number(command_kind::resize, "the new size", command_.size);
      }
      break;
    case 'r':
      command_.kind = command_kind::reserve;
      number(command_kind::reserve, "the size", command_.size);
      break;
    case 's':
      command_.kind = command_kind::text;
      command_.text_ends_line = in_.read_line(command_.text, text_);
      break;
    case script_reader::end_of_input:
      command_.kind = command_kind::end;
      break;
    default:
      command_.kind = is_script_space(c) ? command_kind::blank : command_kind::unknown;
      break;
  }
  return command_;
}

// Passes a script needs to read every byte after its header: the count that
// reads the whole script is this many (the header's line end is the first
// pass, and a count of c makes c + 1 passes). `commands` starts after the
// header line; `script` is a whole script, header included.
std::uint64_t count_command_passes(std::string_view commands);
std::uint64_t count_script_passes(script_reader& script);
// The count that makes exactly `passes` passes, or -2 when no 32-bit count
// does.
std::int64_t count_for_passes(std::uint64_t passes);
