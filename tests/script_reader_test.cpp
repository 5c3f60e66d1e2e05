// The script reader over a file read in chunks of every small size, so that
// each line, number and run of space is split at every position, and over
// memory. Also the end of input, line counting and a failed read, and the
// command and trace readers handing out what they read ahead.
#include "script/script_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script/command_reader.h"
#include "script/trace_reader.h"

// Names the status in a failed check (the type's namespace is the global one).
void PrintTo(script_reader::number_status s, std::ostream* os) {
  *os << (s == script_reader::number_status::ok             ? "ok"
          : s == script_reader::number_status::out_of_range ? "out_of_range"
                                                            : "not_a_number");
}

namespace {

using status = script_reader::number_status;
constexpr int end = script_reader::end_of_input;

// Runs `check` on readers of `content`: one over memory, then one over a
// file for each chunk size from 0 (read as 1) to past the whole content.
void for_each_chunking(const std::string& content,
                       const std::function<void(script_reader&)>& check) {
  {
    SCOPED_TRACE("from memory");
    script_reader in{std::string_view(content)};
    check(in);
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file.get());
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  for (std::size_t chunk = 0; chunk <= content.size() + 1; ++chunk) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    script_reader in(fd, chunk);
    check(in);
    EXPECT_EQ(in.read_error(), 0);
  }
}

TEST(ScriptReader, ReadLine) {
  for_each_chunking("first line\nsecond\n\nno line end", [](script_reader& in) {
    std::string out = ">";
    EXPECT_TRUE(in.read_line(out));
    EXPECT_EQ(out, ">first line");  // appended to what was there
    EXPECT_EQ(in.line(), 2);
    out.clear();
    EXPECT_TRUE(in.read_line(out));
    EXPECT_EQ(out, "second");
    out.clear();
    EXPECT_TRUE(in.read_line(out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(in.line(), 4);
    out.clear();
    EXPECT_FALSE(in.read_line(out));
    EXPECT_EQ(out, "no line end");
    EXPECT_EQ(in.line(), 4);
    out.clear();
    EXPECT_FALSE(in.read_line(out));
    EXPECT_EQ(out, "");
  });
}

struct number_case {
  const char* input;
  status result;
  std::int32_t value;  // when ok
  int next;            // the byte left in the input after the number
  long line;           // the line of that byte
};

const number_case number_cases[] = {
    {"0", status::ok, 0, end, 1},
    {"42;", status::ok, 42, ';', 1},
    {" \t\n\r\n  1234567 8", status::ok, 1234567, ' ', 3},
    {"+17x", status::ok, 17, 'x', 1},
    {"-17\n", status::ok, -17, '\n', 1},
    {"-0", status::ok, 0, end, 1},
    {"0000000000000000000099", status::ok, 99, end, 1},
    {"2147483647;", status::ok, 2147483647, ';', 1},
    {"-2147483648;", status::ok, INT32_MIN, ';', 1},
    // Out of range: every digit is consumed all the same.
    {"2147483648;", status::out_of_range, 0, ';', 1},
    {"2147483649;", status::out_of_range, 0, ';', 1},
    {"21474836479;", status::out_of_range, 0, ';', 1},
    {"-2147483649;", status::out_of_range, 0, ';', 1},
    {"+2147483648", status::out_of_range, 0, end, 1},
    {"99999999999999999999999999999999 ", status::out_of_range, 0, ' ', 1},
    // Not a number: a sign is consumed, anything else is left.
    {"", status::not_a_number, 0, end, 1},
    {"  \n", status::not_a_number, 0, end, 2},
    {"x1", status::not_a_number, 0, 'x', 1},
    {"-", status::not_a_number, 0, end, 1},
    {"+;", status::not_a_number, 0, ';', 1},
    {"- 5", status::not_a_number, 0, ' ', 1},
    {"--5", status::not_a_number, 0, '-', 1},
};

TEST(ScriptReader, ReadInt) {
  for (const number_case& c : number_cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\"");
    for_each_chunking(c.input, [&c](script_reader& in) {
      std::int32_t value = -1;
      EXPECT_EQ(in.read_int(value), c.result);
      if (c.result == status::ok) {
        EXPECT_EQ(value, c.value);
      }
      EXPECT_EQ(in.peek(), c.next);
      EXPECT_EQ(in.line(), c.line);
    });
  }
}

// The same numbers with more input after them, so that a reader over memory
// or with large chunks has the number and the bytes after it in its buffer
// at once (its fast path), and small chunks split them anywhere.
TEST(ScriptReader, ReadIntWithMoreInputAfterIt) {
  const std::string tail = "|and more input after the number\n";
  for (const number_case& c : number_cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\" + tail");
    for_each_chunking(c.input + tail, [&c](script_reader& in) {
      std::int32_t value = -1;
      EXPECT_EQ(in.read_int(value), c.result);
      if (c.result == status::ok) {
        EXPECT_EQ(value, c.value);
      }
      EXPECT_EQ(in.peek(), c.next == end ? '|' : c.next);
      EXPECT_EQ(in.line(), c.line);
    });
  }
}

