#include "script/executor.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/dense_ids.h"

std::vector<void*, big_table_allocator<void*>> arr1;
int temp = 0;

namespace {

// Why a mapping for `size` bytes could not be had.
std::string no_mapping(std::uint64_t size) {
  const std::uint64_t length = mapping_length(size);
  if (length == 0)
    return "a mapping of " + std::to_string(size) + " bytes and a header would pass 2^64 bytes";
  return "a mapping of its own of " + std::to_string(length) +
         " bytes would take the heap and its mappings past the limit (" +
         std::to_string(break_limit()) + " bytes)";
}

// Why a request of `asked` bytes found no room: the heap cannot grow by it
// as the model rounds it. A rounding that would pass 2^64 - 1 has no size
// to print, so the request is named with the rounding it asks for.
std::string out_of_memory(std::uint64_t asked) {
  const std::uint64_t align = current_heap_model().align;
  if (asked <= UINT64_MAX - (align - 1) && model_maps(model_request_size(asked))) {
    return no_mapping(model_request_size(asked));
  }
  const std::string by =
      asked > UINT64_MAX - (align - 1)
          ? std::to_string(asked) + " bytes rounded up to a multiple of " + std::to_string(align)
          : std::to_string(model_request_size(asked)) + " bytes";
  const std::string limit = std::to_string(break_limit());
  if (mapped_bytes() == 0)
    return "the heap cannot grow by " + by + " and a header (limit " + limit + " bytes)";
  // The limit bounds the heap and its mappings together: say who holds it.
  const std::uint64_t height = heap_view().height();
  const std::uint64_t held = height + mapped_bytes();
  return "the heap cannot grow by " + by + " and a header: the heap's " + std::to_string(height) +
         " bytes and its mappings' " + std::to_string(mapped_bytes()) + " bytes leave " +
         std::to_string(held < break_limit() ? break_limit() - held : 0) + " bytes of the limit (" +
         limit + " bytes)";
}

// A request that m_malloc refuses only for no policy or zero bytes is the
// script's intended behaviour, not an error.
bool silent_null(std::uint64_t size) { return placement_mode() == -1 || size == 0; }

// A size as the allocator takes it, rounded up as the model asks: a negative
// one becomes a huge unsigned size, which fails.
std::uint64_t allocator_size(std::int32_t value) {
  return model_request_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

// Tells observers which command the decisions in between belong to, and at
// its end how it went, in `command`, which it fills only when someone
// listens: without observers it costs a branch at each end.
class command_scope {
 public:
  command_scope(alloc_command& command, std::uint64_t number, long line, command_op op,
                std::int64_t entry, std::int64_t size, std::string_view text = {},
                bool traced = false)
      : command_(command) {
    if (alloc_observed()) begin(number, line, op, entry, size, text, traced);
  }
  // An observer may run out of memory as the command ends; that is thrown
  // on, to the run's caller. While an exception already unwinds the command,
  // its end is not told.
  ~command_scope() noexcept(false) {
    if (alloc_observed()) finish();
  }
  command_scope(const command_scope&) = delete;
  command_scope& operator=(const command_scope&) = delete;

  // The slot of the table of entries the command's entry is kept in, where
  // it is not the entry's own number (an id of a sparse trace).
  void keep_in(std::size_t slot) {
    if (alloc_observed()) command_.slot = static_cast<std::int64_t>(slot);
  }

  void end(command_outcome outcome, void* entry) {
    if (alloc_observed()) {
      command_.outcome = outcome;
      command_.result = entry != nullptr ? meta_of_payload(entry) : nullptr;
    }
  }

 private:
  // Out of line, so that where no one listens the command's own steps keep
  // their registers.
  [[gnu::noinline]] void begin(std::uint64_t number, long line, command_op op, std::int64_t entry,
                               std::int64_t size, std::string_view text, bool traced) {
    command_ = alloc_command{.number = number,
                             .line = line,
                             .op = op,
                             .entry = entry,
                             .slot = entry,
                             .size = size,
                             .text = text,
                             .traced = traced};
    alloc_detail::begin_command(&command_);
  }
  [[gnu::noinline]] void finish() noexcept(false) {
    if (std::uncaught_exceptions() == 0) {
      alloc_detail::end_command();
    } else {
      alloc_abandon_command();
    }
  }

  alloc_command& command_;
};

}  // namespace

void executor::reset() {
  alloc_reset();
  arr1.clear();
  temp = 0;
  applied_ = 0;
  id_limit_ = 0;
  allocated_.clear();
  dense_end_ = 0;
  sparse_ = false;
  allocations_ = 0;
  sparse_slots_.clear();
}

void executor::text(long line, std::string_view bytes) {
  command_scope scope(command_, ++applied_, line, command_op::text, temp,
                      static_cast<std::int64_t>(bytes.size()), bytes);
  const std::size_t n = bytes.size();
  void* block = m_malloc(model_request_size(n));
  scope.end(block != nullptr ? command_outcome::done : command_outcome::failed, block);
  arr1.push_back(block);
  ++temp;
  if (block != nullptr) {
    // Only the text before the first zero byte is copied, with no terminator.
    const void* zero = std::memchr(bytes.data(), 0, n);
    const std::size_t length =
        zero == nullptr ? n
                        : static_cast<std::size_t>(static_cast<const char*>(zero) - bytes.data());
    std::memcpy(block, bytes.data(), length);
    break_note_written(block, length);
  } else {
    text_failed(line, n);
  }
}

void executor::text_failed(long line, std::size_t n) {
  if (n != 0 && placement_mode() == -1) diag_.count_failure();
  if (n == 0) {
    if (placement_mode() != -1) {
      diag_.warning(
          line, {"text: an empty text makes entry ", std::to_string(temp - 1), " a null entry"});
    }
  } else if (!silent_null(n)) {
    diag_.error(line, "text: cannot store " + std::to_string(n) + " bytes: " + out_of_memory(n));
  }
}

void executor::reserve(long line, std::int32_t value) {
  command_scope scope(command_, ++applied_, line, command_op::reserve, temp, value);
  const std::uint64_t size = allocator_size(value);
  void* block = m_malloc(size);
  scope.end(block != nullptr ? command_outcome::done : command_outcome::failed, block);
  arr1.push_back(block);
  ++temp;
  if (value <= 0 || block == nullptr) reserve_failed(line, value, block);
}

void executor::reserve_failed(long line, std::int32_t value, void* block) {
  const std::uint64_t size = allocator_size(value);
  if (value > 0 && placement_mode() == -1) diag_.count_failure();
  if (value < 0) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: a size cannot be negative");
  } else if (value == 0) {
    if (placement_mode() != -1) {
      diag_.warning(line,
                    {"reserve: 0 bytes make entry ", std::to_string(temp - 1), " a null entry"});
    }
  } else if (block == nullptr && !silent_null(size)) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: " + out_of_memory(static_cast<std::uint64_t>(value)));
  }
}

