#include "views/explain.h"

#include <cstdint>
#include <string_view>

#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "views/heap_map.h"
#include "views/json_writer.h"

namespace {

// A request as the caller meant it: a negative size reaches the allocator as
// a huge unsigned one.
std::int64_t as_asked(std::size_t size) { return static_cast<std::int64_t>(size); }

const char* why_chosen(int mode) {
  switch (mode) {
    case 1:
      return "the lowest free block of at least ";
    case 2:
      return "the smallest free block of at least ";
    default:
      return "the largest free block, of at least ";
  }
}

const char* fail_reason_key(alloc_fail_reason r) {
  switch (r) {
    case alloc_fail_reason::no_policy:
      return "no_policy";
    case alloc_fail_reason::zero_bytes:
      return "zero_bytes";
    case alloc_fail_reason::no_room:
      return "no_room";
    default:
      return "none";
  }
}

const char* op_key(command_op op) {
  switch (op) {
    case command_op::text:
      return "text";
    case command_op::reserve:
      return "reserve";
    case command_op::resize:
      return "resize";
    case command_op::allocate:
      return "allocate";
    default:
      return "release";
  }
}

const char* outcome_key(command_outcome o) {
  switch (o) {
    case command_outcome::done:
      return "done";
    case command_outcome::failed:
      return "failed";
    default:
      return "skipped";
  }
}

// "1 byte", "6 bytes".
struct bytes {
  explicit bytes(std::uint64_t count) : n(count) {}
  std::uint64_t n;
};

// Text output, a piece at a time.
class line_writer {
 public:
  explicit line_writer(output_buffer& out) : out_(out) {}
  line_writer& operator<<(std::string_view s) {
    out_.write(s);
    return *this;
  }
  line_writer& operator<<(const char* s) { return *this << std::string_view(s); }
  line_writer& operator<<(std::uint64_t n) {
    out_.put_decimal(n);
    return *this;
  }
  line_writer& operator<<(std::int64_t n) {
    if (n < 0) {
      out_.put('-');
      out_.put_decimal(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n));
    } else {
      out_.put_decimal(static_cast<std::uint64_t>(n));
    }
    return *this;
  }
  line_writer& operator<<(char c) {
    out_.put(c);
    return *this;
  }
  line_writer& operator<<(bytes b);

 private:
  output_buffer& out_;
};

std::uint64_t u(std::size_t n) { return n; }

line_writer& line_writer::operator<<(bytes b) {
  out_.put_decimal(b.n);
  return *this << (b.n == 1 ? " byte" : " bytes");
}

}  // namespace

std::string command_as_written(const alloc_command& c) {
  std::string s;
  switch (c.op) {
    case command_op::text: {
      s.push_back('s');
      static const char hex[] = "0123456789abcdef";
      for (const char ch : c.text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b <= 0x7e && b != '\\') {
          s.push_back(ch);
        } else {
          s += "\\x";
          s.push_back(hex[b >> 4]);
          s.push_back(hex[b & 15]);
        }
      }
      break;
    }
    case command_op::reserve:
      s.append("r ").append(std::to_string(c.size));
      break;
    case command_op::resize:
      s.append(c.traced ? "r " : "f ")
          .append(std::to_string(c.entry))
          .append(" ")
          .append(std::to_string(c.size));
      break;
    case command_op::release:
      s.append(c.traced ? "f " : "free ").append(std::to_string(c.entry));
      break;
    case command_op::allocate:
      s.append("a ").append(std::to_string(c.entry)).append(" ").append(std::to_string(c.size));
      break;
  }
  return s;
}

explain_writer::explain_writer(output_buffer& out, explain_options options)
    : out_(out), options_(options), picture_(options.picture_width) {}

void explain_writer::start() {
  if (!options_.json && options_.picture_width > 0 && !options_.map) {
    out_.write(
        "pictures: '#' in use or a header, '.' free, ':' both; offsets are bytes from the "
        "heap's start\n");
  }
}

void explain_writer::on_alloc_event(const alloc_event& e) {
  if (options_.json) {
    json_event(e);
  } else {
    text_event(e);
  }
  // The tallies follow the decision, so a sentence sees the heap before it.
  free_.on_event(e);
  if (options_.picture_width > 0) picture_.on_event(e);
}