// Numbers one after another, of every length from 1 to 12 digits and with
// every digit in every place, each after one blank or none (as commands write
// them), or more white space.
TEST(ScriptReader, ReadIntRunsOfNumbers) {
  std::string input;
  std::vector<std::pair<status, std::int64_t>> expected;
  for (int first = 0; first <= 9; ++first) {
    std::int64_t v = 0;
    for (int digits = 1; digits <= 12; ++digits) {
      v = v * 10 + (first + digits - 1) % 10;
      for (const char* before : {(digits + first) % 3 == 0 ? "\n " : " ", ""}) {
        input += before + std::to_string(v) + (digits % 2 == 0 ? "\n" : ";");
        expected.emplace_back(v > INT32_MAX ? status::out_of_range : status::ok, v);
      }
    }
  }
  for_each_chunking(input, [&expected](script_reader& in) {
    for (const auto& [result, value] : expected) {
      std::int32_t got = -1;
      ASSERT_EQ(in.read_int(got), result) << value;
      if (result == status::ok) {
        EXPECT_EQ(got, value);
      }
      const int after = in.get();
      EXPECT_TRUE(after == ';' || after == '\n');
    }
    EXPECT_EQ(in.get(), end);
  });
}

TEST(ScriptReader, ReadLineAsView) {
  for_each_chunking("first line\nsecond\n\nno line end", [](script_reader& in) {
    std::string scratch = "old";
    std::string_view out;
    EXPECT_TRUE(in.read_line(out, scratch));
    EXPECT_EQ(out, "first line");
    EXPECT_EQ(in.line(), 2);
    EXPECT_TRUE(in.read_line(out, scratch));
    EXPECT_EQ(out, "second");
    EXPECT_TRUE(in.read_line(out, scratch));
    EXPECT_EQ(out, "");
    EXPECT_EQ(in.line(), 4);
    EXPECT_FALSE(in.read_line(out, scratch));
    EXPECT_EQ(out, "no line end");
    EXPECT_EQ(in.line(), 4);
    EXPECT_FALSE(in.read_line(out, scratch));
    EXPECT_EQ(out, "");
    EXPECT_EQ(in.get(), end);
  });
}

TEST(ScriptReader, SkipBufferedLineEnd) {
  for_each_chunking("\n\nx\n", [](script_reader& in) {
    // False only says no line end is buffered next: then get() decides.
    int line_ends = 0;
    for (;;) {
      if (in.skip_buffered_line_end()) {
        ++line_ends;
        continue;
      }
      const int c = in.get();
      if (c == end) break;
      if (c == '\n') {
        ++line_ends;
      } else {
        EXPECT_EQ(c, 'x');
        EXPECT_EQ(in.line(), 3);
      }
    }
    EXPECT_EQ(line_ends, 3);
    EXPECT_EQ(in.line(), 4);
    EXPECT_FALSE(in.skip_buffered_line_end());
  });
}

