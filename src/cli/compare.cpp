#include "cli/compare.h"

#include <unistd.h>

int run_compare(int, const std::string&, const view_request&, const std::function<bool()>&) {
  static const char message[] = "heapfit: --compare is not built yet\n";
  (void)!write(2, message, sizeof message - 1);
  return 2;
}
