// Nodes of one size handed out and taken back without the general
// allocator: a tree that erases and inserts a node for most decisions keeps
// reusing the same few nodes.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

class node_pool {
 public:
  node_pool() = default;
  node_pool(const node_pool&) = delete;
  node_pool& operator=(const node_pool&) = delete;

  // A node of `size` bytes; every request to one pool must ask the same size.
  void* take(std::size_t size) {
    if (free_ != nullptr) {
      link* node = free_;
      free_ = node->next;
      return node;
    }
    if (left_ == 0) {
      chunks_.push_back(std::make_unique<slot[]>(chunk_nodes(size)));
      next_ = reinterpret_cast<std::byte*>(chunks_.back().get());
      left_ = chunk_nodes(size);
    }
    void* node = next_;
    next_ += slots(size) * sizeof(slot);
    --left_;
    return node;
  }
  void give(void* node) {
    auto* l = ::new (node) link;
    l->next = free_;
    free_ = l;
  }

 private:
  struct link {
    link* next;
  };
  struct alignas(std::max_align_t) slot {
    std::byte bytes[alignof(std::max_align_t)];
  };
  static std::size_t slots(std::size_t size) {
    const std::size_t least = size < sizeof(link) ? sizeof(link) : size;
    return (least + sizeof(slot) - 1) / sizeof(slot);
  }
  static std::size_t chunk_nodes(std::size_t size) { return 4096 / slots(size); }

  std::vector<std::unique_ptr<slot[]>> chunks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  link* free_ = nullptr;
};

// For node-based containers: single nodes come from the pool, anything else
// from the general allocator.
template <typename T>
struct pool_allocator {
  using value_type = T;
  explicit pool_allocator(node_pool& pool) : pool_(&pool) {}
  template <typename U>
  pool_allocator(const pool_allocator<U>& other) : pool_(other.pool_) {}
  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(pool_->take(sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (n == 1) {
      pool_->give(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  friend bool operator==(const pool_allocator& a, const pool_allocator& b) {
    return a.pool_ == b.pool_;
  }

  node_pool* pool_;
};