TEST(ScriptReader, SkipRestOfLine) {
  for_each_chunking("s some text\nr 12\nlast words", [](script_reader& in) {
    EXPECT_EQ(in.get(), 's');
    in.skip_rest_of_line();
    EXPECT_EQ(in.peek(), '\n');  // the line end stays
    EXPECT_EQ(in.line(), 1);
    in.skip_rest_of_line();
    EXPECT_EQ(in.get(), '\n');
    EXPECT_EQ(in.get(), 'r');
    in.skip_rest_of_line();
    EXPECT_EQ(in.get(), '\n');
    in.skip_rest_of_line();
    EXPECT_EQ(in.peek(), end);
    EXPECT_EQ(in.line(), 3);
  });
}

TEST(ScriptReader, SkipSpace) {
  for_each_chunking("a \t\v\f\r\n\n   b\n \n", [](script_reader& in) {
    in.skip_space();
    EXPECT_EQ(in.get(), 'a');
    in.skip_space();
    EXPECT_EQ(in.get(), 'b');
    EXPECT_EQ(in.line(), 3);
    in.skip_space();
    EXPECT_EQ(in.peek(), end);
    EXPECT_EQ(in.line(), 5);
  });
}

TEST(ScriptReader, CountsEveryLineEndConsumedAndNoOtherByte) {
  for_each_chunking("\n12\n\nx\n", [](script_reader& in) {
    EXPECT_EQ(in.peek(), '\n');
    EXPECT_EQ(in.line(), 1);  // peeking at a line end does not pass it
    EXPECT_EQ(in.get(), '\n');
    EXPECT_EQ(in.line(), 2);
    std::int32_t value = 0;
    EXPECT_EQ(in.read_int(value), status::ok);
    EXPECT_EQ(in.line(), 2);
    in.skip_space();
    EXPECT_EQ(in.line(), 4);
    EXPECT_EQ(in.get(), 'x');
    EXPECT_EQ(in.get(), '\n');
    EXPECT_EQ(in.line(), 5);
    EXPECT_EQ(in.get(), end);
    EXPECT_EQ(in.line(), 5);
  });
}

// At the end, the line of the last byte: a final line end does not make a
// line of its own.
TEST(ScriptReader, LastLine) {
  const struct {
    const char* input;
    long last_line;
  } cases[] = {{"", 1},     {"a", 1},     {"a\n", 1},      {"\n", 1},
               {"a\nb", 2}, {"a\n\n", 2}, {"\n\n\nx\n", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    for_each_chunking(c.input, [&c](script_reader& in) {
      while (in.get() != end) {
      }
      EXPECT_EQ(in.last_line(), c.last_line);
    });
  }
}

TEST(ScriptReader, EndOfInputStaysTheEnd) {
  for_each_chunking("a", [](script_reader& in) {
    EXPECT_EQ(in.peek(), 'a');
    EXPECT_EQ(in.get(), 'a');
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(in.peek(), end);
      EXPECT_EQ(in.get(), end);
    }
    std::string out = "kept";
    EXPECT_FALSE(in.read_line(out));
    EXPECT_EQ(out, "kept");
    std::int32_t value = 0;
    EXPECT_EQ(in.read_int(value), status::not_a_number);
    in.skip_rest_of_line();
    in.skip_space();
    EXPECT_EQ(in.get(), end);
    EXPECT_EQ(in.line(), 1);
  });
}

TEST(ScriptReader, FailedReadEndsTheInputAndKeepsItsError) {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  script_reader in(fd);
  EXPECT_EQ(in.read_error(), 0);
  EXPECT_EQ(in.peek(), end);
  EXPECT_EQ(in.read_error(), EISDIR);
  EXPECT_EQ(in.get(), end);
  std::string out;
  EXPECT_FALSE(in.read_line(out));
  EXPECT_EQ(in.read_error(), EISDIR);
  ::close(fd);
}

// One pass as a line of text, every field its kind has.
std::string described(const command& c) {
  std::string d = std::to_string(c.line) + ":" + std::to_string(c.byte) + " ";
  switch (c.kind) {
    case command_kind::reserve:
      return d + "reserve " + std::to_string(c.size);
    case command_kind::resize:
      return d + "resize " + std::to_string(c.index) + " " + std::to_string(c.size);
    case command_kind::text:
      return d + "text [" + std::string(c.text) + "]" + (c.cr_line_end ? " cr" : "");
    case command_kind::blank:
      return d + "blank" + (c.cr_line_end ? " cr" : "");
    case command_kind::malformed:
      return d + "malformed " + std::to_string(static_cast<int>(c.malformed_kind)) + " " +
             c.malformed_number + " " + std::to_string(static_cast<int>(c.malformed_status));
    case command_kind::unknown:
      return d + "unknown";
    default:
      return d + "end";
  }
}