void explain_writer::text_event(const alloc_event& e) {
  line_writer w(out_);
  const heap_view heap;
  switch (e.kind) {
    case alloc_event_kind::command_begin:
      if (e.context != nullptr) {
        w << "line " << static_cast<std::int64_t>(e.line) << ": " << command_as_written(*e.context)
          << '\n';
      }
      break;
    case alloc_event_kind::grow: {
      const block_view b = heap.block(e.block);
      if (free_.blocks() == 0) {
        w << "  no free block";
      } else {
        w << "  no free block of at least " << bytes(e.size) << " (" << free_.blocks()
          << (free_.blocks() == 1 ? " free block, " : " free blocks, ") << bytes(free_.bytes())
          << (free_.bytes() >= e.size ? " in all: enough, but in pieces)" : " in all)");
      }
      w << ": a new block at " << u(b.offset) << " for " << bytes(e.size)
        << " at the break, which rises to " << u(heap.height()) << '\n';
      break;
    }
    case alloc_event_kind::split: {
      const block_view rest = heap.block(e.other);
      w << "  the block at " << u(heap.offset(e.block)) << " (" << bytes(e.size + H + rest.size)
        << "), " << why_chosen(placement_mode()) << bytes(e.size) << ": split; " << bytes(e.size)
        << " handed out, the rest a free block at " << u(rest.offset) << " (" << bytes(rest.size)
        << ")\n";
      break;
    }
    case alloc_event_kind::reuse: {
      const block_view b = heap.block(e.block);
      w << "  the block at " << u(b.offset) << " (" << bytes(b.size) << "), "
        << why_chosen(placement_mode()) << bytes(e.size) << ": handed out whole, as the "
        << bytes(b.size - e.size) << " over would not hold a header (" << bytes(H)
        << ") and a byte more\n";
      break;
    }
    case alloc_event_kind::release:
      w << "  released the block at " << u(heap.offset(e.block)) << " (" << bytes(e.size) << ")\n";
      break;
    case alloc_event_kind::merge: {
      const block_view absorbed = heap.block(e.other);
      const block_view b = heap.block(e.block);
      w << "  merged the free block at " << u(absorbed.offset) << " (" << bytes(absorbed.size)
        << ") into the block at " << u(b.offset) << ", which now records " << bytes(b.size) << '\n';
      break;
    }
    case alloc_event_kind::trim: {
      const std::size_t at = heap.offset(e.block);
      w << "  gave the free block at " << u(at) << " back to the break, which falls to " << u(at)
        << '\n';
      break;
    }
    case alloc_event_kind::fail:
      w << "  the request for " << as_asked(e.size)
        << (as_asked(e.size) == 1 ? " byte failed: " : " bytes failed: ");
      if (e.reason == alloc_fail_reason::no_policy) {
        w << "no placement policy is chosen\n";
      } else if (e.reason == alloc_fail_reason::zero_bytes) {
        w << "a request of 0 bytes gets no block\n";
      } else if (as_asked(e.size) < 0) {
        w << "a size cannot be negative\n";
      } else {
        w << (free_.blocks() == 0 ? "no free block" : "no free block that large")
          << ", and the heap cannot grow by " << bytes(e.size) << " and a header (limit "
          << bytes(break_limit()) << ")\n";
      }
      break;
    case alloc_event_kind::stay: {
      const block_view b = heap.block(e.block);
      w << "  the block at " << u(b.offset) << " already records " << bytes(b.size)
        << ", enough for " << bytes(e.size) << ": it stays\n";
      break;
    }
    case alloc_event_kind::move:
      w << "  moved " << bytes(heap.block(e.other).size) << " from the block at "
        << u(heap.offset(e.other)) << " to the block at " << u(heap.offset(e.block)) << '\n';
      break;
    case alloc_event_kind::command_end: {
      if (e.context == nullptr) break;
      const alloc_command& c = *e.context;
      const char* entry = c.traced ? "  id " : "  entry ";
      if (c.traced && c.outcome == command_outcome::skipped) {
        w << "  skipped: id " << c.entry
          << (c.op == command_op::allocate ? " is still allocated\n" : " holds nothing\n");
      } else if (c.outcome == command_outcome::skipped) {
        w << "  skipped: there is no entry " << c.entry << '\n';
      } else if (c.traced && c.entry == -1) {
        w << "  a null pointer: nothing to free\n";
      } else if (c.traced && c.result == nullptr) {
        w << entry << c.entry << ": holds nothing\n";
      } else if (c.result == nullptr) {
        w << entry << c.entry << ": null\n";
      } else {
        const block_view b = heap.block(c.result);
        w << entry << c.entry
          << (c.outcome == command_outcome::failed ? " keeps the block at " : ": the block at ")
          << u(b.offset) << " (" << bytes(b.size) << ")\n";
      }
      if (options_.map) {
        write_heap_map(heap, out_);
      } else if (options_.picture_width > 0 && picture_.draw().empty()) {
        w << "  heap || empty, break at 0\n";
      } else if (options_.picture_width > 0) {
        w << "  heap |" << picture_.draw() << "| " << picture_.bytes_per_char()
          << (picture_.bytes_per_char() == 1 ? " byte" : " bytes") << " a character, break at "
          << u(heap.height()) << '\n';
      }
      break;
    }
  }
}

