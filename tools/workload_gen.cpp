// heapfit-workload: writes a generated command script to standard output.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "report/write_all.h"
#include "script/diagnostics.h"
#include "workload.h"

namespace {

// Each command costs the command loop at most two passes, so this many keep
// the script's header count within heapfit's 32-bit range.
constexpr std::uint64_t max_commands = std::numeric_limits<std::int32_t>::max() / 2;

// The usage on standard output; a failed write is an error, exit status 2.
int usage() {
  const std::string most = std::to_string(max_commands);
  const std::string largest_seed = std::to_string(std::numeric_limits<std::uint64_t>::max());
  return print_and_exit(
      "heapfit-workload",
      "Usage: heapfit-workload KIND POLICY COMMANDS [SEED]\n"
      "Write a generated heapfit script to standard output.\n"
      "\n"
      "  KIND      growth (the heap only grows), churn (moves that leave holes),\n"
      "            text (mostly stored lines) or trace (an allocation trace of\n"
      "            allocations, resizes and frees for heapfit --replay)\n"
      "  POLICY    F, B or W (a trace has no letter: it is chosen at replay)\n"
      "  COMMANDS  how many commands, e.g. 1000000 (at most " +
          most +
          ")\n"
          "  SEED      a number from 0 to " +
          largest_seed +
          " (default 1);\n"
          "            the same seed gives the same script\n");
}

// Names what is wrong with the command line, the arguments it echoes
// escaped as every diagnostic is; exit status 2.
int usage_error(const std::string& what) {
  say_lines(
      2, "heapfit-workload: " + what + "\nTry 'heapfit-workload --help' for more information.\n");
  return exit_not_run;
}

// The message for a bad number argument, or "" for a good one: decimal
// digits only (no sign, space or suffix), at most `max`.
std::string parse_number(std::string_view name, std::string_view text, std::uint64_t max,
                         std::uint64_t& value) {
  const char* end = text.data() + text.size();
  // On failure from_chars leaves value as it was, so callers may use it only when the returned
  // message is empty.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  const std::string bad = "invalid " + std::string(name) + " '" + std::string(text) + "'";
  // Both halves are needed. "12x" parses as 12 but stops before end, while an empty argument stops
  // at end with invalid_argument. A number too big for 64 bits still has all its digits consumed,
  // so it counts as digits and gets the range message below.
  const bool digits =
      stop == end && (error == std::errc{} || error == std::errc::result_out_of_range);
  if (!digits) return bad;
  // An overflowing number never reaches value, so comparing with max alone would miss it. With max
  // 1073741823, 1073741824 parses cleanly and is caught by the second test; for the seed, whose
  // max is the full 64-bit range, only the first can fire.
  if (error == std::errc::result_out_of_range || value > max) {
    return bad + " (at most " + std::to_string(max) + ")";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return usage();
  if (argc < 4 || argc > 5) return usage_error("expected KIND POLICY COMMANDS [SEED]");
  workload_kind kind{};
  if (!parse_workload_kind(argv[1], kind)) {
    return usage_error("unknown kind '" + std::string(argv[1]) +
                       "' (expected growth, churn, text or trace)");
  }
  const std::string_view policy = argv[2];
  if (policy != "F" && policy != "B" && policy != "W") {
    return usage_error("invalid policy '" + std::string(policy) + "' (expected F, B or W)");
  }
  std::uint64_t commands = 0;
  if (const std::string bad = parse_number("command count", argv[3], max_commands, commands);
      !bad.empty()) {
    return usage_error(bad);
  }
  std::uint64_t seed = 1;
  if (argc == 5) {
    if (const std::string bad =
            parse_number("seed", argv[4], std::numeric_limits<std::uint64_t>::max(), seed);
        !bad.empty()) {
      return usage_error(bad);
    }
  }
  const std::string script = generate_workload(kind, policy[0], commands, seed);
  if (const int error = write_all(1, script.data(), script.size()); error != 0) {
    say_lines(2, std::string("heapfit-workload: write error: ") + std::strerror(error) + "\n");
    return exit_not_run;
  }
  return 0;
}
