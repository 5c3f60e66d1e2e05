// The plain program that heapfit is measured against: the allocator with a
// list walk per request (built with HEAPFIT_PLAIN_WALK), scanf and getchar to
// read the script, printf to write the report. Well-formed scripts only.
#include <cstdio>
#include <cstring>
#include <vector>

#include "heap/alloc.h"

int main() {
  std::vector<void*> arr1;
  int num1 = 0;
  char letter = 0;
  if (std::scanf("%d %c", &num1, &letter) != 2) return 1;
  select_mode(letter);
  std::vector<char> arr2;
  while (num1 != -1) {
    char c = 0;
    if (std::scanf("%c", &c) != 1) break;
    if (c == 's') {
      arr2.clear();
      int ch;
      while ((ch = std::getchar()) != '\n' && ch != EOF) arr2.push_back(static_cast<char>(ch));
      void* p = m_malloc(arr2.size());
      if (p != nullptr) std::memcpy(p, arr2.data(), strnlen(arr2.data(), arr2.size()));
      arr1.push_back(p);
    } else if (c == 'f') {
      int i = 0, n = 0;
      if (std::scanf("%d %d", &i, &n) != 2) break;
      if (void* p = m_realloc(arr1[static_cast<std::size_t>(i)], static_cast<std::size_t>(n))) {
        arr1[static_cast<std::size_t>(i)] = p;
      }
    } else if (c == 'r') {
      int n = 0;
      if (std::scanf("%d", &n) != 1) break;
      arr1.push_back(m_malloc(static_cast<std::size_t>(n)));
    }
    --num1;
  }
  for (meta_struct* b = meta1; b != nullptr; b = meta_next(b)) {
    if (meta_free(b) != 0) {
      std::printf("%d %zu\n", meta_free(b), meta_size(b));
    } else {
      const char* text = static_cast<const char*>(meta_payload(b));
      std::printf("%d %zu%.*s\n", meta_free(b), meta_size(b),
                  static_cast<int>(strnlen(text, meta_size(b))), text);
    }
  }
  return 0;
}