void executor::no_entry(long line, const char* command, std::int32_t index) {
  diag_.error(line, std::string(command) + ": there is no entry " + std::to_string(index) +
                        (temp == 0 ? std::string(" (no entries yet)")
                                   : " (entries 0 to " + std::to_string(temp - 1) + ")") +
                        "; the command is skipped");
}

void executor::resize(long line, std::int32_t index, std::int32_t value) {
  command_scope scope(command_, ++applied_, line, command_op::resize, index, value);
  if (!entry_exists(line, "resize", index)) {
    scope.end(command_outcome::skipped, nullptr);
    return;
  }
  const std::uint64_t size = allocator_size(value);
  void* old_block = arr1[static_cast<std::size_t>(index)];
  void* block = m_realloc(old_block, size);
  if (block != nullptr) {
    arr1[static_cast<std::size_t>(index)] = block;
    scope.end(command_outcome::done, block);
    return;
  }
  if (old_block == nullptr && silent_null(size) && value >= 0) {
    if (value > 0) diag_.count_failure();  // no policy
    scope.end(command_outcome::failed, nullptr);
    return;
  }
  scope.end(command_outcome::failed, old_block);
  resize_failed(line, index, value, old_block);
}

void executor::resize_failed(long line, std::int32_t index, std::int32_t value, void* old_block) {
  const std::string reason = value < 0 ? std::string("a size cannot be negative")
                                       : out_of_memory(static_cast<std::uint64_t>(value));
  diag_.error(line, "resize: cannot resize entry " + std::to_string(index) + " to " +
                        std::to_string(value) + " bytes: " + reason +
                        (old_block != nullptr ? "; the entry keeps its block" : ""));
}

void executor::release(long line, std::int32_t index) {
  command_scope scope(command_, ++applied_, line, command_op::release, index, 0);
  if (!entry_exists(line, "release", index)) {
    scope.end(command_outcome::skipped, nullptr);
    return;
  }
  void*& entry = arr1[static_cast<std::size_t>(index)];
  m_free(entry);
  entry = nullptr;
}

bool executor::grow_entries(long line, const char* operation, std::size_t size) {
  // Room for both tables first, so that a failure leaves them as they were.
  try {
    arr1.reserve(size);
    allocated_.reserve(size);
  } catch (const std::exception&) {  // no memory, or more than a table can index
    diag_.error(line, std::string(operation) + ": a table of " + std::to_string(size) +
                          " ids is more than there is memory for; the operation is skipped");
    return false;
  }
  arr1.resize(size, nullptr);
  allocated_.resize(size, false);
  temp = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  return true;
}

