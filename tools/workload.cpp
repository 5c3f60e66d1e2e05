#include "workload.h"

#include <charconv>
#include <random>
#include <vector>

#include "script/command_reader.h"

bool parse_workload_kind(std::string_view name, workload_kind& kind) {
  if (name == "growth") {
    kind = workload_kind::growth;
  } else if (name == "churn") {
    kind = workload_kind::churn;
  } else if (name == "text") {
    kind = workload_kind::text;
  } else if (name == "trace") {
    kind = workload_kind::trace;
  } else {
    return false;
  }
  return true;
}

namespace {

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Ids are handed out in order, and a freed one is sometimes allocated again;
// every operation is valid, so a replay of it says nothing.
std::string generate_trace(std::uint64_t operations, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return rng() % n; };
  auto small_size = [&] { return below(8) == 0 ? 1 + below(2000) : 1 + below(120); };
  std::string body;
  body.reserve(operations * 14);
  std::vector<std::uint32_t> live;      // ids that hold a block
  std::vector<std::uint32_t> sizes;     // the size last asked for each id
  std::vector<std::uint32_t> released;  // freed ids, to allocate again
  std::uint64_t live_bytes = 0;
  std::uint64_t live_peak = 0;
  auto op = [&](const char* letter, std::uint64_t id, std::uint64_t size) {
    body += letter;
    append_number(body, id);
    if (size != 0) {
      body += ' ';
      append_number(body, size);
    }
    body += '\n';
  };
  for (std::uint64_t i = 0; i < operations; ++i) {
    const std::uint64_t roll = below(100);
    if (live.empty() || roll < 36) {
      std::uint32_t id;
      if (!released.empty() && below(4) == 0) {
        id = released.back();
        released.pop_back();
      } else {
        id = static_cast<std::uint32_t>(sizes.size());
        sizes.push_back(0);
      }
      const std::uint64_t size = small_size();
      op("a ", id, size);
      live.push_back(id);
      sizes[id] = static_cast<std::uint32_t>(size);
      live_bytes += size;
    } else if (roll < 66) {
      const std::uint32_t id = live[below(live.size())];
      // Mostly larger, so blocks move and leave holes; sometimes smaller.
      const std::uint64_t size = below(4) == 0 ? 1 + below(sizes[id]) : sizes[id] + 1 + below(64);
      op("r ", id, size);
      live_bytes += size - sizes[id];
      sizes[id] = static_cast<std::uint32_t>(size);
    } else if (roll < 99) {
      const std::uint64_t k = below(live.size());
      const std::uint32_t id = live[k];
      op("f ", id, 0);
      live[k] = live.back();
      live.pop_back();
      live_bytes -= sizes[id];
      released.push_back(id);
    } else {
      body += "f -1\n";
    }
    if (live_bytes > live_peak) live_peak = live_bytes;
  }
  std::string trace;
  append_number(trace, live_peak);
  trace += ' ';
  append_number(trace, sizes.size());
  trace += ' ';
  append_number(trace, operations);
  trace += " 1\n";
  trace += body;
  return trace;
}

}  // namespace

std::string generate_workload(workload_kind kind, char policy, std::uint64_t commands,
                              std::uint64_t seed) {
  if (kind == workload_kind::trace) return generate_trace(commands, seed);
  std::mt19937_64 rng(seed);
  // rng() % n rather than a distribution: distributions differ between
  // standard libraries, and the script must not.
  auto below = [&](std::uint64_t n) { return rng() % n; };
  std::string body;
  body.reserve(commands * 12);
  std::vector<std::uint32_t> sizes;  // the size last asked for, per entry
  auto text = [&](std::uint64_t length) {
    body += 's';
    body += ' ';
    for (std::uint64_t i = 1; i < length; ++i) body += static_cast<char>('a' + below(26));
    body += '\n';
    sizes.push_back(static_cast<std::uint32_t>(length));
  };
  auto reserve = [&](std::uint64_t size) {
    body += "r ";
    append_number(body, size);
    body += '\n';
    sizes.push_back(static_cast<std::uint32_t>(size));
  };
  auto resize = [&](std::uint64_t entry, std::uint64_t size) {
    body += "f ";
    append_number(body, entry);
    body += ' ';
    append_number(body, size);
    body += '\n';
    sizes[entry] = static_cast<std::uint32_t>(size);
  };
  // Sizes are mostly small with a long tail, as in real programs.
  auto small_size = [&] { return below(8) == 0 ? 1 + below(2000) : 1 + below(120); };

  for (std::uint64_t i = 0; i < commands; ++i) {
    const std::uint64_t roll = below(100);
    if (kind == workload_kind::growth || sizes.empty()) {
      if (roll < 70) {
        reserve(small_size());
      } else {
        text(1 + below(60));
      }
    } else if (kind == workload_kind::churn) {
      if (roll < 45) {
        const std::uint64_t entry = below(sizes.size());
        // Larger than before, so the block moves and leaves a hole; now and
        // then a small request again, which fits a hole already there.
        resize(entry, sizes[entry] + 1 + below(64));
      } else if (roll < 85) {
        reserve(small_size());
      } else {
        text(1 + below(40));
      }
    } else {
      if (roll < 80) {
        text(1 + below(100));
      } else {
        const std::uint64_t entry = below(sizes.size());
        resize(entry, sizes[entry] + 1 + below(100));
      }
    }
  }
  // The reader's own count: the passes of the commands are the count that
  // reads the whole script, as the header's line end is the first pass.
  std::string script;
  append_number(script, count_command_passes(body));
  script += ' ';
  script += policy;
  script += '\n';
  script += body;
  return script;
}
