/*
 * Tells the allocator's events as sentences or as JSON. on_alloc_event passes an event to
 * text_event or json_event, which pick a helper by its kind; only then do the free-block tally,
 * the picture and the map take the event in. A helper thus sees the heap as it stands when the
 * event is told, but the free blocks as they were before it. command_begin introduces a command
 * and command_end shows its result; in JSON the step stays open for the events between them.
 * start() writes the legend, so it belongs before the first event.
 */
#include "views/explain.h"

#include <cstdint>
#include <string_view>

#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "views/heap_map.h"
#include "views/json_writer.h"
#include "views/text_line.h"

namespace {

// A size as its input wrote it. A script's is signed, and a negative one
// reaches the allocator as a huge unsigned one; a trace's SIZE is unsigned
// and may use all 64 bits, which alloc_command::size holds as they are.
struct asked {
  // Without a command the size is taken as a script's, and so as signed.
  explicit asked(std::uint64_t size, const alloc_command* c)
      : bits(size), traced(c != nullptr && c->traced) {}
  explicit asked(const alloc_command& c) : asked(static_cast<std::uint64_t>(c.size), &c) {}
  // A script's -1 arrives as 2^64 - 1, whose top bit marks it as negative. The same bits from a
  // trace are a real size, so traced rules them out.
  bool negative() const { return !traced && static_cast<std::int64_t>(bits) < 0; }
  std::uint64_t bits;
  bool traced;
};

// Gives back the number the input held: with all 64 bits set, a trace's size prints as
// 18446744073709551615 and a script's as -1.
[[gnu::always_inline]] inline text_line& operator<<(text_line& w, asked a) {
  if (a.traced) return w << a.bits;
  return w << static_cast<std::int64_t>(a.bits);
}

// Each phrase ends where say_split and say_reuse append the requested size. Mode 1 takes the first
// block that fits, so what "first" means depends on the list order: in address order it is the
// lowest block, in size order the smallest.
std::string_view why_chosen(int mode) {
  switch (mode) {
    case 1:
      switch (current_heap_model().order) {
        case list_order::lifo:
          return "the first free block in lifo order of at least ";
        case list_order::fifo:
          return "the first free block in fifo order of at least ";
        case list_order::size:
          return "the smallest free block (the first in size order) of at least ";
        case list_order::address:
          break;
      }
      return "the lowest free block of at least ";
    case 4:
      return "the first free block from the search's start, around once, of at least ";
    case 2:
      return "the smallest free block of at least ";
    default:
      return "the largest free block, of at least ";
  }
}

// These strings are written into the JSON, so changing one changes the output format. The default
// stands for a failure with no reason of its own here; a new reason needs a case to be told apart.
std::string_view fail_reason_key(alloc_fail_reason r) {
  switch (r) {
    case alloc_fail_reason::no_policy:
      return "no_policy";
    case alloc_fail_reason::zero_bytes:
      return "zero_bytes";
    case alloc_fail_reason::no_room:
      return "no_room";
    case alloc_fail_reason::no_mapping:
      return "no_mapping";
    default:
      return "none";
  }
}

// The default is what names a release. An operation added to command_op needs its own case here,
// or its steps would be labelled as releases.
std::string_view op_key(command_op op) {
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

std::string_view outcome_key(command_outcome o) {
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
  // Explicit, so a plain number is not printed with a unit by accident: offsets and counts go to
  // the line as they are, sizes wrapped in this.
  explicit bytes(std::uint64_t count) : n(count) {}
  std::uint64_t n;
};

[[gnu::always_inline]] inline text_line& operator<<(text_line& w, bytes b) {
  w << b.n;
  if (b.n == 1) return w << " byte";
  return w << " bytes";
}

// std::size_t and std::uint64_t can be distinct types on some platforms; passing offsets and sizes
// through here gives the writers one type.
std::uint64_t u(std::size_t n) { return n; }

// Writes a command in the notation of the input it came from. The same letter means different
// things in the two: "r" resizes in a trace but reserves in a script, and "f" frees in a trace but
// resizes in a script. That is why resize and release look at traced first.
[[gnu::always_inline]] inline void put_command(text_line& w, const alloc_command& c) {
  switch (c.op) {
    case command_op::text: {
      w << 's';
      static const char hex[] = "0123456789abcdef";
      const char* plain = c.text.data();
      const char* const end = plain + c.text.size();
      for (const char* p = plain; p != end; ++p) {
        // Unsigned, as a byte of 0x80 or more in a signed char would be negative and give a
        // negative index into hex.
        const auto b = static_cast<unsigned char>(*p);
        // The backslash is escaped too, as \x5c, so a backslash in the output always starts an
        // escape. A line feed becomes \x0a: its high half 0 picks '0' and its low half 10 picks
        // 'a'. The result stays on one line whatever the text holds.
        if (b >= 0x20 && b <= 0x7e && b != '\\') continue;
        // Runs of bytes that stand as they are go in one piece.
        w << std::string_view(plain, static_cast<std::size_t>(p - plain));
        plain = p + 1;
        const char escape[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
        w << std::string_view(escape, 4);
      }
      // The run after the last escaped byte has not been written yet; it is the whole text when
      // nothing was escaped, and empty when the last byte was.
      w << std::string_view(plain, static_cast<std::size_t>(end - plain));
      break;
    }
    case command_op::reserve:
      w << "r " << asked(c);
      break;
    case command_op::resize:
      if (c.traced) {
        w << "r ";
      } else {
        w << "f ";
      }
      w << c.entry << ' ' << asked(c);
      break;
    case command_op::release:
      if (c.traced) {
        w << "f ";
      } else {
        w << "free ";
      }
      w << c.entry;
      break;
    case command_op::allocate:
      w << "a " << c.entry << ' ' << asked(c);
      break;
  }
}

// One sentence a decision kind, from the heap as the decision left it and
// `free`, the free blocks before it.
void say_grow(text_line& w, const alloc_event& e, const heap_view& heap, const free_tally& free) {
  // The new block is read from the heap after the grow, while `free` still counts the blocks the
  // search had to choose from. With free blocks of 40 and 30 bytes and a request for 64, none is
  // large enough although the 70 in all would be: that is the "enough, but in pieces" case.
  const block_view b = heap.block(e.block);
  if (free.blocks() == 0) {
    w << "  no free block";
  } else {
    w << "  no free block of at least " << bytes(e.size) << " (" << free.blocks()
      << pick(free.blocks() == 1, " free block, ", " free blocks, ") << bytes(free.bytes())
      << pick(free.bytes() >= e.size, " in all: enough, but in pieces)", " in all)");
  }
  w << ": a new block at " << u(b.offset) << " for " << bytes(e.size)
    << " at the break, which rises to " << u(heap.height()) << '\n';
}

// The block already records just the request, so its size before the split is added up again from
// the parts. A block of 200 bytes split for 64 leaves a rest of 136 - H, and 64 + H + (136 - H)
// gives the 200 back.
void say_split(text_line& w, const alloc_event& e, const heap_view& heap) {
  const block_view rest = heap.block(e.other);
  w << "  the block at " << u(heap.offset(e.block)) << " (" << bytes(e.size + H + rest.size)
    << "), " << why_chosen(placement_mode()) << bytes(e.size) << ": split; " << bytes(e.size)
    << " handed out, the rest a free block at " << u(rest.offset) << " (" << bytes(rest.size)
    << ")\n";
}

void say_reuse(text_line& w, const alloc_event& e, const heap_view& heap) {
  // The block keeps its recorded size, so b.size - e.size is what is left over. The subtraction
  // relies on the block being at least as large as the request, or it would wrap.
  const block_view b = heap.block(e.block);
  w << "  the block at " << u(b.offset) << " (" << bytes(b.size) << "), "
    << why_chosen(placement_mode()) << bytes(e.size) << ": handed out whole, as the "
    << bytes(b.size - e.size) << " over would not hold a header (" << bytes(H)
    << ") and a byte more\n";
}

void say_release(text_line& w, const alloc_event& e, const heap_view& heap) {
  w << "  released the block at " << u(heap.offset(e.block)) << " (" << bytes(e.size) << ")\n";
}

// Both headers are read here, so the absorbed one must still hold its size when the event is told.
// For a merge e.size is not a request but tells whether the absorbed header counts in the new
// size: at 0 its H bytes are in the block's space without being recorded.
void say_merge(text_line& w, const alloc_event& e, const heap_view& heap) {
  const block_view absorbed = heap.block(e.other);
  const block_view b = heap.block(e.block);
  w << "  merged the free block at " << u(absorbed.offset) << " (" << bytes(absorbed.size)
    << ") into the block at " << u(b.offset) << ", which now records " << bytes(b.size)
    << pick(e.size == 0, "; the absorbed header's ", ", the absorbed header's ") << u(H)
    << pick(e.size == 0, " bytes lie hidden in its space\n", " bytes included\n");
}

// The trimmed block is the last one, so the break falls to where its header began: one offset is
// both the block's place and the new break.
void say_trim(text_line& w, const alloc_event& e, const heap_view& heap) {
  const std::size_t at = heap.offset(e.block);
  w << "  gave the free block at " << u(at) << " back to the break, which falls to " << u(at)
    << '\n';
}

// ---- mappings: entries outside the block list, told by their lengths ----

void say_map(text_line& w, const alloc_event& e) {
  // The new mapping is already in mapped_bytes() when this is told, so the total is printed as it
  // is; e.block_size is the mapping's full length, e.size the request.
  w << "  " << bytes(e.size) << ", at least the mapping threshold of "
    << bytes(current_heap_model().mmap_threshold) << ": served by a mapping of its own of "
    << bytes(e.block_size) << " (the request and a header, in whole pages); "
    << bytes(mapped_bytes()) << " mapped\n";
}

// Told while the mapping still counts in mapped_bytes(), so its length is taken off to give the
// total afterwards. With 12288 bytes mapped and a mapping of 4096 going, it says 8192.
void say_unmap(text_line& w, const alloc_event& e) {
  w << "  gave the mapping of " << bytes(e.block_size) << " (" << bytes(e.size)
    << ") back to the system; " << bytes(mapped_bytes() - e.block_size) << " mapped\n";
}

// Ends the line that say_fail began, which is why it has no indent of its own.
void say_no_mapping(text_line& w, const alloc_event& e) {
  const std::uint64_t length = mapping_length(e.size);
  // A length of 0 means that the request, a header and the rounding to pages do not fit in 64
  // bits, so there is no length to name.
  if (length == 0) {
    w << "a mapping for it and a header would pass 2^64 bytes\n";
    return;
  }
  const heap_view heap;
  w << "a mapping of its own of " << bytes(length) << " would take the heap (" << u(heap.height())
    << ") and its mappings (" << u(mapped_bytes()) << ") past the heap limit ("
    << bytes(break_limit()) << ")\n";
}

// e.block_size is the size recorded before and e.size the new one. Both need the same number of
// pages, so the length worked out from the old size is also the length now.
void say_mapped_stay(text_line& w, const alloc_event& e) {
  w << "  its mapping of " << bytes(mapping_length(e.block_size)) << " holds " << bytes(e.size)
    << " and a header in as many pages: it stays, and records " << bytes(e.size) << '\n';
}

// Used when at least one end of the move is a mapping, which has no offset and is named by its
// length. That length comes from the size in its header, so the old mapping must still be readable
// when the move is told. Here e.block_size is the number of bytes copied.
void say_mapped_move(text_line& w, const alloc_event& e, const heap_view& heap) {
  w << "  moved " << bytes(e.block_size) << " from ";
  if (meta_mapped(e.other)) {
    w << "its mapping of " << bytes(mapping_length(meta_size(e.other)));
  } else {
    w << "the block at " << u(heap.offset(e.other));
  }
  if (meta_mapped(e.block)) {
    w << " to a mapping of its own of " << bytes(mapping_length(meta_size(e.block))) << '\n';
  } else {
    w << " to the block at " << u(heap.offset(e.block)) << '\n';
  }
}

// For this event e.block_size is a count of merged runs, not a size. The tally still holds the
// free blocks as they were before the pass, and this sentence comes ahead of the lines for the
// merges and trims it announces.
void say_coalesce_pass(text_line& w, const alloc_event& e, const free_tally& free) {
  w << "  no free block of at least " << bytes(e.size) << " (" << free.blocks()
    << pick(free.blocks() == 1, " free block, ", " free blocks, ") << bytes(free.bytes())
    << " in all): a coalescing pass merged " << u(e.block_size)
    << pick(e.block_size == 1, " run", " runs")
    << " of adjacent free blocks and trimmed the free end of the heap, as follows; then the "
       "search ran again\n";
}

// The tests go from the plainest cause to the most detailed. A script's negative size reaches the
// allocator as a huge one and fails for want of room or of a mapping, so the sign is tested before
// those reasons; otherwise the user would read about limits instead of the minus sign.
void say_fail(text_line& w, const alloc_event& e, const free_tally& free) {
  const asked request(e.size, command_of(e));
  w << "  the request for " << request
    << pick(request.bits == 1, " byte failed: ", " bytes failed: ");
  if (e.reason == alloc_fail_reason::no_policy) {
    w << "no placement policy is chosen\n";
  } else if (e.reason == alloc_fail_reason::zero_bytes) {
    w << "a request of 0 bytes gets no block\n";
  } else if (request.negative()) {
    w << "a size cannot be negative\n";
  } else if (e.reason == alloc_fail_reason::no_mapping) {
    say_no_mapping(w, e);
  } else {
    w << pick(free.blocks() == 0, "no free block", "no free block that large")
      << ", and the heap cannot grow by " << bytes(e.size) << " and a header";
    if (mapped_bytes() == 0) {
      w << " (limit " << bytes(break_limit()) << ")\n";
    } else {
      // The limit bounds the heap and its mappings together: say who holds it.
      const std::uint64_t height = heap_view().height();
      const std::uint64_t held = height + mapped_bytes();
      // With a limit of 10000, a heap of 3000 and mappings of 4096, 2904 bytes are left. The
      // comparison keeps the subtraction from wrapping when nothing is left.
      w << ": the heap's " << bytes(height) << " and its mappings' " << bytes(mapped_bytes())
        << " leave " << bytes(held < break_limit() ? break_limit() - held : 0) << " of the limit ("
        << bytes(break_limit()) << ")\n";
    }
  }
}

void say_stay(text_line& w, const alloc_event& e, const heap_view& heap) {
  // A mapping is no part of the heap's block list, so it must leave here, before heap.block and
  // its offset are used.
  if (meta_mapped(e.block)) return say_mapped_stay(w, e);
  const block_view b = heap.block(e.block);
  w << "  the block at " << u(b.offset) << " already records " << bytes(b.size) << ", enough for "
    << bytes(e.size) << ": it stays\n";
}

void say_move(text_line& w, const alloc_event& e, const heap_view& heap) {
  // Past this line both ends are heap blocks, and the old block's recorded size is the number of
  // bytes moved.
  if (meta_mapped(e.block) || meta_mapped(e.other)) return say_mapped_move(w, e, heap);
  w << "  moved " << bytes(heap.block(e.other).size) << " from the block at "
    << u(heap.offset(e.other)) << " to the block at " << u(heap.offset(e.block)) << '\n';
}

// The block already records its new size and the tail has a header of its own; the old size is
// known only from e.block_size.
void say_shrink_in_place(text_line& w, const alloc_event& e, const heap_view& heap) {
  const block_view tail = heap.block(e.other);
  w << "  the block at " << u(heap.offset(e.block)) << " (" << bytes(e.block_size)
    << ") shrinks in place to " << bytes(e.size) << "; its tail is a free block at "
    << u(tail.offset) << " (" << bytes(tail.size) << ")\n";
}

// Told before the list changes, with the break already raised.
void say_grow_in_place(text_line& w, const alloc_event& e, const heap_view& heap) {
  // The list still shows the state before the growth, so the new size, the rest and the rise of
  // the break come from growth_of and not from the block's header.
  const in_place_growth g = growth_of(e);
  const std::size_t at = heap.offset(e.block);
  w << "  the block at " << u(at) << " (" << bytes(e.block_size) << ") grows in place to "
    << bytes(g.size);
  if (e.other != nullptr) {
    // The neighbour has not been absorbed yet, so its own header still gives its size. meta2 is
    // compared to tell whether it is the last block.
    w << pick(e.other == meta2, ", taking the free last block at ", ", taking the free block at ")
      << u(heap.offset(e.other)) << " (" << bytes(meta_size(e.other)) << ") after it";
    // The rest will start right after the grown block: a block at 1000 that grows to 200 bytes
    // puts it at 1200 + H. With neither a rest nor a rise of the break, the neighbour was taken
    // exactly, hence "whole".
    if (g.rest != 0) {
      w << "; the rest a free block at " << u(at + H + g.size) << " (" << bytes(g.rest) << ")";
    } else if (g.raise == 0) {
      w << " whole";
    }
  }
  // Without a free neighbour the break can only rise for a block that is itself the last, and the
  // sentence says so.
  if (g.raise != 0) {
    w << pick(e.other == nullptr, ", the last block: the break rises by ",
              ", and the break rises by ")
      << bytes(g.raise) << " to " << u(heap.height());
  }
  w << '\n';
}

// What the command's entry (a trace's id) holds once the command is done.
void say_entry_after(text_line& w, const alloc_command& c, const heap_view& heap) {
  // The order of the tests matters. Skipped commands come first, as their result says nothing of
  // what they did; the null tests come before meta_mapped and heap.block, which are given the
  // pointer. A failed command that still has a result is told as keeping what it had.
  const char* entry = c.traced ? "  id " : "  entry ";
  if (c.traced && c.outcome == command_outcome::skipped) {
    w << "  skipped: id " << c.entry
      << pick(c.op == command_op::allocate, " is still allocated\n", " holds nothing\n");
  } else if (c.outcome == command_outcome::skipped) {
    w << "  skipped: there is no entry " << c.entry << '\n';
  } else if (c.traced && c.entry == -1) {
    w << "  a null pointer: nothing to free\n";
  } else if (c.traced && c.result == nullptr) {
    w << entry << c.entry << ": holds nothing\n";
  } else if (c.result == nullptr) {
    w << entry << c.entry << ": null\n";
  } else if (meta_mapped(c.result)) {
    w << entry << c.entry
      << pick(c.outcome == command_outcome::failed, " keeps its mapping of ",
              ": a mapping of its own of ")
      << bytes(mapping_length(meta_size(c.result))) << " (" << bytes(meta_size(c.result)) << ")\n";
  } else {
    const block_view b = heap.block(c.result);
    w << entry << c.entry
      << pick(c.outcome == command_outcome::failed, " keeps the block at ", ": the block at ")
      << u(b.offset) << " (" << bytes(b.size) << ")\n";
  }
}

// The same decisions as JSON objects, one a decision, written in one burst
// of the explanation's json_out.
using json_burst = json_out::burst;

[[gnu::always_inline]] inline json_burst& operator<<(json_burst& j, asked a) {
  if (a.traced) return j.value(a.bits);
  return j.value(static_cast<std::int64_t>(a.bits));
}

// Leaves its object open, as json_split, json_reuse and json_fail do: json_event may add the
// search's keys and then closes it. The helpers for the other kinds close their own objects, so a
// key added after one of those would land outside it.
[[gnu::always_inline]] inline void json_grow(json_burst& j, const alloc_event& e,
                                             const heap_view& heap, const free_tally& free) {
  j.begin_object().key("kind").value("grow");
  j.key("request").value(u(e.size)).key("block").value(u(heap.offset(e.block)));
  j.key("examined").value(u(e.examined)).key("free_blocks").value(free.blocks());
  j.key("free_bytes").value(free.bytes()).key("break").value(u(heap.height()));
}

[[gnu::always_inline]] inline void json_coalesce_pass(json_burst& j, const alloc_event& e,
                                                      const free_tally& free) {
  j.begin_object().key("kind").value("coalesce_pass");
  j.key("request").value(u(e.size)).key("runs").value(u(e.block_size));
  j.key("examined").value(u(e.examined)).key("free_blocks").value(free.blocks());
  j.key("free_bytes").value(free.bytes()).end_object();
}

[[gnu::always_inline]] inline void json_split(json_burst& j, const alloc_event& e,
                                              const heap_view& heap) {
  const block_view rest = heap.block(e.other);
  j.begin_object().key("kind").value("split");
  j.key("request").value(u(e.size)).key("block").value(u(heap.offset(e.block)));
  // The size before the split, added up from the two parts and the header between them, as in
  // say_split.
  j.key("block_size").value(u(e.size + H + rest.size)).key("examined").value(u(e.examined));
  j.key("rest").value(u(rest.offset)).key("rest_size").value(u(rest.size));
}

[[gnu::always_inline]] inline void json_reuse(json_burst& j, const alloc_event& e,
                                              const heap_view& heap) {
  const block_view b = heap.block(e.block);
  j.begin_object().key("kind").value("reuse");
  j.key("request").value(u(e.size)).key("block").value(u(b.offset));
  j.key("block_size").value(u(b.size)).key("examined").value(u(e.examined));
}

[[gnu::always_inline]] inline void json_release(json_burst& j, const alloc_event& e,
                                                const heap_view& heap) {
  j.begin_object().key("kind").value("release");
  j.key("block").value(u(heap.offset(e.block))).key("size").value(u(e.size)).end_object();
}

[[gnu::always_inline]] inline void json_merge(json_burst& j, const alloc_event& e,
                                              const heap_view& heap) {
  const block_view absorbed = heap.block(e.other);
  j.begin_object().key("kind").value("merge").key("block").value(u(heap.offset(e.block)));
  j.key("absorbed").value(u(absorbed.offset)).key("absorbed_size").value(u(absorbed.size));
  // The header bytes that the merged size leaves out: H when e.size is 0, and 0 when e.size is H.
  j.key("size").value(u(heap.block(e.block).size)).key("hidden").value(u(H - e.size));
  j.end_object();
}

[[gnu::always_inline]] inline void json_trim(json_burst& j, const alloc_event& e,
                                             const heap_view& heap) {
  j.begin_object().key("kind").value("trim");
  j.key("block").value(u(heap.offset(e.block))).key("break").value(u(heap.offset(e.block)));
  j.end_object();
}

// The request goes through asked, so a script's negative size appears as the negative number it
// was. The object stays open for json_search.
[[gnu::always_inline]] inline void json_fail(json_burst& j, const alloc_event& e) {
  j.begin_object().key("kind").value("fail");
  j.key("request") << asked(e.size, command_of(e));
  j.key("reason").word(fail_reason_key(e.reason)).key("examined").value(u(e.examined));
}

// The examined blocks --explain names, and those a decision's JSON holds.
constexpr std::size_t examined_told = 16;
// Also the limit given to the allocator when recording is switched on. It must not be below
// examined_told, or say_search would lack offsets for searches it means to list in full.
constexpr std::size_t examined_recorded = 64;

// Where a search of the free list began and what it examined, for a list
// order or a policy the default does not have: next fit's start and
// rover, the order, and the examined blocks' offsets in order, up to the
// limit, which the JSON names when the search examined more.
bool is_search(const alloc_event& e) {
  // A failure counts only when it is for want of room; one for the other reasons gets no account
  // of a search.
  return e.kind == alloc_event_kind::grow || e.kind == alloc_event_kind::split ||
         e.kind == alloc_event_kind::reuse ||
         (e.kind == alloc_event_kind::fail && e.reason == alloc_fail_reason::no_room);
}

std::uint64_t rover_offset(const heap_view& heap) {
  const std::uintptr_t rover = next_fit_rover();
  const auto base = reinterpret_cast<std::uintptr_t>(break_base());
  (void)heap;
  // Compared as integers, since the rover need not point to a block. One below the heap's start,
  // such as one still at 0, is told as offset 0 instead of wrapping.
  return rover < base ? 0 : rover - base;
}

// Adds its keys to the decision's open object, so it must run between the helper that opened it
// and end_object.
[[gnu::always_inline]] inline void json_search(json_burst& j, const alloc_event& e,
                                               const heap_view& heap) {
  if (placement_mode() == 4) {
    j.key("rover").value(rover_offset(heap)).key("search_start");
    // No start means that no free block ends beyond the rover; the key is still written, with
    // null, so next fit's decisions all have it.
    if (e.search_start != nullptr) {
      j.value(u(heap.offset(e.search_start)));
    } else {
      j.null();
    }
  }
  j.key("order").word(list_order_name(current_heap_model().order));
  j.key("examined_blocks").begin_array();
  const std::vector<const meta_struct*>& seen = examined_blocks();
  for (const meta_struct* m : seen) j.value(u(heap.offset(m)));
  j.end_array();
  // Written only when the list is cut short: with 200 blocks examined and 64 recorded, the array
  // has 64 offsets and this key says 64, while "examined" still says 200.
  if (e.examined > seen.size()) j.key("examined_blocks_limit").value(u(seen.size()));
}

void say_search(text_line& w, const alloc_event& e, const heap_view& heap) {
  // With an empty free list there was no block to start from, so only the line below is written.
  if (placement_mode() == 4 && e.examined != 0) {
    w << "  next fit: the search began at ";
    if (e.search_start != nullptr) {
      w << "the block at " << u(heap.offset(e.search_start))
        << ", the first free block ending beyond the rover at " << rover_offset(heap);
    } else {
      w << "the lowest free block, as none ends beyond the rover at " << rover_offset(heap);
    }
    w << '\n';
  }
  w << "  searched the free list in " << list_order_name(current_heap_model().order) << " order";
  const std::vector<const meta_struct*>& seen = examined_blocks();
  if (e.examined == 0) {
    w << ": empty\n";
  } else if (e.examined <= examined_told && seen.size() == e.examined) {
    w << ", examining the " << pick(e.examined == 1, "block at ", "blocks at ");
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // Two offsets are joined by " and "; three read as "0, 96 and 240".
      w << (i == 0 ? "" : i + 1 == seen.size() ? " and " : ", ") << u(heap.offset(seen[i]));
    }
    w << '\n';
  } else {
    w << ", examining " << u(e.examined) << " free blocks\n";
  }
}

[[gnu::always_inline]] inline void json_map(json_burst& j, const alloc_event& e) {
  j.begin_object().key("kind").value("map");
  j.key("request").value(u(e.size)).key("length").value(u(e.block_size));
  j.key("mapped").value(mapped_bytes()).end_object();
}

[[gnu::always_inline]] inline void json_unmap(json_burst& j, const alloc_event& e) {
  j.begin_object().key("kind").value("unmap");
  j.key("size").value(u(e.size)).key("length").value(u(e.block_size));
  // As in say_unmap, the total still includes this mapping and is corrected here.
  j.key("mapped").value(mapped_bytes() - e.block_size).end_object();
}

// A mapping's end of a stay or a move is named by its length, having no
// offset in the heap.
[[gnu::always_inline]] inline void json_stay(json_burst& j, const alloc_event& e,
                                             const heap_view& heap) {
  j.begin_object().key("kind").value("stay").key("request").value(u(e.size));
  if (meta_mapped(e.block)) {
    // The length follows from the size recorded before, which takes as many pages as the new one;
    // "size" is what the mapping records from now on.
    j.key("mapping").value(mapping_length(e.block_size)).key("size").value(u(e.size));
  } else {
    const block_view b = heap.block(e.block);
    j.key("block").value(u(b.offset)).key("size").value(u(b.size));
  }
  j.end_object();
}

[[gnu::always_inline]] inline void json_move(json_burst& j, const alloc_event& e,
                                             const heap_view& heap) {
  j.begin_object().key("kind").value("move");
  // With a mapping at either end the keys differ, from_mapping or to_mapping holding a length in
  // place of an offset, so a reader cannot take one for the other.
  if (meta_mapped(e.block) || meta_mapped(e.other)) {
    if (meta_mapped(e.other)) {
      j.key("from_mapping").value(mapping_length(meta_size(e.other)));
    } else {
      j.key("from").value(u(heap.offset(e.other)));
    }
    if (meta_mapped(e.block)) {
      j.key("to_mapping").value(mapping_length(meta_size(e.block)));
    } else {
      j.key("to").value(u(heap.offset(e.block)));
    }
    j.key("copied").value(u(e.block_size)).end_object();
    return;
  }
  j.key("from").value(u(heap.offset(e.other))).key("to").value(u(heap.offset(e.block)));
  j.key("copied").value(u(heap.block(e.other).size)).end_object();
}

[[gnu::always_inline]] inline void json_shrink_in_place(json_burst& j, const alloc_event& e,
                                                        const heap_view& heap) {
  const block_view tail = heap.block(e.other);
  j.begin_object().key("kind").value("shrink_in_place");
  j.key("request").value(u(e.size)).key("block").value(u(heap.offset(e.block)));
  j.key("block_size").value(u(e.block_size)).key("rest").value(u(tail.offset));
  j.key("rest_size").value(u(tail.size)).end_object();
}

[[gnu::always_inline]] inline void json_grow_in_place(json_burst& j, const alloc_event& e,
                                                      const heap_view& heap) {
  // As in say_grow_in_place, the new sizes come from growth_of because the list has not changed
  // yet. Both "absorbed" and "rest" are always present, as null when there is none, but their size
  // keys appear only with an offset.
  const in_place_growth g = growth_of(e);
  const std::size_t at = heap.offset(e.block);
  j.begin_object().key("kind").value("grow_in_place");
  j.key("request").value(u(e.size)).key("block").value(u(at));
  j.key("block_size").value(u(e.block_size)).key("size").value(u(g.size)).key("absorbed");
  if (e.other != nullptr) {
    j.value(u(heap.offset(e.other))).key("absorbed_size").value(u(meta_size(e.other)));
  } else {
    j.null();
  }
  j.key("rest");
  if (g.rest != 0) {
    j.value(u(at + H + g.size)).key("rest_size").value(u(g.rest));
  } else {
    j.null();
  }
  // Written whether or not the break rose; when it did, the height already includes the rise.
  j.key("break").value(u(heap.height())).end_object();
}

}  // namespace

// Builds the text through the same put_command as the explanation, so the two agree. The scopes
// set the order: the text_line ends first and leaves its text in the buffer, the flush moves that
// into s, and the buffer that points to s is gone before s is returned.
std::string command_as_written(const alloc_command& c) {
  std::string s;
  {
    output_buffer out(&s);
    line_scratch scratch;
    {
      text_line w(out, scratch);
      put_command(w, c);
    }
    out.flush();
  }
  return s;
}

explain_writer::explain_writer(output_buffer& out, explain_options options)
    : out_(out), options_(options), picture_(options.picture_width) {}

void explain_writer::start() {
  // The legend explains the one-line picture, so it is left out for JSON, for a width of 0, and
  // when the map is drawn in its place.
  if (!options_.json && options_.picture_width > 0 && !options_.map) {
    out_.write(
        "pictures: '#' in use or a header, '.' free, ':' both; offsets are bytes from the "
        "heap's start\n");
  }
}

explain_writer::~explain_writer() {
  // The limit belongs to the allocator and outlives this object, so it is set back to 0, but only
  // if this writer raised it.
  if (search_told_) set_examined_record_limit(0);
}

void explain_writer::on_alloc_event(const alloc_event& e) {
  if (!settings_seen_) {
    // The policy is chosen before the first command; the settings that the
    // default lacks are told with each search.
    settings_seen_ = true;
    search_told_ = placement_mode() == 4 || current_heap_model().order != list_order::address;
    // Recording starts with the first event seen, so searches made before it have no offsets to
    // tell. An event for the start of a command, coming ahead of its search, is early enough.
    if (search_told_) set_examined_record_limit(examined_recorded);
  }
  if (options_.json) {
    json_event(e);
  } else {
    text_event(e);
  }
  // The tallies follow the decision, so a sentence sees the heap before it.
  free_.on_event(e);
  if (options_.picture_width > 0) picture_.on_event(e);
  if (options_.map) map_.on_event(e);
}

void explain_writer::text_event(const alloc_event& e) {
  text_line w(out_, scratch_);
  const heap_view heap;
  switch (e.kind) {
    case alloc_event_kind::command_begin:
      // Events without a context belong to no command that could be written out, so neither the
      // heading nor, at the end, the result and the picture is printed.
      if (e.context != nullptr) {
        w << "line " << static_cast<std::int64_t>(command_line(e)) << ": ";
        put_command(w, command_of(e.context));
        w << '\n';
      }
      break;
    case alloc_event_kind::grow:
      // The search is told before its outcome, in the order it happened, and only for settings
      // where it differs from the default.
      if (search_told_) say_search(w, e, heap);
      say_grow(w, e, heap, free_);
      break;
    case alloc_event_kind::split:
      if (search_told_) say_search(w, e, heap);
      say_split(w, e, heap);
      break;
    case alloc_event_kind::reuse:
      if (search_told_) say_search(w, e, heap);
      say_reuse(w, e, heap);
      break;
    case alloc_event_kind::release:
      say_release(w, e, heap);
      break;
    case alloc_event_kind::merge:
      say_merge(w, e, heap);
      break;
    case alloc_event_kind::trim:
      say_trim(w, e, heap);
      break;
    case alloc_event_kind::fail:
      if (search_told_ && is_search(e)) say_search(w, e, heap);
      say_fail(w, e, free_);
      break;
    case alloc_event_kind::coalesce_pass:
      say_coalesce_pass(w, e, free_);
      break;
    case alloc_event_kind::stay:
      say_stay(w, e, heap);
      break;
    case alloc_event_kind::move:
      say_move(w, e, heap);
      break;
    case alloc_event_kind::map:
      say_map(w, e);
      break;
    case alloc_event_kind::unmap:
      say_unmap(w, e);
      break;
    case alloc_event_kind::shrink_in_place:
      say_shrink_in_place(w, e, heap);
      break;
    case alloc_event_kind::grow_in_place:
      say_grow_in_place(w, e, heap);
      break;
    case alloc_event_kind::command_end:
      if (e.context == nullptr) break;
      say_entry_after(w, command_of(e.context), heap);
      draw_heap(w, heap);
      break;
  }
}

[[gnu::always_inline]] inline void explain_writer::draw_heap(text_line& w, const heap_view& heap) {
  if (options_.map) {
    // The map is written straight to out_, while the entry's line may still wait in w. Without
    // this flush the map could come out above the line it belongs to.
    w.flush();
    map_.write(out_);
  } else if (options_.picture_width > 0 && picture_.draw().empty()) {
    w << "  heap || empty, break at 0\n";
  } else if (options_.picture_width > 0) {
    w << "  heap |" << picture_.draw() << "| " << picture_.bytes_per_char()
      << pick(picture_.bytes_per_char() == 1, " byte", " bytes") << " a character, break at "
      << u(heap.height()) << '\n';
  }
}

void explain_writer::json_event(const alloc_event& e) {
  const heap_view heap;
  // One burst for each event. The object and array that json_step_begin opens stay open from one
  // burst to the next, until json_step_end closes them.
  json_burst j(json_);
  switch (e.kind) {
    case alloc_event_kind::command_begin:
      // The two ends of a command are handled before the in_step_ test, because they are what sets
      // and clears it.
      return json_step_begin(j, e);
    case alloc_event_kind::command_end:
      return json_step_end(j, e, heap);
    default:
      break;
  }
  if (!in_step_) return;  // decisions outside a command have no step to go in
  switch (e.kind) {
    case alloc_event_kind::grow:
      json_grow(j, e, heap, free_);
      if (search_told_) json_search(j, e, heap);
      j.end_object();
      break;
    case alloc_event_kind::split:
      json_split(j, e, heap);
      if (search_told_) json_search(j, e, heap);
      j.end_object();
      break;
    case alloc_event_kind::reuse:
      json_reuse(j, e, heap);
      if (search_told_) json_search(j, e, heap);
      j.end_object();
      break;
    case alloc_event_kind::release:
      json_release(j, e, heap);
      break;
    case alloc_event_kind::merge:
      json_merge(j, e, heap);
      break;
    case alloc_event_kind::trim:
      json_trim(j, e, heap);
      break;
    case alloc_event_kind::fail:
      json_fail(j, e);
      if (search_told_ && is_search(e)) json_search(j, e, heap);
      j.end_object();
      break;
    case alloc_event_kind::coalesce_pass:
      json_coalesce_pass(j, e, free_);
      break;
    case alloc_event_kind::stay:
      json_stay(j, e, heap);
      break;
    case alloc_event_kind::move:
      json_move(j, e, heap);
      break;
    case alloc_event_kind::map:
      json_map(j, e);
      break;
    case alloc_event_kind::unmap:
      json_unmap(j, e);
      break;
    case alloc_event_kind::shrink_in_place:
      json_shrink_in_place(j, e, heap);
      break;
    case alloc_event_kind::grow_in_place:
      json_grow_in_place(j, e, heap);
      break;
    default:
      break;
  }
}

// Opens the step: the command as read, and the list its decisions go in.
[[gnu::always_inline]] inline void explain_writer::json_step_begin(json_out::burst& j,
                                                                   const alloc_event& e) {
  in_step_ = true;
  j.begin_object().key("command").value(command_number(e));
  j.key("line").value(static_cast<std::int64_t>(command_line(e)));
  // Without a command the step has its number and line but no operation, and json_step_end gives
  // it a null result to match.
  if (e.context != nullptr) {
    const alloc_command& c = command_of(e.context);
    j.key("op").word(op_key(c.op)).key("entry").value(c.entry);
    // A release has no size to ask for, so the key is left out instead of holding a meaningless
    // number.
    if (c.op != command_op::release) j.key("size") << asked(c);
    if (c.op == command_op::text) j.key("text").value(c.text);
  }
  // Left open on purpose: each decision adds an object to this array, and json_step_end closes it.
  j.key("decisions").begin_array();
}

// Closes the step with what the entry holds and where the break stands; the
// next step starts a line.
[[gnu::always_inline]] inline void explain_writer::json_step_end(json_out::burst& j,
                                                                 const alloc_event& e,
                                                                 const heap_view& heap) {
  // An end with no begin before it would close an array that was never opened.
  if (!in_step_) return;
  in_step_ = false;
  j.end_array().key("result");
  if (e.context == nullptr) {
    j.null();
  } else {
    const alloc_command& c = command_of(e.context);
    j.begin_object().key("outcome").word(outcome_key(c.outcome)).key("block");
    if (c.result == nullptr) {
      j.null();
    } else if (meta_mapped(c.result)) {
      // "block" was written as the key already, so it gets null for a mapping, which has no
      // offset; the length and the recorded size follow. A failed command with a result still
      // reports the block or mapping it keeps.
      j.null().key("mapping").value(mapping_length(meta_size(c.result)));
      j.key("size").value(u(meta_size(c.result)));
    } else {
      const block_view b = heap.block(c.result);
      j.value(u(b.offset)).key("size").value(u(b.size));
    }
    j.end_object();
  }
  j.key("break").value(u(heap.height())).end_object().next_line();
}
