// heapfit-workload: writes a generated command script to standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "workload.h"
#include "write_all.h"

namespace {

int usage(int status) {
  std::fprintf(status == 0 ? stdout : stderr,
               "Usage: heapfit-workload KIND POLICY COMMANDS [SEED]\n"
               "Write a generated heapfit script to standard output.\n"
               "\n"
               "  KIND      growth (the heap only grows), churn (moves that leave holes)\n"
               "            or text (mostly stored lines)\n"
               "  POLICY    F, B or W\n"
               "  COMMANDS  how many commands, e.g. 1000000\n"
               "  SEED      any number (default 1); the same seed gives the same script\n");
  return status;
}

bool parse_number(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return usage(0);
  if (argc < 4 || argc > 5) return usage(2);
  workload_kind kind{};
  std::uint64_t commands = 0;
  std::uint64_t seed = 1;
  const std::string_view policy = argv[2];
  if (!parse_workload_kind(argv[1], kind) || (policy != "F" && policy != "B" && policy != "W") ||
      !parse_number(argv[3], commands) || (argc == 5 && !parse_number(argv[4], seed))) {
    return usage(2);
  }
  const std::string script = generate_workload(kind, policy[0], commands, seed);
  if (const int error = write_all(1, script.data(), script.size()); error != 0) {
    std::fprintf(stderr, "heapfit-workload: write error: %s\n", std::strerror(error));
    return 2;
  }
  return 0;
}
