// Memory for tables that grow big: the entry table and the views' tables of
// entries and blocks. From 2 MiB on they are asked to use huge pages where
// the system offers them, as the heap is: a random read in a table of
// millions of slots on small pages misses the TLB as often as not.
#pragma once

#include <cstddef>

void* big_table_allocate(std::size_t bytes);  // throws std::bad_alloc
void big_table_free(void* p);

template <typename T>
struct big_table_allocator {
  using value_type = T;
  big_table_allocator() = default;
  template <typename U>
  big_table_allocator(const big_table_allocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(big_table_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { big_table_free(p); }
  friend bool operator==(const big_table_allocator&, const big_table_allocator&) { return true; }
};
