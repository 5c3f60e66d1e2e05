// The baseline of the system run's cost: the trace on standard input replayed
// through malloc, realloc and free, each block's new bytes written once, with
// nothing measured. Like heapfit-system-replay it reads the trace with the
// same reader a chunk of operations at a time and then replays the chunk, so
// the two differ by the measuring alone. A trace with errors is not this
// program's business: an operation it cannot read is dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "script/script_reader.h"
#include "script/trace_reader.h"

namespace {

struct op_record {
  trace_op_kind kind;
  std::int64_t id;
  std::uint64_t size;
};

}  // namespace

int main() {
  script_reader in(0);
  trace_reader reader(in);
  const trace_header header = reader.read_header();
  if (!header.ok) return 1;
  std::vector<void*> blocks(static_cast<std::size_t>(header.ids));
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(header.ids));
  std::vector<op_record> chunk(16384);
  for (bool ended = false; !ended;) {
    std::size_t n = 0;
    while (n < chunk.size()) {
      const trace_op& op = reader.next();
      if (op.kind == trace_op_kind::end) {
        ended = true;
        break;
      }
      if (op.kind != trace_op_kind::bad && op.id >= 0) chunk[n++] = {op.kind, op.id, op.size};
    }
    for (std::size_t k = 0; k < n; ++k) {
      const op_record& op = chunk[k];
      const auto id = static_cast<std::size_t>(op.id);
      switch (op.kind) {
        case trace_op_kind::allocate:
          free(blocks[id]);  // null, in a valid trace
          blocks[id] = malloc(op.size);
          if (blocks[id] != nullptr) std::memset(blocks[id], 0xa5, op.size);
          sizes[id] = blocks[id] != nullptr ? op.size : 0;
          break;
        case trace_op_kind::resize:
          if (void* block = realloc(blocks[id], op.size); block != nullptr || op.size == 0) {
            if (block != nullptr && op.size > sizes[id]) {
              std::memset(static_cast<char*>(block) + sizes[id], 0xa5, op.size - sizes[id]);
            }
            blocks[id] = block;
            sizes[id] = block != nullptr ? op.size : 0;
          }
          break;
        case trace_op_kind::release:
          free(blocks[id]);
          blocks[id] = nullptr;
          sizes[id] = 0;
          break;
        default:
          break;
      }
    }
  }
  return 0;
}
