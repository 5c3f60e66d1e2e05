#include "script/executor.h"

#include <cstring>
#include <string>

#include "heap/alloc.h"
#include "heap/program_break.h"

std::vector<void*> arr1;
int temp = 0;

namespace {

std::string out_of_memory(std::size_t size) {
  return "the heap cannot grow by " + std::to_string(size) + " bytes and a header (limit " +
         std::to_string(break_limit()) + " bytes)";
}

// A request that m_malloc refuses only for no policy or zero bytes is the
// script's specified behaviour, not an error.
bool silent_null(std::size_t size) { return placement_mode() == -1 || size == 0; }

// A size as the allocator takes it: a negative one becomes a huge unsigned
// size, which fails.
std::size_t allocator_size(std::int32_t value) {
  return static_cast<std::size_t>(static_cast<std::int64_t>(value));
}

// Tells observers which command the decisions in between belong to.
class command_scope {
 public:
  command_scope(std::uint64_t number, long line) { alloc_begin_command(number, line); }
  ~command_scope() { alloc_end_command(); }
  command_scope(const command_scope&) = delete;
  command_scope& operator=(const command_scope&) = delete;
};

}  // namespace

void executor::reset() {
  alloc_reset();
  arr1.clear();
  temp = 0;
  applied_ = 0;
}

void executor::text(long line, std::string_view bytes) {
  const command_scope scope(++applied_, line);
  const std::size_t n = bytes.size();
  void* block = m_malloc(n);
  arr1.push_back(block);
  ++temp;
  if (block != nullptr) {
    // Only the text before the first zero byte is copied, with no terminator.
    const void* zero = std::memchr(bytes.data(), 0, n);
    const std::size_t length =
        zero == nullptr ? n
                        : static_cast<std::size_t>(static_cast<const char*>(zero) - bytes.data());
    std::memcpy(block, bytes.data(), length);
  } else if (n == 0) {
    if (placement_mode() != -1) {
      diag_.warning(
          line, "text: an empty text makes entry " + std::to_string(temp - 1) + " a null entry");
    }
  } else if (!silent_null(n)) {
    diag_.error(line, "text: cannot store " + std::to_string(n) + " bytes: " + out_of_memory(n));
  }
}

void executor::reserve(long line, std::int32_t value) {
  const command_scope scope(++applied_, line);
  const std::size_t size = allocator_size(value);
  void* block = m_malloc(size);
  arr1.push_back(block);
  ++temp;
  if (value < 0) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: a size cannot be negative");
  } else if (value == 0) {
    if (placement_mode() != -1) {
      diag_.warning(line,
                    "reserve: 0 bytes make entry " + std::to_string(temp - 1) + " a null entry");
    }
  } else if (block == nullptr && !silent_null(size)) {
    diag_.error(line, "reserve: cannot reserve " + std::to_string(value) +
                          " bytes: " + out_of_memory(size));
  }
}

void executor::no_entry(long line, const char* command, std::int32_t index) {
  diag_.error(line, std::string(command) + ": there is no entry " + std::to_string(index) +
                        (temp == 0 ? std::string(" (no entries yet)")
                                   : " (entries 0 to " + std::to_string(temp - 1) + ")") +
                        "; the command is skipped");
}

void executor::resize(long line, std::int32_t index, std::int32_t value) {
  const command_scope scope(++applied_, line);
  if (!entry_exists(line, "resize", index)) return;
  const std::size_t size = allocator_size(value);
  void* old_block = arr1[static_cast<std::size_t>(index)];
  void* block = m_realloc(old_block, size);
  if (block != nullptr || (old_block == nullptr && silent_null(size) && value >= 0)) {
    arr1[static_cast<std::size_t>(index)] = block;
    return;
  }
  const std::string reason =
      value < 0 ? std::string("a size cannot be negative") : out_of_memory(size);
  diag_.error(line, "resize: cannot resize entry " + std::to_string(index) + " to " +
                        std::to_string(value) + " bytes: " + reason +
                        (old_block != nullptr ? "; the entry keeps its block" : ""));
}

void executor::release(long line, std::int32_t index) {
  const command_scope scope(++applied_, line);
  if (!entry_exists(line, "release", index)) return;
  void*& entry = arr1[static_cast<std::size_t>(index)];
  m_free(entry);
  entry = nullptr;
}
