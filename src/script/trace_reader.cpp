/*
 * Turns the text of a trace into a header and then one operation at a time, looking one byte ahead
 * in a script_reader. read_header comes before the first decode, as it sets the id range that
 * decode checks. decode reads a letter, then its fields through number and size, which judge the
 * range of what token read. A failure becomes a message in the operation, and resynchronize moves
 * on to where the next one can start. Between calls, token_ holds the text to quote and
 * pending_letter_ a letter met where a number was due.
 */
#include "script/trace_reader.h"

#include <algorithm>
#include <limits>

namespace {

bool is_op_letter(int c) { return c == 'a' || c == 'r' || c == 'f'; }

const char* op_name(int letter) {
  return letter == 'a' ? "allocate" : letter == 'r' ? "resize" : "free";
}

// A token in a message: long ones are cut, as a field is never that long.
constexpr std::size_t shown_token = 24;

}  // namespace

bool trace_reader::letter_token(int c) {
  if (!is_op_letter(c)) return false;
  const int after = in_.peek();
  // The letter itself is already taken, so the byte after it decides: in "a 1 8" it stands alone,
  // in "abc" it does not.
  return after == script_reader::end_of_input || is_script_space(after);
}

// Adds to token_ without clearing it, so the caller first empties it or puts in the bytes already
// taken. The whole token is consumed, but at most 24 bytes are kept, and a text that reaches 24
// gets "...". The white space after it stays unread.
void trace_reader::drop_token() {
  for (int c = in_.peek(); c != script_reader::end_of_input && !is_script_space(c);
       c = in_.peek()) {
    if (token_.size() < shown_token) token_.push_back(static_cast<char>(c));
    in_.get();
  }
  if (token_.size() == shown_token) token_ += "...";
}

trace_reader::field trace_reader::token(bool& negative, std::uint64_t& magnitude, bool& too_large) {
  in_.skip_space();
  int c = in_.peek();
  if (c == script_reader::end_of_input) return field::missing;
  token_.clear();
  // In "a 1 f 0" the size is missing: f is kept with its line, and the next decode starts from it.
  // In "a f0 8" the letter does not stand alone, so "f0" is a bad number and goes into token_ for
  // the message.
  if (is_op_letter(c)) {
    const long line = in_.line();
    in_.get();
    if (letter_token(c)) {
      pending_letter_ = c;
      pending_line_ = line;
      return field::missing;
    }
    token_.push_back(static_cast<char>(c));
    drop_token();
    return field::not_a_number;
  }
  negative = c == '-';
  if (c == '+' || c == '-') {
    token_.push_back(static_cast<char>(c));
    in_.get();
    c = in_.peek();
  }
  if (c < '0' || c > '9') {
    drop_token();
    return field::not_a_number;
  }
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  magnitude = 0;
  too_large = false;
  do {
    if (token_.size() < shown_token) token_.push_back(static_cast<char>(c));
    in_.get();
    // Checked before it is computed: magnitude * 10 + digit would wrap.
    const unsigned digit = static_cast<unsigned>(c - '0');
    // After 1844674407370955161 a 5 still fits, giving 2^64 - 1; for a 6 the bound drops to
    // 1844674407370955160 and too_large is set. The loop still runs to the last digit, so the
    // token is consumed whole.
    if (!too_large && magnitude > (largest - digit) / 10) too_large = true;
    if (!too_large) magnitude = magnitude * 10 + digit;
    c = in_.peek();
  } while (c >= '0' && c <= '9');
  if (c != script_reader::end_of_input && !is_script_space(c)) {
    drop_token();
    return field::not_a_number;
  }
  if (token_.size() == shown_token) token_ += "...";
  return field::ok;
}

trace_reader::field trace_reader::number(std::int64_t& value) {
  bool negative = false, too_large = false;
  std::uint64_t magnitude = 0;
  const field f = token(negative, magnitude, too_large);
  if (f != field::ok) return f;
  constexpr std::uint64_t cap = std::uint64_t{1} << 63;
  // 2^63 fits only with a minus sign: -9223372036854775808 passes, 9223372036854775808 does not.
  // The negation below is done unsigned, where 2^63 cannot overflow.
  if (too_large || magnitude > cap || (!negative && magnitude == cap)) return field::out_of_range;
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return field::ok;
}

trace_reader::field trace_reader::size(std::uint64_t& value) {
  bool negative = false, too_large = false;
  std::uint64_t magnitude = 0;
  const field f = token(negative, magnitude, too_large);
  if (f != field::ok) return f;
  // "-0" counts as 0; any other negative size is refused here instead of wrapping to a huge one.
  if (too_large || (negative && magnitude != 0)) return field::out_of_range;
  value = magnitude;
  return field::ok;
}

// Drops the numbers left over from a failed operation, up to the first token that starts with
// neither a sign nor a digit. With a letter pending the next operation has already begun, so
// nothing is dropped. It overwrites token_, so a message that quotes it must be built first.
void trace_reader::resynchronize() {
  if (pending_letter_ != 0) return;
  for (;;) {
    in_.skip_space();
    const int c = in_.peek();
    if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return;
    token_.clear();
    drop_token();
  }
}

