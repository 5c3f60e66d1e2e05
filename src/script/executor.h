// Applies commands to the allocator and keeps the table of entries. Scripts
// store, reserve and resize; a trace replay also releases entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "heap/alloc.h"
#include "heap/big_table.h"
#include "script/command.h"
#include "script/command_reader.h"
#include "script/diagnostics.h"

// Entry i holds the result of the i-th text or reserve command (null when the
// allocation failed); a resize replaces an entry in place.
extern std::vector<void*, big_table_allocator<void*>> arr1;
// The number of entries handed out, and so the index of the next one.
extern int temp;

class executor {
 public:
  explicit executor(diagnostics& diag) : diag_(diag) {}

  // Forgets every entry and starts the allocator afresh.
  void reset();

  // Carries out a text, reserve, resize or release command; other kinds of
  // pass are not the executor's business and are ignored.
  void apply(const command& c) {
    switch (c.kind) {
      case command_kind::text:
        text(c.line, c.text);
        break;
      case command_kind::reserve:
        reserve(c.line, c.size);
        break;
      case command_kind::resize:
        resize(c.line, c.index, c.size);
        break;
      case command_kind::release:
        release(c.line, c.index);
        break;
      default:
        break;
    }
  }

  void text(long line, std::string_view bytes);
  void reserve(long line, std::int32_t size);
  void resize(long line, std::int32_t index, std::int32_t size);
  void release(long line, std::int32_t index);

  // A trace's operations, by id: entry ID is the id's block, or null while
  // it holds none. The table grows as ids are first used, never beyond
  // the `ids` the trace's header gives, so a header costs nothing up front.
  void start_trace(std::uint64_t ids) { id_limit_ = ids; }
  void allocate(long line, std::int64_t id, std::uint64_t size);
  void resize_id(long line, std::int64_t id, std::uint64_t size);
  // An id of -1 frees a null pointer, which does nothing.
  void release_id(long line, std::int64_t id);

  std::uint64_t commands_applied() const { return applied_; }

 private:
  bool entry_exists(long line, const char* command, std::int32_t index) {
    if (index >= 0 && index < temp) return true;
    no_entry(line, command, index);
    return false;
  }
  void no_entry(long line, const char* command, std::int32_t index);
  // What a text, reserve or resize that got no block has to say, out of line.
  [[gnu::noinline]] void text_failed(long line, std::size_t n);
  [[gnu::noinline]] void reserve_failed(long line, std::int32_t value, void* block);
  [[gnu::noinline]] void resize_failed(long line, std::int32_t index, std::int32_t value,
                                       void* old_block);
  // The id's slot in the table of entries, made if need be; no_slot, the
  // error said, when the table cannot grow. While ids come densely an id is
  // its own slot; once one comes far beyond the ids used, the table stops
  // growing densely and every id past it is given the next slot through a
  // map, so memory follows the ids used rather than the largest one.
  static constexpr std::size_t no_slot = SIZE_MAX;
  std::size_t slot_of(long line, const char* operation, std::int64_t id) {
    const auto i = static_cast<std::size_t>(id);
    if (i < dense_end_) return i;
    return slot_beyond(line, operation, i);
  }
  // The id's slot if it has one, else no_slot.
  std::size_t find_slot(std::int64_t id) const;
  std::size_t slot_beyond(long line, const char* operation, std::size_t id);
  bool grow_entries(long line, const char* operation, std::size_t size);

  diagnostics& diag_;
  std::uint64_t applied_ = 0;
  std::uint64_t id_limit_ = 0;
  // Which slots' ids are allocated: an allocated id may hold no block (0
  // bytes, or no room), and freeing it is then a free of a null pointer.
  std::vector<bool> allocated_;
  // Ids below dense_end_ are their own slots; the others are in the map.
  std::size_t dense_end_ = 0;
  bool sparse_ = false;
  std::uint64_t allocations_ = 0;  // of ids, each time one becomes allocated
  std::unordered_map<std::uint64_t, std::size_t> sparse_slots_;
  // The command being carried out, as observers are told of it; filled only
  // when someone listens.
  alloc_command command_;
};
