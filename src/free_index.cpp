#include "free_index.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <set>
#include <utility>

namespace {

struct free_block {
  std::uintptr_t address;
  std::size_t size;
};

struct by_address {
  bool operator()(const free_block& a, const free_block& b) const { return a.address < b.address; }
};

// Each node of the address-ordered tree also knows the largest size below it.
template <class Node_CItr, class Node_Itr, class Cmp_Fn, class Alloc>
struct largest_below {
  using metadata_type = std::size_t;

  void operator()(Node_Itr node, Node_CItr end) {
    std::size_t largest = (**node).size;
    const Node_Itr left = node.get_l_child();
    const Node_Itr right = node.get_r_child();
    if (left != end && left.get_metadata() > largest) largest = left.get_metadata();
    if (right != end && right.get_metadata() > largest) largest = right.get_metadata();
    const_cast<metadata_type&>(node.get_metadata()) = largest;
  }

  virtual Node_CItr node_begin() const = 0;
  virtual Node_CItr node_end() const = 0;
  virtual ~largest_below() = default;
};

using address_tree = __gnu_pbds::tree<free_block, __gnu_pbds::null_type, by_address,
                                      __gnu_pbds::rb_tree_tag, largest_below>;
// (size, address): the first entry at or after (n, 0) is the best fit.
using size_set = std::set<std::pair<std::size_t, std::uintptr_t>>;

int index_mode = -1;
address_tree by_addr;  // first and worst fit
size_set by_size;      // best fit
std::size_t count = 0;

std::uintptr_t key(const meta_struct* block) { return reinterpret_cast<std::uintptr_t>(block); }
meta_struct* block_at(std::uintptr_t address) { return reinterpret_cast<meta_struct*>(address); }

std::size_t largest(address_tree::node_const_iterator node) {
  return node == by_addr.node_end() ? 0 : node.get_metadata();
}

// The leftmost node whose size is at least n, by the largest size in each subtree.
meta_struct* first_fit(std::size_t n) {
  auto node = by_addr.node_begin();
  if (node == by_addr.node_end() || largest(node) < n) return nullptr;
  for (;;) {
    const auto left = node.get_l_child();
    if (left != by_addr.node_end() && largest(left) >= n) {
      node = left;
    } else if ((**node).size >= n) {
      return block_at((**node).address);
    } else {
      node = node.get_r_child();
    }
  }
}

// The leftmost node holding the largest size of all.
meta_struct* worst_fit(std::size_t n) {
  auto node = by_addr.node_begin();
  const std::size_t top = largest(node);
  if (node == by_addr.node_end() || top < n) return nullptr;
  for (;;) {
    const auto left = node.get_l_child();
    if (left != by_addr.node_end() && largest(left) == top) {
      node = left;
    } else if ((**node).size == top) {
      return block_at((**node).address);
    } else {
      node = node.get_r_child();
    }
  }
}

}  // namespace

void free_index_reset(int mode) {
  index_mode = mode;
  by_addr.clear();
  by_size.clear();
  count = 0;
}

void free_index_add(meta_struct* block, std::size_t size) {
  if (index_mode == 1 || index_mode == 3) {
    by_addr.insert(free_block{key(block), size});
  } else if (index_mode == 2) {
    by_size.emplace(size, key(block));
  } else {
    return;
  }
  ++count;
}

void free_index_remove(meta_struct* block, std::size_t size) {
  std::size_t removed = 0;
  if (index_mode == 1 || index_mode == 3) {
    removed = by_addr.erase(free_block{key(block), size}) ? 1 : 0;
  } else if (index_mode == 2) {
    removed = by_size.erase({size, key(block)});
  }
  count -= removed;
}

meta_struct* free_index_find(std::size_t size) {
  switch (index_mode) {
    case 1:
      return first_fit(size);
    case 2: {
      const auto it = by_size.lower_bound({size, 0});
      return it == by_size.end() ? nullptr : block_at(it->second);
    }
    case 3:
      return worst_fit(size);
    default:
      return nullptr;
  }
}

std::size_t free_index_count() { return count; }
