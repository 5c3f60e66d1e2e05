// The output buffer: what reaches the file, however the writes fall against
// its capacity, the string target, decimals, and a file that refuses bytes;
// and the JSON strings written into it, whose writer goes one way when the
// buffer has room for a whole string and another when it has not.
#include "report/output_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "support/same_bytes.h"
#include "views/json_writer.h"

namespace {

// An unlinked temporary file and what has been written to it.
class temp_output {
 public:
  temp_output() : file_(std::tmpfile(), &std::fclose) {}
  int fd() const { return fileno(file_.get()); }
  std::string contents() const {
    std::string text;
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd(), chunk, sizeof chunk, at);
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// `n` bytes of every value but in no simple period, so a piece put at the
// wrong offset shows.
std::string varied(std::size_t n, unsigned seed) {
  std::string text(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : text) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

TEST(OutputBuffer, WritesOfEverySizeAgainstTheCapacity) {
  for (const std::size_t capacity : {1, 2, 7, 64}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    const std::vector<std::size_t> sizes = {
        0, 1, 5, capacity - 1, capacity, capacity + 1, 3 * capacity + 2, 1000, 1, capacity};
    temp_output file;
    std::string expected;
    {
      output_buffer out(file.fd(), capacity);
      unsigned seed = 0;
      for (const std::size_t n : sizes) {
        const std::string piece = varied(n, ++seed);
        out.write(piece.data(), piece.size());
        expected += piece;
      }
      EXPECT_TRUE(out.flush());
      EXPECT_EQ(out.error(), 0);
    }
    EXPECT_TRUE(same_bytes(file.contents(), expected));
  }
}

// The escaping as the format states it, byte by byte.
std::string json_quoted(const std::string& bytes) {
  std::string quoted = "\"";
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += byte;
    } else if (c >= 0x20 && c <= 0x7e) {
      quoted += byte;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    }
  }
  return quoted + '"';
}

TEST(OutputBuffer, JsonStringsAreTheSameBytesHoweverTheyFallAgainstTheCapacity) {
  std::vector<std::string> texts = {"", "plain", "\"", "\\", std::string("a\0b", 3)};
  for (unsigned seed = 1; seed <= 6; ++seed) texts.push_back(varied(seed * 37, seed));
  for (const std::size_t capacity :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    temp_output file;
    std::string expected;
    {
      output_buffer out(file.fd(), capacity);
      for (const std::string& t : texts) {
        json_string(out, t);
        out.put(',');
        expected += json_quoted(t) + ',';
      }
      EXPECT_TRUE(out.flush());
    }
    EXPECT_TRUE(same_bytes(file.contents(), expected));
  }
}

TEST(OutputBuffer, ManySmallWritesCrossingTheCapacity) {
  temp_output file;
  std::string expected;
  {
    output_buffer out(file.fd(), 7);
    for (std::uint64_t i = 0; i < 3000; ++i) {
      out.put('<');
      out.put_decimal(i * i);
      out.write(std::string(i % 5, static_cast<char>('a' + i % 26)));
      out.put('\n');
      expected += '<' + std::to_string(i * i) + std::string(i % 5, 'a' + i % 26) + '\n';
    }
    // Left for the destructor to flush.
  }
  EXPECT_TRUE(same_bytes(file.contents(), expected));
}

TEST(OutputBuffer, Decimals) {
  std::string text;
  {
    output_buffer out(&text);
    for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{10},
                                  std::uint64_t{1} << 32, UINT64_MAX}) {
      out.put_decimal(v);
      out.put(' ');
    }
  }
  EXPECT_EQ(text, "0 7 10 4294967296 18446744073709551615 ");
}

// Every decimal up to 20,000, many up to 100,000, and each side of every power of ten, as
// std::to_string writes them, with the buffer's end falling anywhere.
TEST(OutputBuffer, DecimalsOfEveryLength) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v <= 100000; v += v < 20000 ? 1 : 37) values.push_back(v);
  for (std::uint64_t p = 10; p != 0 && p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  values.push_back(UINT64_MAX);
  std::string expected;
  for (const std::uint64_t v : values) expected += std::to_string(v) + ' ';
  for (const std::size_t capacity : {std::size_t{7}, std::size_t{21}, std::size_t{4096}}) {
    temp_output file;
    {
      output_buffer out(file.fd(), capacity);
      for (const std::uint64_t v : values) {
        out.put_decimal(v);
        out.put(' ');
      }
    }
    EXPECT_TRUE(same_bytes(file.contents(), expected)) << "capacity " << capacity;
  }
}

TEST(OutputBuffer, StringTargetTakesMoreThanItsBuffer) {
  std::string text = "kept|";
  const std::string big = varied(200000, 9);
  output_buffer out(&text);
  out.write("a", 1);
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(text, "kept|a");
  out.write(big);
  for (int i = 0; i < 70000; ++i) out.put(static_cast<char>('0' + i % 10));
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(out.error(), 0);
  std::string digits;
  for (int i = 0; i < 70000; ++i) digits += static_cast<char>('0' + i % 10);
  EXPECT_TRUE(same_bytes(text, "kept|a" + big + digits));
}

