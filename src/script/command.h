// A command as the driver tells it to the allocator's observers: the context
// that brackets its decisions (alloc_begin_command), which the heap hands on
// without reading and observers read back here.
#pragma once

#include <cstdint>
#include <string_view>

#include "heap/alloc.h"

// A trace's allocate, resize and release are echoed in the trace's own
// grammar, so an alloc_command says which input it came from.
enum class command_op { text, reserve, resize, release, allocate };
enum class command_outcome {
  done,     // carried out as asked
  failed,   // a request returned null; a resized entry keeps its block
  skipped,  // nothing was done: the command names no entry
};
struct alloc_command {
  std::uint64_t number = 0;  // 1 for the first command handed to the executor
  long line = 0;
  command_op op = command_op::text;
  // The entry a text or reserve makes, or the one a resize or release names
  // (-1 for a release of no entry); in a trace, the operation's id.
  std::int64_t entry = 0;
  // Where the entry is kept in the caller's table, for observers that keep
  // a table beside it: the entry itself, but for the ids of a sparse trace,
  // which are kept in slots numbered as they come.
  std::int64_t slot = 0;
  std::int64_t size = 0;  // as asked: a text's length, a reserve's or resize's size
  std::string_view text;  // a text's bytes
  bool traced = false;    // an operation of an allocation trace
  // Filled in by the caller before the command ends.
  command_outcome outcome = command_outcome::done;
  meta_struct* result = nullptr;  // the entry's block afterwards, or null
};

// The command a context names: every context the driver brackets decisions
// with is an alloc_command.
inline const alloc_command& command_of(const void* context) {
  return *static_cast<const alloc_command*>(context);
}
// The command an event belongs to, or null outside any command.
inline const alloc_command* command_of(const alloc_event& e) {
  return static_cast<const alloc_command*>(e.context);
}
// The event's command number and script line; 0 outside any command.
inline std::uint64_t command_number(const alloc_event& e) {
  return e.context != nullptr ? command_of(e.context).number : 0;
}
inline long command_line(const alloc_event& e) {
  return e.context != nullptr ? command_of(e.context).line : 0;
}
