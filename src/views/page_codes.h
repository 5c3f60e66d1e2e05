// The codes of the page's decision stream, the one place they are defined:
// html_page.cpp writes them, and the build writes them into the page's
// script as constants (page_codes.cmake), one object an enum, each
// enumerator's name in camel case without its prefix (k_, m_, x_, f_, c_).
// The generator reads this file as text: one enumerator a line, written
// `name = value,`, and nothing in these enums but enumerators and comments.
#pragma once

#include <cstdint>

namespace page_stream {

// The decisions as the stream codes them, in a decision's first byte's low
// four bits. 0 ends a step; `end_with_text` ends it with the text of the
// block handed out, which follows (a block handed out by a step that ends
// plainly holds no text, or the step's own). In the script: K.
enum stream_kind : std::uint8_t {
  end_of_step = 0,
  k_grow = 1,
  k_reuse = 2,
  k_split = 3,
  k_release = 4,
  k_merge = 5,
  k_trim = 6,
  k_fail = 7,
  k_stay = 8,
  k_move = 9,
  end_with_text = 10,
  // Ends a step whose moved block holds the text the block it left held.
  end_with_moved_text = 11,
  // A resize cut its block down where it stands; the tail, a free block, is
  // then treated as a released one (its merges and trims follow).
  k_shrink_in_place = 12,
  // A resize grew its block where it stands: by the break alone, or taking
  // its free right neighbour (whose offset follows), as plan_in_place_growth
  // says, which the page follows from the sizes it holds.
  k_grow_in_place = 13,
  k_grow_in_place_absorbing = 14,
  // A decision about a mapping, or a coalescing pass, whose own kind
  // follows in a byte. Mappings have no offset: each is named by how many
  // were made after it.
  k_mapped = 15,
};

// The kinds of k_mapped, in the byte after it. In the script: MAPPED.
enum mapped_kind : std::uint8_t {
  // A new mapping, the newest, for the request (its difference follows under
  // f_request); it is the block handed out.
  m_map = 0,
  // The mapping named next is given back.
  m_unmap = 1,
  // The mapping named next stays, recording the request (under f_request,
  // its difference follows); under f_new_text the step ends with its text.
  m_stay = 2,
  // A resize moved its bytes from the mapping named next to the block or
  // mapping just handed out; its unmap follows.
  m_move_from = 3,
  // Not a mapping: under the deferred rule, a request found no block and a
  // pass merges runs of adjacent free blocks (their number follows, then the
  // request's difference and the first search's examined count); its merges
  // and trims follow as decisions of their own.
  x_coalesce_pass = 4,
};

// Where the parts of a decision's first byte sit. In the script: LAYOUT.
enum stream_layout : std::uint8_t {
  // The decision's kind.
  kind_mask = 0x0f,
  // The high bits: a failed request's reason, an end byte's outcome (0 done,
  // 1 failed, 2 skipped), or the flags below.
  high_shift = 4,
  // The top two bits: 0, or the step ends with this decision, done, as
  // step_endings says.
  ending_shift = 6,
};

// The first byte's high bits. A failed request keeps its reason there
// instead, and a step that ends otherwise than done ends with a byte of its
// own. Whatever the flags leave out, the page knows already. In the
// script: F.
enum stream_flag : std::uint8_t {
  // A placement's or stay's request differs from the size asked: the
  // difference follows.
  f_request = 0x10,
  // A placement's examined count follows; without it, the page's free
  // blocks were all examined (best and worst fit).
  f_examined = 0x20,
  // A move's old block is released next, with no byte of its own.
  f_then_released = 0x10,
  // An in-place resize's block may show another text than before: the step
  // ends with its text, as it does for a block handed out.
  f_new_text = 0x20,
};

// The step endings by the top two bits of a step's last decision, less one:
// plainly, with the text of the block handed out (which follows), or with
// the moved block's text. In the script: ENDINGS, with null first for 0.
inline constexpr stream_kind step_endings[] = {end_of_step, end_with_text, end_with_moved_text};

// The top bits that end a step, done, with `ending` in place of its end byte.
constexpr std::uint8_t ending_flag(stream_kind ending) {
  for (unsigned i = 0; i < sizeof step_endings / sizeof step_endings[0]; ++i) {
    if (step_endings[i] == ending) return static_cast<std::uint8_t>((i + 1) << ending_shift);
  }
  return 0;
}
static_assert(ending_flag(end_with_moved_text) == 0xc0 && ending_flag(k_grow) == 0);
static_assert((f_request | f_examined) >> ending_shift == 0, "the flags sit below the ending");

// A command's first byte in the commands' stream: its operation (as
// command_op numbers it), and flags. In the script: COMMAND.
enum command_flag : std::uint8_t {
  c_op_mask = 0x07,
  // An entry of a trace: its size follows unsigned.
  c_traced = 0x20,
  // The command's line is the one after the last command's.
  c_next_line = 0x40,
};

}  // namespace page_stream
