#include "free_index.h"

#include "alloc.h"
#include "program_break.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {

using node_id = std::uint32_t;
constexpr node_id none = 0;

struct node {
  std::uintptr_t address;
  std::size_t size;
  // The largest size in each child's subtree (address order only). Kept in
  // the parent, so an update on the way back up never touches the sibling.
  std::size_t left_largest;
  std::size_t right_largest;
  node_id left;
  node_id right;
  std::uint32_t priority;  // a treap: priorities form a max-heap
};
static_assert(sizeof(node) == 48);

// Nodes live in one array in reserved address space, so growth never copies
// them and memory is committed only as far as nodes have been used; freed
// nodes are reused first.
class node_pool {
 public:
  node& operator[](node_id id) { return nodes_[id]; }
  node_id make() {
    if (free_list_ != none) {
      const node_id id = free_list_;
      free_list_ = nodes_[id].left;
      return id;
    }
    if (next_ == capacity_) std::abort();  // cannot happen: see clear()
    return static_cast<node_id>(next_++);
  }
  void release(node_id id) {
    nodes_[id].left = free_list_;
    free_list_ = id;
  }
  // Empties the pool, with room for as many nodes as a heap of `heap_limit`
  // bytes can have free blocks: each block spans more than H bytes, and no two
  // free blocks are neighbours.
  void clear(std::size_t heap_limit) {
    const std::size_t needed = heap_limit / (2 * (H + 1)) + 2;
    if (nodes_ != nullptr && needed > capacity_) {
      munmap(nodes_, capacity_ * sizeof(node));
      nodes_ = nullptr;
    }
    if (nodes_ == nullptr) {
      capacity_ = needed > min_capacity ? needed : min_capacity;
      void* p = mmap(nullptr, capacity_ * sizeof(node), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      nodes_ = p == MAP_FAILED ? nullptr : static_cast<node*>(p);
      if (nodes_ == nullptr) capacity_ = 1;
    } else if (next_ > 1) {
      madvise(nodes_, next_ * sizeof(node), MADV_DONTNEED);
    }
    next_ = 1;  // id 0 stands for no node
    free_list_ = none;
  }
  std::size_t bytes() const { return next_ * sizeof(node); }

 private:
  static constexpr std::size_t min_capacity = 1 << 16;
  node* nodes_ = nullptr;
  std::size_t capacity_ = 1;
  std::size_t next_ = 1;
  node_id free_list_ = none;
};

node_pool pool;
node_id root = none;
int index_mode = -1;
std::size_t count = 0;
std::uint32_t random_state = 2463534242u;

std::uint32_t next_priority() {
  random_state ^= random_state << 13;
  random_state ^= random_state >> 17;
  random_state ^= random_state << 5;
  return random_state;
}

bool by_size() { return index_mode == 2; }

// Tree order: by address, or by (size, address) for best fit.
bool before(std::size_t size_a, std::uintptr_t address_a, std::size_t size_b,
            std::uintptr_t address_b) {
  if (by_size() && size_a != size_b) return size_a < size_b;
  return address_a < address_b;
}
bool before(const node& a, const node& b) { return before(a.size, a.address, b.size, b.address); }

std::size_t largest_in(node_id id) {
  if (id == none) return 0;
  const node& n = pool[id];
  std::size_t top = n.size;
  if (n.left_largest > top) top = n.left_largest;
  if (n.right_largest > top) top = n.right_largest;
  return top;
}
void set_left(node_id t, node_id child) {
  pool[t].left = child;
  pool[t].left_largest = largest_in(child);
}
void set_right(node_id t, node_id child) {
  pool[t].right = child;
  pool[t].right_largest = largest_in(child);
}

// Splits subtree t into the nodes ordered before `key` and the rest.
void split(node_id t, const node& key, node_id& low, node_id& high) {
  if (t == none) {
    low = high = none;
    return;
  }
  node_id part = none;
  if (before(pool[t], key)) {
    split(pool[t].right, key, part, high);
    set_right(t, part);
    low = t;
  } else {
    split(pool[t].left, key, low, part);
    set_left(t, part);
    high = t;
  }
}

// Joins two subtrees where every node of `low` is ordered before `high`.
node_id join(node_id low, node_id high) {
  if (low == none) return high;
  if (high == none) return low;
  if (pool[low].priority > pool[high].priority) {
    set_right(low, join(pool[low].right, high));
    return low;
  }
  set_left(high, join(low, pool[high].left));
  return high;
}

node_id insert(node_id t, node_id x) {
  if (t == none) return x;
  if (pool[x].priority > pool[t].priority) {
    node_id low = none;
    node_id high = none;
    split(t, pool[x], low, high);
    set_left(x, low);
    set_right(x, high);
    return x;
  }
  if (before(pool[x], pool[t])) {
    set_left(t, insert(pool[t].left, x));
  } else {
    set_right(t, insert(pool[t].right, x));
  }
  return t;
}

node_id erase(node_id t, std::size_t size, std::uintptr_t address) {
  if (t == none) return none;
  const node& n = pool[t];
  if (n.address == address && (!by_size() || n.size == size)) {
    const node_id rest = join(n.left, n.right);
    pool.release(t);
    --count;
    return rest;
  }
  if (before(size, address, n.size, n.address)) {
    set_left(t, erase(n.left, size, address));
  } else {
    set_right(t, erase(n.right, size, address));
  }
  return t;
}

// The path from the root to the node the last search found, so the update
// that follows a search (a split remainder) needs no second descent. Any
// change to the tree's shape forgets it.
constexpr int max_path = 256;
node_id path[max_path];
int path_length = 0;  // path[path_length - 1] is the node found; 0 or less: none

void forget_path() { path_length = 0; }

// The same update, recursively, for a tree too deep for the path buffer.
void move_recursive(node_id t, std::uintptr_t address, std::uintptr_t new_address,
                    std::size_t new_size) {
  if (t == none) return;
  node& n = pool[t];
  if (n.address == address) {
    n.address = new_address;
    n.size = new_size;
  } else if (address < n.address) {
    move_recursive(n.left, address, new_address, new_size);
    n.left_largest = largest_in(n.left);
  } else {
    move_recursive(n.right, address, new_address, new_size);
    n.right_largest = largest_in(n.right);
  }
}

// Gives the node at `address` a new address and size that keep its place in
// address order, then mends the largest sizes above it as far as they change.
void move_in_place(std::uintptr_t address, std::uintptr_t new_address, std::size_t new_size) {
  if (path_length <= 0 || pool[path[path_length - 1]].address != address) {
    path_length = 0;
    for (node_id t = root; t != none; t = address < pool[t].address ? pool[t].left : pool[t].right) {
      if (path_length == max_path) {
        forget_path();
        move_recursive(root, address, new_address, new_size);
        return;
      }
      path[path_length++] = t;
      if (pool[t].address == address) break;
    }
    if (path_length == 0 || pool[path[path_length - 1]].address != address) {
      forget_path();
      return;
    }
  }
  node_id child = path[path_length - 1];
  pool[child].address = new_address;
  pool[child].size = new_size;
  for (int i = path_length - 2; i >= 0; --i) {
    node& parent = pool[path[i]];
    const std::size_t top = largest_in(child);
    std::size_t& kept = parent.left == child ? parent.left_largest : parent.right_largest;
    if (kept == top) break;
    kept = top;
    child = path[i];
  }
  forget_path();
}

// Follows one step of a search and remembers it.
void record(node_id t) {
  if (path_length >= 0 && path_length < max_path) {
    path[path_length++] = t;
  } else {
    path_length = -1;  // too deep to remember
  }
}

meta_struct* block_at(std::uintptr_t address) { return reinterpret_cast<meta_struct*>(address); }
std::uintptr_t address_of(const meta_struct* block) {
  return reinterpret_cast<std::uintptr_t>(block);
}

// The leftmost node whose size is at least n.
meta_struct* first_fit(std::size_t n) {
  node_id t = root;
  path_length = 0;
  if (t == none || largest_in(t) < n) return nullptr;
  for (;;) {
    record(t);
    const node& x = pool[t];
    if (x.left != none && x.left_largest >= n) {
      t = x.left;
    } else if (x.size >= n) {
      return block_at(x.address);
    } else {
      t = x.right;
    }
  }
}

// The leftmost node holding the largest size of all.
meta_struct* worst_fit(std::size_t n) {
  node_id t = root;
  const std::size_t top = largest_in(t);
  path_length = 0;
  if (t == none || top < n) return nullptr;
  for (;;) {
    record(t);
    const node& x = pool[t];
    if (x.left != none && x.left_largest == top) {
      t = x.left;
    } else if (x.size == top) {
      return block_at(x.address);
    } else {
      t = x.right;
    }
  }
}

// The first node in (size, address) order with size at least n.
meta_struct* best_fit(std::size_t n) {
  node_id t = root;
  meta_struct* found = nullptr;
  while (t != none) {
    const node& x = pool[t];
    if (x.size >= n) {
      found = block_at(x.address);
      t = x.left;
    } else {
      t = x.right;
    }
  }
  return found;
}

}  // namespace