// Once a write has failed nothing more is written, even where it would now
// succeed: the file is swapped for one that takes bytes, and stays empty.
TEST(OutputBuffer, FailedWriteIsKeptAndEndsTheOutput) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  temp_output later;
  {
    output_buffer out(fd, 16);
    out.write(varied(40, 1));  // drains, and fails, before any flush
    EXPECT_EQ(out.error(), ENOSPC);
    EXPECT_FALSE(out.flush());
    ASSERT_EQ(::dup2(later.fd(), fd), fd);
    out.write(varied(40, 2));
    out.put('x');
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error(), ENOSPC);
    out.put('y');  // and the destructor's flush writes nothing either
  }
  EXPECT_TRUE(same_bytes(later.contents(), ""));
  ::close(fd);
}

TEST(OutputBuffer, FlushOfNothingFailsOnlyAfterAnError) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  output_buffer out(fd, 16);
  EXPECT_TRUE(out.flush());  // nothing buffered, nothing written
  out.put('a');
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(out.error(), ENOSPC);
  ::close(fd);
}

}  // namespace

namespace {

// The JSON report is one element a line whether an element goes straight
// into the buffer or piece by piece where it meets the buffer's end: a
// report of blocks in use and free, with texts of varied lengths, written
// through buffers of every capacity up to three elements and beyond.
TEST(OutputBuffer, JsonReportKeepsOneElementALineAtEveryBufferEdge) {
  alloc_reset();  // whatever an earlier test in this process left
  ASSERT_TRUE(break_reserve(1 << 20));
  select_mode('F');
  std::vector<void*> blocks;
  for (int i = 0; i < 60; ++i) {
    const std::string text = varied(static_cast<unsigned>(i * 7 % 50), static_cast<unsigned>(i));
    void* p = m_malloc(text.size() + 1 + static_cast<std::size_t>(i % 3));
    std::memcpy(p, text.data(), text.size());
    blocks.push_back(p);
  }
  for (int i = 1; i < 60; i += 4) m_free(blocks[static_cast<std::size_t>(i)]);
  std::string reference;
  {
    output_buffer out(&reference);
    json_out j(out);
    write_json_report(heap_view(), j);
  }
  ASSERT_GT(reference.size(), 600u);
  std::size_t lines = 0;
  for (std::size_t at = reference.find('\n'); at != std::string::npos;
       at = reference.find('\n', at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 61u) << "the opening line and one a block, 15 of the 60 free";
  for (std::size_t capacity = 1; capacity <= 300; ++capacity) {
    temp_output file;
    {
      output_buffer out(file.fd(), capacity);
      json_out j(out);
      write_json_report(heap_view(), j);
      ASSERT_TRUE(out.flush());
    }
    ASSERT_TRUE(same_bytes(file.contents(), reference)) << "capacity " << capacity;
  }
  alloc_reset();
}

// A burst claims room from the buffer at once and falls back to its own
// when the buffer is smaller than its slack: the document is the same bytes
// at every capacity, strings longer than the slack and empty ones among them.
void write_burst_document(json_out& j) {
  json_out::burst b(j);
  b.begin_object().key("steps").begin_array();
  for (unsigned i = 0; i < 40; ++i) {
    b.next_line().begin_object().key("kind").value("split").key("request").value(i * 977u);
    b.key("entry").value(-static_cast<std::int64_t>(i)).key("ratio").value(i / 7.0);
    b.key("op").word(i % 2 == 0 ? "text" : "release").key("text");
    b.value(varied(i * i % 700, i)).key("examined_blocks").begin_array();
    for (unsigned k = 0; k < i % 9; ++k) b.value(std::uint64_t{1} << (k * 7));
    b.end_array().key("block");
    if (i % 3 == 0) {
      b.null();
    } else {
      b.value(i % 5 == 0);
    }
    b.end_object();
  }
  b.next_line().end_array().key("last").value(std::string_view()).end_object();
}

TEST(OutputBuffer, JsonBurstIsTheSameBytesAtEveryBufferEdge) {
  std::string reference;
  {
    output_buffer out(&reference);
    json_out j(out);
    write_burst_document(j);
  }
  ASSERT_GT(reference.size(), 10000u);
  for (std::size_t capacity = 1; capacity <= 700; capacity += capacity < 40 ? 1 : 13) {
    temp_output file;
    {
      output_buffer out(file.fd(), capacity);
      json_out j(out);
      write_burst_document(j);
      ASSERT_TRUE(out.flush());
    }
    ASSERT_TRUE(same_bytes(file.contents(), reference)) << "capacity " << capacity;
  }
}

}  // namespace
