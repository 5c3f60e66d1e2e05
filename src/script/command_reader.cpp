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
  if (header.count_status != script_reader::number_status::ok) {
    header.count_failed_at = in_.peek();
    return header;
  }
  in_.skip_space();
  header.letter = in_.get();
  return header;
}

bool command_reader::number(command_kind kind, const char* name, std::int32_t& value) {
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

const command& command_reader::next() {
  command_.line = in_.line();
  const int c = in_.get();
  command_.byte = c;
  if (c == 's') {
    command_.kind = command_kind::text;
    text_.clear();
    command_.text_ends_line = in_.read_line(text_);
    command_.text = text_;
  } else if (c == 'r') {
    command_.kind = command_kind::reserve;
    number(command_kind::reserve, "the size", command_.size);
  } else if (c == 'f') {
    command_.kind = command_kind::resize;
    if (number(command_kind::resize, "the entry index", command_.index)) {
      number(command_kind::resize, "the new size", command_.size);
    }
  } else if (c == script_reader::end_of_input) {
    command_.kind = command_kind::end;
  } else {
    command_.kind = is_script_space(c) ? command_kind::blank : command_kind::unknown;
  }
  return command_;
}

std::uint64_t count_command_passes(std::string_view commands) {
  script_reader in(commands);
  command_reader reader(in);
  std::uint64_t passes = 0;
  while (reader.next().kind != command_kind::end) ++passes;
  return passes;
}

std::uint64_t count_script_passes(script_reader& script) {
  command_reader reader(script);
  const script_header header = reader.read_header();
  if (header.count_status == script_reader::number_status::not_a_number) return 0;
  if (header.count_status == script_reader::number_status::out_of_range) {
    // The count is recounted all the same: its letter follows as usual.
    script.skip_space();
    if (script.get() == script_reader::end_of_input) return 0;
  } else if (header.letter == script_reader::end_of_input) {
    return 0;
  }
  std::uint64_t passes = 0;
  while (reader.next().kind != command_kind::end) ++passes;
  return passes;
}