// Reading ahead any number of passes, at any moment, hands out the passes
// that reading one at a time does, over buffers refilled anywhere: texts
// read ahead keep their bytes across refills, and a line end read with its
// command is still a pass of its own, on its line.
TEST(CommandReader, ReadingAheadHandsOutTheSamePasses) {
  const std::string scripts[] = {
      "r 5\nf 0 9\nr 12\nf 1 3\ns a text longer than a chunk\nr 6\n",
      "s cr\r\nr 1\r\n\r\n\rq\nf 0 2\r\ns\n\nr 2",
      "r\n\n7\nr x\nf 1 99999999999\nf 2\nr 4\n  \t\nr -3\nzz\nf 0 1 r 2\nr 3",
      "f 3 4\nf 3 5\nr 8\ns\r",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    std::vector<std::string> one_at_a_time;
    {
      script_reader in{std::string_view(script)};
      command_reader reader(in);
      for (;;) {
        ASSERT_EQ(reader.line(), in.line());
        const command& c = reader.next();
        one_at_a_time.push_back(described(c));
        if (c.kind == command_kind::end) break;
      }
    }
    const std::uint64_t depths[] = {1, 2, 5, 20, ahead_ring<command>::capacity - 1};
    for (const std::uint64_t depth : depths) {
      for (const int every : {1, 3, 4}) {
        SCOPED_TRACE("reading " + std::to_string(depth) + " ahead every " + std::to_string(every) +
                     " passes");
        for_each_chunking(script, [&](script_reader& in) {
          command_reader reader(in);
          std::vector<std::string> ahead;
          for (int n = 0;; ++n) {
            if (n % every == 0) reader.read_ahead(depth);
            const long line = reader.line();
            if (n % 2 == 0 && reader.next_line_end()) {
              ahead.push_back(std::to_string(line) + ":10 blank");
              continue;
            }
            const command& c = reader.next();
            ASSERT_EQ(c.line, line);
            ahead.push_back(described(c));
            if (c.kind == command_kind::end) break;
          }
          EXPECT_EQ(ahead, one_at_a_time);
        });
      }
    }
  }
}

std::string described(const trace_op& op) {
  const std::string d = std::to_string(op.line) + " ";
  switch (op.kind) {
    case trace_op_kind::allocate:
      return d + "a " + std::to_string(op.id) + " " + std::to_string(op.size);
    case trace_op_kind::resize:
      return d + "r " + std::to_string(op.id) + " " + std::to_string(op.size);
    case trace_op_kind::release:
      return d + "f " + std::to_string(op.id);
    case trace_op_kind::bad:
      return d + "bad " + op.problem;
    default:
      return d + "end";
  }
}

