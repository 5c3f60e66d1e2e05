// The script's grammar, in one place: turns the input into a header and then
// one pass at a time into commands. Reading never depends on what the
// allocator does, so the same reader serves a run, a count of passes and the
// benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "script/ahead_ring.h"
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
  // A blank CR, or a text ending in one, whose line end follows it.
  bool cr_line_end = false;
  // A reserve or resize read ahead: the line end that follows it on its line
  // was read with it, a pass of its own still to hand out.
  bool line_end_follows = false;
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
  // Passes read ahead are handed out first, in order. Inlined with decode
  // into the command loop, so that a command's kind is known where it is run
  // (callgrind, 50,000 best-fit commands: 4.8 % fewer instructions).
  [[gnu::always_inline]] const command& next() {
    if (ahead_.empty()) {
      decode(command_);
      return command_;
    }
    if (line_end_next_) return line_end_read_ahead();
    if (ahead_.front().line_end_follows) {
      line_end_next_ = true;
      return ahead_.front();
    }
    return ahead_.pop();
  }
  // Reads a pass that is a line end when one is next in the input's buffer
  // or read ahead, as next() would (a blank pass), but leaves the command as
  // it was: for loops that only count such passes. False, with nothing read,
  // when none is next there; next() then reads the pass, whatever it is.
  bool next_line_end() {
    if (ahead_.empty()) return in_.skip_buffered_line_end();
    if (!line_end_next_ && ahead_.front().byte != '\n') return false;
    line_end_next_ = false;
    ahead_.pop();
    return true;
  }
  // The line where the next pass begins.
  long line() const { return ahead_.empty() ? in_.line() : ahead_.front().line; }

  // Reads passes ahead until `passes` are waiting (fewer than the ring's
  // capacity), for a look-ahead to see in ahead(); next() hands them out.
  void read_ahead(std::uint64_t passes);
  const ahead_ring<command>& ahead() const { return ahead_; }

  script_reader& input() { return in_; }

 private:
  void decode(command& c);
  const command& line_end_read_ahead();
  // Reads one number of a command. On failure the command is skipped: when
  // the number was sought on the command's own line, the rest of that line
  // goes too (its line end stays for the next pass); when the search crossed
  // a line end, the input stays where the number failed, so a command on a
  // later line is never swallowed.
  bool number(command& c, command_kind kind, const char* name, std::int32_t& value);

  script_reader& in_;
  std::string text_;  // a text that is not a view into the buffer
  command command_;
  ahead_ring<command> ahead_;
  std::string ahead_texts_[ahead_ring<command>::capacity];  // the bytes of texts read ahead
  bool line_end_next_ = false;  // the front was handed out; its line end is next
  bool ended_ahead_ = false;    // the end of input is read ahead: nothing follows it
};

inline bool command_reader::number(command& c, command_kind kind, const char* name,
                                   std::int32_t& value) {
  const long line = c.line;
  const auto status = in_.read_int(value);
  if (status == script_reader::number_status::ok) return true;
  c.kind = command_kind::malformed;
  c.malformed_kind = kind;
  c.malformed_number = name;
  c.malformed_status = status;
  if (in_.line() == line) in_.skip_rest_of_line();
  return false;
}

[[gnu::always_inline]] inline void command_reader::decode(command& c) {
  c.line = in_.line();
  const int byte = in_.get();
  c.byte = byte;
  switch (byte) {
    case 'f':
      c.kind = command_kind::resize;
      if (number(c, command_kind::resize, "the entry index", c.index)) {
        number(c, command_kind::resize, "the new size", c.size);
      }
      break;
    case 'r':
      c.kind = command_kind::reserve;
      number(c, command_kind::reserve, "the size", c.size);
      break;
    case 's':
      c.kind = command_kind::text;
      c.cr_line_end = in_.read_line(c.text, text_) && !c.text.empty() && c.text.back() == '\r';
      break;
    case script_reader::end_of_input:
      c.kind = command_kind::end;
      break;
    default:
      c.kind = is_script_space(byte) ? command_kind::blank : command_kind::unknown;
      c.cr_line_end = byte == '\r' && in_.peek() == '\n';
      break;
  }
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