void explain_writer::decision_separator() {
  if (!first_decision_) out_.put(',');
  first_decision_ = false;
}

void explain_writer::json_event(const alloc_event& e) {
  const heap_view heap;
  line_writer w(out_);
  switch (e.kind) {
    case alloc_event_kind::command_begin: {
      if (!first_step_) out_.write(",\n");
      first_step_ = false;
      in_step_ = true;
      first_decision_ = true;
      w << "{\"command\":" << e.command << ",\"line\":" << static_cast<std::int64_t>(e.line);
      if (e.context != nullptr) {
        const alloc_command& c = *e.context;
        w << ",\"op\":\"" << op_key(c.op) << "\",\"entry\":" << c.entry;
        if (c.op != command_op::release) w << ",\"size\":" << c.size;
        if (c.op == command_op::text) {
          out_.write(",\"text\":");
          json_string(out_, c.text);
        }
      }
      out_.write(",\"decisions\":[");
      return;
    }
    case alloc_event_kind::command_end: {
      if (!in_step_) return;
      in_step_ = false;
      out_.write("],\"result\":");
      if (e.context == nullptr) {
        out_.write("null");
      } else {
        const alloc_command& c = *e.context;
        w << "{\"outcome\":\"" << outcome_key(c.outcome) << "\",\"block\":";
        if (c.result == nullptr) {
          w << "null";
        } else {
          const block_view b = heap.block(c.result);
          w << u(b.offset) << ",\"size\":" << u(b.size);
        }
        w << '}';
      }
      w << ",\"break\":" << u(heap.height()) << '}';
      return;
    }
    default:
      break;
  }
  if (!in_step_) return;  // decisions outside a command have no step to go in
  decision_separator();
  switch (e.kind) {
    case alloc_event_kind::grow:
      w << "{\"kind\":\"grow\",\"request\":" << u(e.size)
        << ",\"block\":" << u(heap.offset(e.block)) << ",\"examined\":" << u(e.examined)
        << ",\"free_blocks\":" << free_.blocks() << ",\"free_bytes\":" << free_.bytes()
        << ",\"break\":" << u(heap.height()) << '}';
      break;
    case alloc_event_kind::split: {
      const block_view rest = heap.block(e.other);
      w << "{\"kind\":\"split\",\"request\":" << u(e.size)
        << ",\"block\":" << u(heap.offset(e.block))
        << ",\"block_size\":" << u(e.size + H + rest.size) << ",\"examined\":" << u(e.examined)
        << ",\"rest\":" << u(rest.offset) << ",\"rest_size\":" << u(rest.size) << '}';
      break;
    }
    case alloc_event_kind::reuse: {
      const block_view b = heap.block(e.block);
      w << "{\"kind\":\"reuse\",\"request\":" << u(e.size) << ",\"block\":" << u(b.offset)
        << ",\"block_size\":" << u(b.size) << ",\"examined\":" << u(e.examined) << '}';
      break;
    }
    case alloc_event_kind::release:
      w << "{\"kind\":\"release\",\"block\":" << u(heap.offset(e.block))
        << ",\"size\":" << u(e.size) << '}';
      break;
    case alloc_event_kind::merge: {
      const block_view absorbed = heap.block(e.other);
      w << "{\"kind\":\"merge\",\"block\":" << u(heap.offset(e.block))
        << ",\"absorbed\":" << u(absorbed.offset) << ",\"absorbed_size\":" << u(absorbed.size)
        << ",\"size\":" << u(heap.block(e.block).size) << '}';
      break;
    }
    case alloc_event_kind::trim:
      w << "{\"kind\":\"trim\",\"block\":" << u(heap.offset(e.block))
        << ",\"break\":" << u(heap.offset(e.block)) << '}';
      break;
    case alloc_event_kind::fail:
      w << "{\"kind\":\"fail\",\"request\":" << as_asked(e.size) << ",\"reason\":\""
        << fail_reason_key(e.reason) << "\",\"examined\":" << u(e.examined) << '}';
      break;
    case alloc_event_kind::stay: {
      const block_view b = heap.block(e.block);
      w << "{\"kind\":\"stay\",\"request\":" << u(e.size) << ",\"block\":" << u(b.offset)
        << ",\"size\":" << u(b.size) << '}';
      break;
    }
    case alloc_event_kind::move:
      w << "{\"kind\":\"move\",\"from\":" << u(heap.offset(e.other))
        << ",\"to\":" << u(heap.offset(e.block)) << ",\"copied\":" << u(heap.block(e.other).size)
        << '}';
      break;
    default:
      break;
  }
}