std::size_t executor::slot_beyond(long line, const char* operation, std::size_t id) {
  if (!sparse_) {
    // Doubling, capped by the header's ids, while the table stays within
    // the dense bound.
    const auto dense_bound = static_cast<std::size_t>(dense_ids_bound(allocations_));
    if (id < dense_bound) {
      const std::size_t size = std::max(
          id + 1, std::min<std::size_t>(2 * arr1.size(), static_cast<std::size_t>(id_limit_)));
      if (!grow_entries(line, operation, std::min(size, std::max(dense_bound, id + 1)))) {
        return no_slot;
      }
      dense_end_ = arr1.size();
      return id;
    }
    sparse_ = true;
    dense_end_ = arr1.size();
  }
  if (const auto found = sparse_slots_.find(id); found != sparse_slots_.end()) {
    return found->second;
  }
  const std::size_t slot = arr1.size();
  try {
    sparse_slots_.emplace(id, slot);
  } catch (const std::exception&) {
    return no_slot;
  }
  if (!grow_entries(line, operation, slot + 1)) {
    sparse_slots_.erase(id);
    return no_slot;
  }
  return slot;
}

std::size_t executor::find_slot(std::int64_t id) const {
  const auto i = static_cast<std::size_t>(id);
  if (i < dense_end_) return i;
  const auto found = sparse_slots_.find(i);
  return found != sparse_slots_.end() ? found->second : no_slot;
}

void executor::allocate(long line, std::int64_t id, std::uint64_t size) {
  command_scope scope(command_, ++applied_, line, command_op::allocate, id,
                      static_cast<std::int64_t>(size), {}, true);
  const std::size_t slot = slot_of(line, "allocate", id);
  if (slot == no_slot) {
    scope.end(command_outcome::skipped, nullptr);
    return;
  }
  scope.keep_in(slot);
  void*& entry = arr1[slot];
  if (allocated_[slot]) {
    scope.end(command_outcome::skipped, entry);
    diag_.error(line, "allocate: id " + std::to_string(id) +
                          " is still allocated; the operation is skipped");
    return;
  }
  entry = m_malloc(model_request_size(size));
  // The program's allocation happened, whatever this heap made of it: a
  // request of 0 bytes, or one that finds no room, leaves the id allocated
  // with no block, and its free is a free of a null pointer.
  allocated_[slot] = true;
  ++allocations_;
  scope.end(entry != nullptr ? command_outcome::done : command_outcome::failed, entry);
  if (entry != nullptr || size == 0) return;
  diag_.error(line, "allocate: cannot allocate " + std::to_string(size) + " bytes for id " +
                        std::to_string(id) + ": " + out_of_memory(size));
}

void executor::resize_id(long line, std::int64_t id, std::uint64_t size) {
  command_scope scope(command_, ++applied_, line, command_op::resize, id,
                      static_cast<std::int64_t>(size), {}, true);
  const std::size_t slot = slot_of(line, "resize", id);
  if (slot == no_slot) {
    scope.end(command_outcome::skipped, nullptr);
    return;
  }
  scope.keep_in(slot);
  void*& entry = arr1[slot];
  void* block = m_realloc(entry, model_request_size(size));
  if (!allocated_[slot]) ++allocations_;
  allocated_[slot] = true;
  if (block != nullptr || entry == nullptr) {
    entry = block;
    scope.end(block != nullptr ? command_outcome::done : command_outcome::failed, block);
    if (block != nullptr || size == 0) return;
  } else {
    scope.end(command_outcome::failed, entry);
  }
  diag_.error(line, "resize: cannot resize id " + std::to_string(id) + " to " +
                        std::to_string(size) + " bytes: " + out_of_memory(size) +
                        (entry != nullptr ? "; the id keeps its block" : ""));
}

void executor::release_id(long line, std::int64_t id) {
  command_scope scope(command_, ++applied_, line, command_op::release, id, 0, {}, true);
  if (id == -1) return;
  // An id with no slot was never allocated: no need to make one.
  const std::size_t slot = find_slot(id);
  if (slot == no_slot || !allocated_[slot]) {
    scope.end(command_outcome::skipped, nullptr);
    diag_.error(line, "free: id " + std::to_string(id) +
                          " holds nothing (freed already, or never allocated); the operation is "
                          "skipped");
    return;
  }
  scope.keep_in(slot);
  m_free(arr1[slot]);
  arr1[slot] = nullptr;
  allocated_[slot] = false;
}
