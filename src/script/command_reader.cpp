#include "script/command_reader.h"

script_header command_reader::read_header() {
  script_header header;
  header.line = in_.line();
  if (in_.peek() == script_reader::end_of_input) {
    header.empty = true;
    header.count_status = script_reader::number_status::not_a_number;
    return header;
  }
  header.count_status = in_.read_int(header.count);
  if (header.count_status == script_reader::number_status::not_a_number) {
    header.count_failed_at = in_.peek();
    return header;
  }
  in_.skip_space();
  header.letter = in_.get();
  return header;
}

void command_reader::read_ahead(std::uint64_t passes) {
  while (ahead_.count() < passes && !ended_ahead_) {
    const std::uint64_t n = ahead_.decoded();
    command& c = ahead_.push();
    decode(c);
    // A text's view into the input's buffer lasts until the next refill,
    // and one into the scratch string until the next text: one read ahead
    // keeps a copy of its own.
    if (c.kind == command_kind::text) c.text = ahead_texts_[n % ahead_.capacity].assign(c.text);
    // Nearly every reserve and resize ends its line: one item for both.
    c.line_end_follows = (c.kind == command_kind::reserve || c.kind == command_kind::resize) &&
                         in_.line() == c.line && in_.skip_buffered_line_end();
    ended_ahead_ = c.kind == command_kind::end;
  }
}

const command& command_reader::line_end_read_ahead() {
  line_end_next_ = false;
  command_.kind = command_kind::blank;
  command_.line = ahead_.pop().line;
  command_.byte = '\n';
  command_.cr_line_end = false;
  return command_;
}

namespace {

std::uint64_t count_passes(command_reader& reader) {
  std::uint64_t passes = 0;
  for (;;) {
    if (!reader.next_line_end() && reader.next().kind == command_kind::end) return passes;
    ++passes;
  }
}

}  // namespace

std::uint64_t count_command_passes(std::string_view commands) {
  script_reader in(commands);
  command_reader reader(in);
  return count_passes(reader);
}

std::uint64_t count_script_passes(script_reader& script) {
  command_reader reader(script);
  const script_header header = reader.read_header();
  if (header.letter == script_reader::end_of_input) return 0;
  return count_passes(reader);
}

std::int64_t count_for_passes(std::uint64_t passes) {
  // A count of c makes c + 1 passes.
  return passes > static_cast<std::uint64_t>(INT32_MAX) + 1 ? -2
                                                            : static_cast<std::int64_t>(passes) - 1;
}
