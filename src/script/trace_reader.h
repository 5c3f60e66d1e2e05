// The grammar of an allocation trace: whitespace-separated tokens, a header
// of four numbers (suggested heap size, number of ids, number of operations,
// weight), then operations to the end of the input:
//   a ID SIZE   allocate SIZE bytes for ID
//   r ID SIZE   resize ID to SIZE bytes
//   f ID        free ID (-1: a null pointer)
// Line ends are white space like any other, so an operation may span lines;
// it is named by the line where its letter stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "script/ahead_ring.h"
#include "script/script_reader.h"

enum class trace_op_kind {
  end,       // the input has ended
  allocate,  // a ID SIZE
  resize,    // r ID SIZE
  release,   // f ID, where an id of -1 frees a null pointer
  bad,       // an operation that cannot be read: `problem` says why; it is skipped
};

struct trace_op {
  trace_op_kind kind = trace_op_kind::end;
  long line = 0;
  std::int64_t id = 0;
  std::uint64_t size = 0;  // 0 to 2^64 - 1
  std::string problem;     // a bad operation's message, without the line
};

struct trace_header {
  long line = 1;
  bool ok = false;
  // The four fields are numbers, in range or not: the header of a trace in
  // shape, as the hint that a script looks like a trace takes it.
  bool numbers = false;
  std::string problem;  // when not ok
  std::int64_t heap_size = 0;
  std::int64_t ids = 0;
  std::int64_t operations = 0;
  std::int64_t weight = 0;
};

class trace_reader {
 public:
  explicit trace_reader(script_reader& in) : in_(in) {}

  trace_header read_header();
  // The next operation. After one that cannot be read, the numbers that
  // follow it are dropped: they are its own fields, never an operation.
  // Operations read ahead are handed out first, in order.
  const trace_op& next() {
    if (ahead_.empty()) {
      decode(op_);
      return op_;
    }
    return ahead_.pop();
  }
  // Reads operations ahead until `operations` are waiting (fewer than the
  // ring's capacity), for a look-ahead to see in ahead().
  void read_ahead(std::uint64_t operations) {
    while (ahead_.count() < operations) {
      if (!ahead_.empty() && ahead_.back().kind == trace_op_kind::end) return;
      decode(ahead_.push());
    }
  }
  const ahead_ring<trace_op>& ahead() const { return ahead_; }

  script_reader& input() { return in_; }

 private:
  enum class field { ok, missing, not_a_number, out_of_range };
  // A number token: an optional sign and digits. A letter that stands alone
  // where a number should be starts the next operation and is kept for it.
  // `magnitude` is the digits' value, `too_large` when it passes 2^64 - 1.
  field token(bool& negative, std::uint64_t& magnitude, bool& too_large);
  field number(std::int64_t& value);  // a signed 64-bit number
  field size(std::uint64_t& value);   // an unsigned 64-bit number
  bool letter_token(int c);           // c, just read, is an operation letter standing alone
  void drop_token();                  // the rest of the token after the byte just read
  void resynchronize();
  void decode(trace_op& op);
  void bad(trace_op& op, const char* name, const char* what, field f, const std::string& range);

  script_reader& in_;
  std::int64_t ids_ = 0;
  int pending_letter_ = 0;  // an operation letter already read
  long pending_line_ = 0;
  std::string token_;  // the token a field failed on, for its message
  trace_op op_;
  ahead_ring<trace_op> ahead_;
};

// Whether the start of an input reads as an allocation trace rather than a
// script: a header of four numbers as read_header reads them (on one line or
// on several, CR line ends too), then nothing or an operation letter and a
// number. A script's header is a count and a letter, so no script whose
// letter places is taken for one.
bool looks_like_trace(std::string_view start);
// What the programs say of an input that looks like a trace, after its name.
inline constexpr std::string_view trace_hint =
    "this looks like an allocation trace; did you mean --replay? (--script reads it as a script)";