// The header as every reader of traces takes it, from any chunking: four
// signed 64-bit numbers separated by any white space, the counts not
// negative. `numbers` holds for four numbers out of range too.
TEST(TraceReader, ReadsTheHeader) {
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::string text;
    bool ok;
    bool numbers;
    long line;
    std::int64_t heap_size, ids, operations, weight;
  } cases[] = {
      {"0 4 6 1\na 0 5\n", true, true, 1, 0, 4, 6, 1},
      {"20000\r\n2\r\n3\r\n1\r\na 0 5\r\n", true, true, 1, 20000, 2, 3, 1},
      {"\n\n 7\t8\n9\n10", true, true, 3, 7, 8, 9, 10},
      {"-9223372036854775808 0 0 -9223372036854775808", true, true, 1, least, 0, 0, least},
      {"9223372036854775807 9223372036854775807 0 1", true, true, 1, most, most, 0, 1},
      {"-0 -0 +0 -0", true, true, 1, 0, 0, 0, 0},
      {"-9223372036854775809 0 0 1", false, true, 1, 0, 0, 0, 0},
      {"9223372036854775808 0 0 1", false, true, 1, 0, 0, 0, 0},
      {"0\n-1\n0\n1\n", false, true, 2, 0, 0, 0, 0},
      {"0\nx\n0\n1\n", false, false, 2, 0, 0, 0, 0},
      {"0 0\n-9223372036854775808 1", false, true, 2, 0, 0, 0, 0},
      {"0 -1 0 x", false, false, 1, 0, 0, 0, 0},
      {"0 x 0 1", false, false, 1, 0, 0, 0, 0},
      {"0 1 1\n", false, false, 1, 0, 0, 0, 0},
      {"0 1 1\na 0 5\n", false, false, 1, 0, 0, 0, 0},
      {"2 F\nr 1\n", false, false, 1, 0, 0, 0, 0},
      {"", false, false, 1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for_each_chunking(c.text, [&](script_reader& in) {
      trace_reader reader(in);
      const trace_header h = reader.read_header();
      EXPECT_EQ(h.ok, c.ok) << h.problem;
      EXPECT_EQ(h.numbers, c.numbers);
      EXPECT_EQ(h.line, c.line);
      EXPECT_EQ(h.problem.empty(), c.ok);
      if (!c.ok) return;
      EXPECT_EQ(h.heap_size, c.heap_size);
      EXPECT_EQ(h.ids, c.ids);
      EXPECT_EQ(h.operations, c.operations);
      EXPECT_EQ(h.weight, c.weight);
    });
  }
}

// The hint that a script looks like a trace reads the header as the
// replay does, then wants nothing or an operation letter and a number. A
// script whose letter places is never one.
TEST(TraceReader, TellsATraceFromAScript) {
  const struct {
    std::string start;
    bool trace;
  } cases[] = {
      {"0 4 6 1\na 0 100\nf 0\n", true},
      {"0 0 0 1\n", true},
      {"0 0 0 1", true},
      {"20000\r\n2\r\n2\r\n1\r\na 0 512\r\nf 0\r\n", true},
      {"0\n0\n0\n1\n", true},
      {"0 -1 0 1\n", true},
      {"0 4 6 1 a 0 5", true},
      {"0 4 6 1\n\n  r\n+3 7", true},
      {"8 1 2 3\nr 5\nr 6\n", true},
      {"0 4 6 1\nf -1\n", true},
      {"2 F\nr 1\n", false},
      {"1 f\n", false},
      {"3 B\nf 0 4\n", false},
      {"8 1 2 3\ns text\n", false},
      {"8 1 2 3\nf x\n", false},
      {"8 1 2 3\nab 1\n", false},
      {"8 1 2 3\na\n", false},
      {"8 1 2\n", false},
      {"8 1 2 x\na 0 1\n", false},
      {"", false},
      {" \r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(looks_like_trace(c.start), c.trace);
  }
}

TEST(TraceReader, ReadingAheadHandsOutTheSameOperations) {
  const std::string trace =
      "0 4 9 1\na 0 16\nr 0\n 32 f 0\nq 1 2\na 9 8\nr 1 zz 5\nf -1\na 2 "
      "99999999999999999999\nf\n1\nr 3 7";
  std::vector<std::string> one_at_a_time;
  {
    script_reader in{std::string_view(trace)};
    trace_reader reader(in);
    ASSERT_TRUE(reader.read_header().ok);
    for (const trace_op* op = &reader.next();; op = &reader.next()) {
      one_at_a_time.push_back(described(*op));
      if (op->kind == trace_op_kind::end) break;
    }
  }
  const std::uint64_t depths[] = {1, 2, 5, ahead_ring<trace_op>::capacity - 1};
  for (const std::uint64_t depth : depths) {
    SCOPED_TRACE("reading " + std::to_string(depth) + " ahead");
    for_each_chunking(trace, [&](script_reader& in) {
      trace_reader reader(in);
      ASSERT_TRUE(reader.read_header().ok);
      std::vector<std::string> ahead;
      for (int n = 0;; ++n) {
        if (n % 3 == 0) reader.read_ahead(depth);
        const trace_op& op = reader.next();
        ahead.push_back(described(op));
        if (op.kind == trace_op_kind::end) break;
      }
      EXPECT_EQ(ahead, one_at_a_time);
    });
  }
}

}  // namespace