void trace_reader::bad(trace_op& op, const char* name, const char* what, field f,
                       const std::string& range) {
  op.kind = trace_op_kind::bad;
  op.problem = std::string(name) + ": " + what;
  switch (f) {
    case field::missing:
      op.problem += " is missing";
      break;
    case field::not_a_number:
      op.problem += " '" + token_ + "' is not a number";
      break;
    default:
      op.problem += " " + token_ + " is out of range (" + range + ")";
      break;
  }
  op.problem += "; the operation is skipped";
  // After a field out of range the operation's own fields have been read, so the input already
  // stands at the next one.
  if (f != field::out_of_range) resynchronize();
}

trace_header trace_reader::read_header() {
  trace_header header;
  in_.skip_space();
  header.line = in_.line();
  struct {
    const char* name;
    std::int64_t* value;
    bool count;
  } const fields[] = {{"heap size", &header.heap_size, false},
                      {"number of ids", &header.ids, true},
                      {"number of operations", &header.operations, true},
                      {"weight", &header.weight, false}};
  // A field out of range is named, but the fields after it are still read:
  // four numbers are a trace's header in shape, whatever their values.
  header.numbers = true;
  for (const auto& f : fields) {
    // A field is named at the line it stands on; a missing one where the
    // header stopped.
    const long stopped = in_.line();
    in_.skip_space();
    const long at = in_.line();
    field status = number(*f.value);
    if (status == field::ok && f.count && *f.value < 0) status = field::out_of_range;
    if (status == field::ok) continue;
    // A field out of range leaves this true and the loop goes on; a missing one or a word makes it
    // false and ends the header. Only the first problem is kept as the message.
    header.numbers = status == field::out_of_range;
    if (header.problem.empty()) {
      header.line = status == field::missing ? stopped : at;
      std::string problem = std::string("the header's ") + f.name;
      if (status == field::missing) {
        problem += " is missing";
      } else if (status == field::not_a_number) {
        problem += " '" + token_ + "' is not a number";
      } else {
        problem += " " + token_ + " is out of range";
      }
      header.problem = problem +
                       ": a trace starts with four numbers (heap size, number of ids, number of "
                       "operations, weight); no operation is run";
    }
    if (!header.numbers) return header;
  }
  header.ok = header.problem.empty();
  // Set for a good header only. While it is 0, decode refuses every id but the -1 of a free.
  if (header.ok) ids_ = header.ids;
  return header;
}

void trace_reader::decode(trace_op& op) {
  int letter = pending_letter_;
  if (letter != 0) {
    op.line = pending_line_;
    pending_letter_ = 0;
  } else {
    in_.skip_space();
    op.line = in_.line();
    letter = in_.get();
    if (letter == script_reader::end_of_input) {
      op.kind = trace_op_kind::end;
      return;
    }
    if (!letter_token(letter)) {
      token_.assign(1, static_cast<char>(letter));
      drop_token();
      op.kind = trace_op_kind::bad;
      op.problem =
          "unknown operation '" + token_ + "' (expected a, r or f); the operation is skipped";
      resynchronize();
      return;
    }
  }
  const char* name = op_name(letter);
  field f = number(op.id);
  // With 3 ids, 0 to 2 pass, and -1 passes for f alone: "r -1 8" is out of range.
  if (f == field::ok && (op.id < -1 || op.id >= ids_ || (op.id == -1 && letter != 'f'))) {
    f = field::out_of_range;
  }
  if (f != field::ok) {
    std::string range =
        ids_ == 0 ? std::string("the header gives no ids") : "0 to " + std::to_string(ids_ - 1);
    if (letter == 'f') range += ", or -1";
    // An id out of range is read whole, its size too, so the next operation
    // starts where it should.
    if (f == field::out_of_range && letter != 'f') {
      const std::string id = token_;
      std::int64_t ignored = 0;
      // The size is read just to get past it. Out of range it is consumed all the same, and if it
      // is missing the next letter is pending. The read overwrites token_, which the message needs
      // for the id.
      if (number(ignored) == field::not_a_number) resynchronize();
      token_ = id;
    }
    bad(op, name, "the id", f, range);
    return;
  }
  if (letter == 'f') {
    op.kind = trace_op_kind::release;
    return;
  }
  f = size(op.size);
  if (f != field::ok) {
    bad(op, name, "the size", f, "0 to 18446744073709551615");
    return;
  }
  op.kind = letter == 'a' ? trace_op_kind::allocate : trace_op_kind::resize;
}

namespace {

// The token at the start of `text`, after white space as the trace reader
// skips it; `text` is left after it.
std::string_view next_token(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size() && is_script_space(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t start = i;
  while (i < text.size() && !is_script_space(static_cast<unsigned char>(text[i]))) ++i;
  const std::string_view token = text.substr(start, i - start);
  text.remove_prefix(i);
  return token;
}

// A number token as the trace reader reads one: a sign, then digits.
bool number_token(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool looks_like_trace(std::string_view start) {
  script_reader in(start);
  trace_reader reader(in);
  if (!reader.read_header().numbers) return false;
  // No field was missing, so no letter has been read ahead and the offset is right after the
  // fourth number.
  std::string_view rest = start.substr(in.offset());
  const std::string_view letter = next_token(rest);
  if (letter.empty()) return true;  // a header alone
  return letter.size() == 1 && is_op_letter(letter[0]) && number_token(next_token(rest));
}