void free_index_reset(int mode) {
#ifdef HEAPFIT_PLAIN_WALK
  mode = -1;  // the plain reference build keeps no index
#endif
  index_mode = mode == 1 || mode == 2 || mode == 3 ? mode : -1;
  pool.clear(break_limit());
  forget_path();
  root = none;
  count = 0;
}

void free_index_add(meta_struct* block, std::size_t size) {
  if (index_mode == -1) return;
  forget_path();
  const node_id id = pool.make();
  pool[id] = node{address_of(block), size, 0, 0, none, none, next_priority()};
  root = insert(root, id);
  ++count;
}

void free_index_remove(meta_struct* block, std::size_t size) {
  if (index_mode == -1) return;
  forget_path();
  root = erase(root, size, address_of(block));
}

void free_index_replace(meta_struct* old_block, std::size_t old_size, meta_struct* new_block,
                        std::size_t new_size) {
  if (index_mode == -1) return;
  if (by_size()) {
    free_index_remove(old_block, old_size);
    free_index_add(new_block, new_size);
  } else {
    move_in_place(address_of(old_block), address_of(new_block), new_size);
  }
}

meta_struct* free_index_find(std::size_t size) {
  switch (index_mode) {
    case 1:
      return first_fit(size);
    case 2:
      return best_fit(size);
    case 3:
      return worst_fit(size);
    default:
      return nullptr;
  }
}

std::size_t free_index_count() { return count; }
std::size_t free_index_bytes() { return pool.bytes(); }
