/*
 * Walks the allocator's block list from meta1 and tests it against the program break, so a test
 * can assert on the heap's structure after any operation. The check returns an empty string for a
 * sound heap, otherwise a message for the first broken rule. A second walk renders the same list
 * as compact text and does no checking of its own.
 */
#include "heap_check.h"

#include <cstdint>

#include "alloc.h"
#include "program_break.h"

namespace {
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
}  // namespace

std::string check_heap() {
  const std::uintptr_t base = address(break_base());
  const std::uintptr_t top = address(break_current());
  if ((meta1 == nullptr) != (meta2 == nullptr)) return "only one end of the list is null";
  if (meta1 == nullptr) {
    return top == base ? ""
                       : "empty list but the break is " + std::to_string(top - base) +
                             " bytes above the base";
  }
  if (address(meta1) != base) return "the first header is not at the start of the heap";
  if (meta_prev(meta1) != nullptr) return "meta1 has a prev";
  std::size_t index = 0;
  const meta_struct* before = nullptr;
  for (const meta_struct* b = meta1; b != nullptr; before = b, b = meta_next(b), ++index) {
    const std::string at = "block " + std::to_string(index) + ": ";
    // Tested before the loop reads this block's fields, so a stray pointer yields a message
    // instead of a read past the break.
    if (address(b) < base || address(b) + H > top) return at + "header outside the heap";
    if (meta_prev(b) != before) return at + "prev does not name the block before";
    const int f = meta_free(b);
    if (f != 0 && f != 1) return at + "free is " + std::to_string(f);
    if (before != nullptr && f == 1 && meta_free(before) == 1) return at + "two free neighbours";
    const meta_struct* after = meta_next(b);
    // A list running past meta2 is caught here too, because its final block is then not meta2.
    if (after == nullptr && b != meta2) return at + "the list ends before meta2";
    if (after != nullptr && address(after) <= address(b)) return at + "next is not above it";
    const std::uintptr_t space_end = after == nullptr ? top : address(after);
    const std::uintptr_t space_start = address(b) + H;
    if (space_end < space_start) return at + "next header overlaps this header";
    const std::size_t space = space_end - space_start;
    const std::size_t size = meta_size(b);
    if (size > space) return at + "recorded size exceeds the space";
    // Space beyond the recorded size only ever comes from absorbed headers.
    if ((space - size) % H != 0) return at + "slack is not a whole number of headers";
    if (after == nullptr && f != 0) return at + "the last block is free";
    if (index > (top - base) / H) return "the list does not end";
  }
  return "";
}

// Blocks of 6, 4 and 10 with the first free give "F6 U4 U10"; sizes are the recorded ones, without
// slack.
std::string heap_shape() {
  std::string shape;
  for (const meta_struct* b = meta1; b != nullptr; b = meta_next(b)) {
    if (!shape.empty()) shape += ' ';
    shape += meta_free(b) != 0 ? 'F' : 'U';
    shape += std::to_string(meta_size(b));
  }
  return shape;
}
