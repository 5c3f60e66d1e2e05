// A read-only picture of the heap: the block list as plain values, for the
// report and every other rendering, so that none of them reads header bytes
// or raw addresses itself.
//
// The view walks the list through the header accessors of alloc.h and never
// writes a byte of the heap. It is a snapshot of nothing: it reads the heap
// as it is when iterated, so it must not be kept across an allocator call.
//
//   for (const block_view& b : heap_view()) ...
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

#include "heap/alloc.h"
#include "heap/free_index.h"
#include "heap/program_break.h"

// One block, as the report and the pictures show it.
struct block_view {
  std::size_t offset;  // of its header, in bytes from the start of the heap
  std::size_t space;   // bytes from the end of its header to the next header or the break
  std::size_t size;    // the recorded size; never more than `space`
  bool free;
  // For a block in use, its payload up to the first zero byte or the recorded
  // size, whichever comes first; empty for a free block.
  std::string_view text;
};

// A payload's text: its bytes up to the first zero byte or `size`.
inline std::string_view text_of(const meta_struct* m, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(m) + H;
  // Many a block in use holds no text: it starts with a zero byte.
  const void* zero = size == 0 || *text == 0 ? text : std::memchr(text, 0, size);
  return {text,
          zero == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(zero) - text)};
}

// One mapped entry, outside the block list, as the report shows it.
struct mapping_view {
  std::size_t size;       // the recorded size: the request after the alignment
  std::size_t length;     // the mapping's bytes: the size and a header, in whole pages
  std::string_view text;  // its payload up to the first zero byte or the size
};

// The mappings held, oldest first; nothing unless a mapping threshold is set.
//   for (const mapping_view& m : mapped_entries()) ...
class mapped_entries {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = mapping_view;
    using difference_type = std::ptrdiff_t;
    using reference = mapping_view;
    using pointer = void;

    iterator() = default;
    explicit iterator(const meta_struct* m) : m_(m) {}
    mapping_view operator*() const {
      const std::size_t size = meta_size(m_);
      return {size, static_cast<std::size_t>(mapping_length(size)), text_of(m_, size)};
    }
    iterator& operator++() {
      m_ = meta_next(m_);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.m_ == b.m_; }

   private:
    const meta_struct* m_ = nullptr;
  };
  iterator begin() const { return iterator(map1); }
  iterator end() const { return iterator(); }
  bool empty() const { return map1 == nullptr; }
};

class heap_view {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = block_view;
    using difference_type = std::ptrdiff_t;
    using reference = block_view;
    using pointer = void;

    iterator() = default;

    block_view operator*() const {
      const unsigned char* header = bytes(block_);
      const meta_struct* next = meta_next(block_);
      const unsigned char* end = next != nullptr ? bytes(next) : top_;
      block_view b;
      b.offset = static_cast<std::size_t>(header - base_);
      b.space = static_cast<std::size_t>(end - header) - H;
      b.size = meta_size(block_);
      b.free = meta_free(block_) != 0;
      b.text = b.free ? std::string_view() : text_of(block_, b.size);
      return b;
    }
    iterator& operator++() {
      // Headers lie in address order, so a walk streams through the heap:
      // asking early for the bytes some blocks ahead hides their misses.
      // A prefetch past the break is only a wasted hint.
      __builtin_prefetch(bytes(block_) + prefetch_distance);
      block_ = meta_next(block_);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.block_ == b.block_; }

   private:
    friend class heap_view;
    iterator(const meta_struct* block, const unsigned char* base, const unsigned char* top)
        : block_(block), base_(base), top_(top) {}
    static const unsigned char* bytes(const meta_struct* m) {
      return reinterpret_cast<const unsigned char*>(m);
    }

    static constexpr std::size_t prefetch_distance = 8192;
    const meta_struct* block_ = nullptr;
    const unsigned char* base_ = nullptr;
    const unsigned char* top_ = nullptr;
  };

  heap_view()
      : first_(meta1),
        base_(static_cast<const unsigned char*>(break_base())),
        top_(static_cast<const unsigned char*>(break_current())) {}

  iterator begin() const { return {first_, base_, top_}; }
  // One block of the list, as the iterator shows it: for observers, which
  // hear of blocks by their headers. The block must be in the list, or have
  // just left it with its header intact (a trimmed or absorbed block, as its
  // event reports it).
  block_view block(const meta_struct* m) const { return *iterator(m, base_, top_); }
  // Where a header lies, in bytes from the start of the heap.
  std::size_t offset(const meta_struct* m) const {
    return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(m) - base_);
  }
  iterator end() const { return {nullptr, base_, top_}; }
  bool empty() const { return first_ == nullptr; }

  // The largest recorded size of a free block; 0 when none is free.
  std::size_t largest_free() const { return free_index_largest(); }

  // The break's height: every byte of the heap, headers included.
  std::size_t height() const { return static_cast<std::size_t>(top_ - base_); }

 private:
  const meta_struct* first_;
  const unsigned char* base_;
  const unsigned char* top_;
};
