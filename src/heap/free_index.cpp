#include "heap/free_index.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <type_traits>
#include <vector>

namespace {

// A B+ tree of the free blocks. Leaves hold the blocks in tree order: in
// address order the addresses and sizes in arrays of their own, so that a
// scan of the sizes reads no address; in size order each entry whole,
// so that making room for one, or closing its gap, moves one array. Each
// inner node knows, per child, the child's smallest entry, how many entries
// are below it and, in address order, the largest size below it. The code is
// instantiated once per order (by_size: (size, address), for best and worst
// fit; otherwise address, for first fit), so no comparison asks which.
struct entry {
  std::uintptr_t address;
  std::size_t size;
};

constexpr int inner_capacity = 16;
constexpr int inner_minimum = inner_capacity / 2;
constexpr int most_height = 40;  // far more levels than memory can fill

// Past its count, a node keeps sizes of `filler`: in address order 0 (size
// in a leaf, largest in an inner node), so that the largest size is a scan of
// fixed length; in size order's leaves the largest size there is, so that a
// binary search needs no test of the count.
template <int n, std::size_t fill>
struct leaf_of {
  static constexpr int capacity = n;
  static constexpr int minimum = n / 2;
  static constexpr std::size_t filler = fill;
  int count = 0;
  // One spare slot each while a full leaf splits.
  std::uintptr_t address[n + 1];
  std::size_t size[n + 1];
};
template <int n, std::size_t fill>
struct entry_leaf {
  static constexpr int capacity = n;
  static constexpr int minimum = n / 2;
  static constexpr std::size_t filler = fill;
  int count = 0;
  entry item[n + 1];
};
// Size order's leaves are wider: a leaf takes a binary search, where address
// order scans the sizes (for the first that fits, or for a new largest).
template <bool by_size>
using leaf = std::conditional_t<by_size, entry_leaf<56, SIZE_MAX>, leaf_of<16, 0>>;

struct inner {
  int count = 0;
  void* child[inner_capacity + 1];                 // leaves when this node is at height 1
  std::uintptr_t low_address[inner_capacity + 1];  // of the smallest entry below each child
  std::size_t low_size[inner_capacity + 1];
  std::size_t largest[inner_capacity + 1];  // kept in address order only
  // The largest of each group of four children, so that a new largest or a
  // search for the first that fits reads a group and not every child.
  std::size_t group[inner_capacity / 4];
  std::size_t below[inner_capacity + 1];  // entries in the child's subtree
};

void* root = nullptr;
int height = 0;  // 0: the root is a leaf
int index_mode = -1;
// Best and worst fit keep (size, address) order, first fit address order.
bool by_size_mode(int mode) { return mode == 2 || mode == 3; }
// The order of the tree kept: (size, key) for best and worst fit and for
// first fit over a list in size order (which is then best fit); key order
// otherwise.
bool by_size_tree = false;
std::size_t count = 0;
std::size_t bytes = 0;

// The cached descent path to one entry: at each height h from the root's
// down to 1, the node and the child taken; then the leaf and the slot in it.
// A search that finds a block leaves its path here (path_valid), so that
// taking the block (a remove or replace of that very entry) needs no second
// descent. Any change to the tree invalidates it.
inner* path_node[most_height + 1];
int path_child[most_height + 1];
void* path_leaf = nullptr;
int path_slot = 0;
bool path_valid = false;

using wide = unsigned __int128;

template <bool by_size>
bool before(entry a, entry b) {
  if constexpr (by_size) {
    return ((wide{a.size} << 64) | a.address) < ((wide{b.size} << 64) | b.address);
  } else {
    return a.address < b.address;
  }
}
bool same(entry a, entry b) { return a.address == b.address && a.size == b.size; }

template <bool by_size>
leaf<by_size>* as_leaf(void* node) {
  return static_cast<leaf<by_size>*>(node);
}
template <bool by_size>
leaf<by_size>* leaf_on_path() {
  return as_leaf<by_size>(path_leaf);
}
inner* as_inner(void* node) { return static_cast<inner*>(node); }

template <int n, std::size_t f>
entry at(const leaf_of<n, f>* l, int i) {
  return entry{l->address[i], l->size[i]};
}
template <int n, std::size_t f>
entry at(const entry_leaf<n, f>* l, int i) {
  return l->item[i];
}
template <int n, std::size_t f>
void put(leaf_of<n, f>* l, int i, entry e) {
  l->address[i] = e.address;
  l->size[i] = e.size;
}
template <int n, std::size_t f>
void put(entry_leaf<n, f>* l, int i, entry e) {
  l->item[i] = e;
}
template <int n, std::size_t f>
std::size_t& size_at(leaf_of<n, f>* l, int i) {
  return l->size[i];
}
template <int n, std::size_t f>
std::size_t& size_at(entry_leaf<n, f>* l, int i) {
  return l->item[i].size;
}
entry low_of(const inner* n, int i) { return entry{n->low_address[i], n->low_size[i]}; }
void set_low(inner* n, int i, entry e) {
  n->low_address[i] = e.address;
  n->low_size[i] = e.size;
}

template <bool by_size>
leaf<by_size>* new_leaf() {
  bytes += sizeof(leaf<by_size>);
  leaf<by_size>* l = new leaf<by_size>();
  if (leaf<by_size>::filler != 0) {
    for (int i = 0; i <= leaf<by_size>::capacity; ++i) size_at(l, i) = leaf<by_size>::filler;
  }
  return l;
}
inner* new_inner() {
  bytes += sizeof(inner);
  return new inner();
}
template <class L>
void delete_leaf(L* l) {
  bytes -= sizeof(L);
  delete l;
}
void delete_inner(inner* n) {
  bytes -= sizeof(inner);
  delete n;
}

template <bool by_size>
void destroy(void* node, int h) {
  if (node == nullptr) return;
  if (h == 0) {
    delete_leaf(as_leaf<by_size>(node));
    return;
  }
  inner* n = as_inner(node);
  for (int i = 0; i < n->count; ++i) destroy<by_size>(n->child[i], h - 1);
  delete_inner(n);
}

// Four running maxima over all n slots, so that the compares neither wait on
// one another nor on the count.
template <int n>
std::size_t largest_in(const std::size_t* sizes) {
  static_assert(n % 4 == 0);
  std::size_t top[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; i += 4) {
    for (int k = 0; k < 4; ++k) top[k] = sizes[i + k] > top[k] ? sizes[i + k] : top[k];
  }
  const std::size_t a = top[0] > top[1] ? top[0] : top[1];
  const std::size_t b = top[2] > top[3] ? top[2] : top[3];
  return a > b ? a : b;
}
template <bool by_size>
std::size_t largest_of(void* node, int h) {
  if constexpr (by_size) {
    return 0;  // kept in address order only
  } else {
    if (h == 0) return largest_in<leaf<by_size>::capacity>(as_leaf<by_size>(node)->size);
    return largest_in<inner_capacity / 4>(as_inner(node)->group);
  }
}
// The group of child i; a child's place is never negative.
int group_of(int i) { return static_cast<int>(static_cast<unsigned>(i) / 4); }
// Brings group g of n up to date with its children's largest sizes.
void regroup(inner* n, int g) { n->group[g] = largest_in<4>(n->largest + 4 * g); }
void regroup(inner* n) {
  for (int g = 0; g < inner_capacity / 4; ++g) regroup(n, g);
}

template <bool by_size>
entry lowest_of(void* node, int h) {
  return h == 0 ? at(as_leaf<by_size>(node), 0) : low_of(as_inner(node), 0);
}
template <bool by_size>
int count_of(void* node, int h) {
  return h == 0 ? as_leaf<by_size>(node)->count : as_inner(node)->count;
}
template <bool by_size>
std::size_t entries_of(void* node, int h) {
  if (h == 0) return static_cast<std::size_t>(as_leaf<by_size>(node)->count);
  const inner* n = as_inner(node);
  std::size_t total = 0;
  for (int i = 0; i < n->count; ++i) total += n->below[i];
  return total;
}

// Refreshes what inner node n knows of its child i.
template <bool by_size>
void mend(inner* n, int i, int h) {
  set_low(n, i, lowest_of<by_size>(n->child[i], h - 1));
  if (!by_size) {
    n->largest[i] = largest_of<by_size>(n->child[i], h - 1);
    // The spare child of an overfull node is in no group until it splits.
    if (i < inner_capacity) regroup(n, group_of(i));
  }
  n->below[i] = entries_of<by_size>(n->child[i], h - 1);
}

// The largest power of two not above n: steps from it down sum to n or more,
// enough for a search among n items.
constexpr int top_step(int n) {
  int step = 1;
  while (step * 2 <= n) step *= 2;
  return step;
}

// The number of entries of size order's leaf l whose size is below `size`,
// by binary search. The slots past the count hold the filler, above every
// size, so no probe asks for the count; the first three halvings stay within
// the slots, and only a full leaf below `size` throughout leads past them, to
// its end.
[[gnu::always_inline]] inline int count_below(const leaf<true>* l, std::size_t size) {
  static_assert(leaf<true>::capacity == 56 && leaf<true>::filler == SIZE_MAX);
  const entry* const s = l->item;
  const entry* p = s;
  p = p[31].size < size ? p + 32 : p;
  p = p[15].size < size ? p + 16 : p;
  p = p[7].size < size ? p + 8 : p;
  if (p != s + 56) {
    p = p[3].size < size ? p + 4 : p;
    p = p[1].size < size ? p + 2 : p;
    p = p[0].size < size ? p + 1 : p;
  }
  return static_cast<int>(p - s);
}

// The first slot of l whose entry is not before e.
template <bool by_size>
[[gnu::always_inline]] inline int slot_for(const leaf<by_size>* l, entry e) {
  int i = 0;
  const int n = l->count;
  if constexpr (by_size) {
    // By size alone, a word a probe; those of equal size (worst fit leaves
    // many) by binary search on the address.
    i = count_below(l, e.size);
    if (i == n || l->item[i].size != e.size || !(l->item[i].address < e.address)) return i;
    const entry* const ties =
        std::lower_bound(l->item + i + 1, l->item + n, e,
                         [](const entry& a, const entry& b) { return before<true>(a, b); });
    return static_cast<int>(ties - l->item);
  }
  for (int step = top_step(leaf<by_size>::capacity); step > 0; step /= 2) {
    const int probe = i + step - 1;
    if (probe < n && before<by_size>(at(l, probe), e)) i += step;
  }
  return i;
}

// The child of n whose range holds e: the last one whose smallest entry is
// not after e (the first when e is before them all).
template <bool by_size>
int child_for(const inner* n, entry e) {
  int i = 1;
  for (int step = top_step(inner_capacity - 1); step > 0; step /= 2) {
    const int probe = i + step - 1;
    if (probe < n->count && !before<by_size>(e, low_of(n, probe))) i += step;
  }
  return i - 1;
}

// Walks from the root to the slot where e is or would go, caching the path.
template <bool by_size>
[[gnu::always_inline]] inline void descend(entry e) {
  void* node = root;
  for (int h = height; h > 0; --h) {
    inner* n = as_inner(node);
    const int i = child_for<by_size>(n, e);
    path_node[h] = n;
    path_child[h] = i;
    node = n->child[i];
  }
  path_leaf = node;
  path_slot = slot_for<by_size>(leaf_on_path<by_size>(), e);
}

// find_path's own descent, out of line: most paths are left by a search.
template <bool by_size>
[[gnu::noinline]] bool find_path_by_descent(entry e) {
  descend<by_size>(e);
  return path_slot < leaf_on_path<by_size>()->count &&
         same(at(leaf_on_path<by_size>(), path_slot), e);
}
// Leaves the cached path at e's slot, reusing the last search's path when it
// led to e; false when the tree does not hold e.
template <bool by_size>
[[gnu::always_inline]] inline bool find_path(entry e) {
  const bool reuse = path_valid && path_slot < leaf_on_path<by_size>()->count &&
                     same(at(leaf_on_path<by_size>(), path_slot), e);
  path_valid = false;
  return reuse || find_path_by_descent<by_size>(e);
}

template <int n, std::size_t f>
void leaf_insert(leaf_of<n, f>* l, int i, entry e) {
  for (int k = l->count; k > i; --k) {
    l->address[k] = l->address[k - 1];
    l->size[k] = l->size[k - 1];
  }
  put(l, i, e);
  ++l->count;
}
template <int n, std::size_t f>
void leaf_insert(entry_leaf<n, f>* l, int i, entry e) {
  if (i < l->count) {
    std::memmove(l->item + i + 1, l->item + i,
                 sizeof(entry) * static_cast<std::size_t>(l->count - i));
  }
  l->item[i] = e;
  ++l->count;
}
template <int n, std::size_t f>
void leaf_erase(leaf_of<n, f>* l, int i) {
  for (--l->count; i < l->count; ++i) {
    l->address[i] = l->address[i + 1];
    l->size[i] = l->size[i + 1];
  }
  l->size[l->count] = f;
}
template <int n, std::size_t f>
void leaf_erase(entry_leaf<n, f>* l, int i) {
  --l->count;
  if (i < l->count) {
    std::memmove(l->item + i, l->item + i + 1,
                 sizeof(entry) * static_cast<std::size_t>(l->count - i));
  }
  l->item[l->count].size = f;
}

void copy_children(inner* to, int to_at, const inner* from, int from_at, int n) {
  for (int k = 0; k < n; ++k) {
    to->child[to_at + k] = from->child[from_at + k];
    to->low_address[to_at + k] = from->low_address[from_at + k];
    to->low_size[to_at + k] = from->low_size[from_at + k];
    to->largest[to_at + k] = from->largest[from_at + k];
    to->below[to_at + k] = from->below[from_at + k];
  }
}
template <class L>
void copy_entries(L* to, int to_at, const L* from, int from_at, int n) {
  for (int k = 0; k < n; ++k) put(to, to_at + k, at(from, from_at + k));
}

// Cuts the node at height h down to its first n entries or children.
template <bool by_size>
void shrink(void* node, int h, int n) {
  if (h == 0) {
    leaf<by_size>* l = as_leaf<by_size>(node);
    for (int k = n; k < l->count; ++k) size_at(l, k) = leaf<by_size>::filler;
    l->count = n;
  } else {
    inner* x = as_inner(node);
    for (int k = n; k < x->count; ++k) x->largest[k] = 0;
    x->count = n;
    if (!by_size) regroup(x);
  }
}

// Splits an overfull node in two; returns the new right half.
template <bool by_size>
void* split(void* node, int h) {
  if (h == 0) {
    leaf<by_size>* l = as_leaf<by_size>(node);
    leaf<by_size>* right = new_leaf<by_size>();
    right->count = l->count / 2;
    copy_entries(right, 0, l, l->count - right->count, right->count);
    shrink<by_size>(l, 0, l->count - right->count);
    return right;
  }
  inner* n = as_inner(node);
  inner* right = new_inner();
  right->count = n->count / 2;
  copy_children(right, 0, n, n->count - right->count, right->count);
  shrink<by_size>(n, h, n->count - right->count);
  if (!by_size) regroup(right);
  return right;
}

// Child i of n has gained e, and did not split: its augmented data takes e in.
template <bool by_size>
[[gnu::always_inline]] inline void count_in(inner* n, int i, entry e) {
  ++n->below[i];
  if (!by_size && e.size > n->largest[i]) {
    n->largest[i] = e.size;
    if (e.size > n->group[group_of(i)]) n->group[group_of(i)] = e.size;
  }
  if (before<by_size>(e, low_of(n, i))) set_low(n, i, e);
}

// The rest of an insert whose leaf overflowed: splits up the path as far as
// nodes overflow, then brings the augmented data above up to date. Out of
// line, so that an insert that fits its leaf keeps a small frame.
template <bool by_size>
[[gnu::noinline]] void insert_overflow(entry e) {
  void* right = split<by_size>(leaf_on_path<by_size>(), 0);
  for (int h = 1; h <= height; ++h) {
    inner* n = path_node[h];
    const int i = path_child[h];
    if (right == nullptr) {
      count_in<by_size>(n, i, e);
      continue;
    }
    mend<by_size>(n, i, h);
    for (int k = n->count; k > i + 1; --k) copy_children(n, k, n, k - 1, 1);
    n->child[i + 1] = right;
    ++n->count;
    mend<by_size>(n, i + 1, h);
    if (!by_size) regroup(n);
    right = n->count > inner_capacity ? split<by_size>(n, h) : nullptr;
  }
  if (right != nullptr) {
    inner* top = new_inner();
    top->count = 2;
    top->child[0] = root;
    top->child[1] = right;
    ++height;
    mend<by_size>(top, 0, height);
    mend<by_size>(top, 1, height);
    root = top;
  }
}

template <bool by_size>
[[gnu::always_inline]] inline void insert(entry e) {
  descend<by_size>(e);
  path_valid = false;
  leaf<by_size>* l = leaf_on_path<by_size>();
  leaf_insert(l, path_slot, e);
  ++count;
  if (l->count > leaf<by_size>::capacity) return insert_overflow<by_size>(e);
  for (int h = 1; h <= height; ++h) count_in<by_size>(path_node[h], path_child[h], e);
}

// Moves everything of child b into child a (a directly left of b), or evens
// out the two when they do not fit in one node. Returns true when b is gone.
template <bool by_size>
bool merge_or_share(void* a, void* b, int h) {
  if (h == 0) {
    leaf<by_size>* l = as_leaf<by_size>(a);
    leaf<by_size>* r = as_leaf<by_size>(b);
    const int total = l->count + r->count;
    if (total <= leaf<by_size>::capacity) {
      copy_entries(l, l->count, r, 0, r->count);
      l->count = total;
      delete_leaf(r);
      return true;
    }
    const int left_count = total / 2;
    if (l->count > left_count) {
      const int moved = l->count - left_count;
      for (int k = r->count - 1; k >= 0; --k) copy_entries(r, k + moved, r, k, 1);
      copy_entries(r, 0, l, left_count, moved);
      r->count += moved;
      shrink<by_size>(l, 0, left_count);
    } else {
      const int moved = left_count - l->count;
      copy_entries(l, l->count, r, 0, moved);
      l->count = left_count;
      copy_entries(r, 0, r, moved, r->count - moved);
      shrink<by_size>(r, 0, total - left_count);
    }
    return false;
  }
  inner* l = as_inner(a);
  inner* r = as_inner(b);
  const int total = l->count + r->count;
  if (total <= inner_capacity) {
    copy_children(l, l->count, r, 0, r->count);
    l->count = total;
    if (!by_size) regroup(l);
    delete_inner(r);
    return true;
  }
  const int left_count = total / 2;
  if (l->count > left_count) {
    const int moved = l->count - left_count;
    for (int k = r->count - 1; k >= 0; --k) copy_children(r, k + moved, r, k, 1);
    copy_children(r, 0, l, left_count, moved);
    r->count += moved;
    shrink<by_size>(l, h, left_count);
    if (!by_size) regroup(r);
  } else {
    const int moved = left_count - l->count;
    copy_children(l, l->count, r, 0, moved);
    l->count = left_count;
    for (int k = 0; k + moved < r->count; ++k) copy_children(r, k, r, k + moved, 1);
    shrink<by_size>(r, h, total - left_count);
    if (!by_size) regroup(l);
  }
  return false;
}

// Child i of n, `child` at height h - 1, has lost e and is still full
// enough: of its subtree summary, only what e itself held can have changed.
template <bool by_size>
[[gnu::always_inline]] inline void count_out(inner* n, int i, void* child, int h, entry e) {
  if (!by_size && e.size == n->largest[i]) {
    n->largest[i] = largest_of<by_size>(child, h - 1);
    regroup(n, group_of(i));
  }
  if (same(e, low_of(n, i))) set_low(n, i, lowest_of<by_size>(child, h - 1));
}

// The rest of a remove that left the child at height h - 1 on the path below
// its minimum: evens out or merges children from there up, and drops roots
// left with one child. Out of line, so that a remove that leaves every node
// full enough keeps a small frame.
template <bool by_size>
[[gnu::noinline]] void remove_underflow(entry e, int from_h) {
  for (int h = from_h; h <= height; ++h) {
    inner* n = path_node[h];
    const int i = path_child[h];
    if (h != from_h) --n->below[i];
    void* child = n->child[i];
    const int minimum = h == 1 ? leaf<by_size>::minimum : inner_minimum;
    if (count_of<by_size>(child, h - 1) >= minimum || n->count == 1) {
      if (count_of<by_size>(child, h - 1) > 0) {
        count_out<by_size>(n, i, child, h, e);
      } else {
        // Only a lone child can run empty; this node is then dropped below.
        destroy<by_size>(child, h - 1);
        shrink<by_size>(n, h, 0);
      }
      continue;
    }
    const int left = i > 0 ? i - 1 : i;
    if (merge_or_share<by_size>(n->child[left], n->child[left + 1], h - 1)) {
      for (int k = left + 1; k + 1 < n->count; ++k) copy_children(n, k, n, k + 1, 1);
      shrink<by_size>(n, h, n->count - 1);
    } else {
      mend<by_size>(n, left + 1, h);
    }
    mend<by_size>(n, left, h);
  }
  while (height > 0 && as_inner(root)->count <= 1) {
    inner* old = as_inner(root);
    if (old->count == 1) {
      root = old->child[0];
      --height;
    } else {
      root = new_leaf<by_size>();
      height = 0;
    }
    delete_inner(old);
  }
}

// Removes e, which the cached path leads to. A root with one child can only
// come of merging its children, so only a remove that rebalances can leave
// one.
template <bool by_size>
[[gnu::always_inline]] inline void remove_on_path(entry e) {
  leaf_erase(leaf_on_path<by_size>(), path_slot);
  --count;
  for (int h = 1; h <= height; ++h) {
    inner* n = path_node[h];
    const int i = path_child[h];
    --n->below[i];
    void* child = n->child[i];
    const int minimum = h == 1 ? leaf<by_size>::minimum : inner_minimum;
    if (count_of<by_size>(child, h - 1) < minimum || n->count == 1) {
      return remove_underflow<by_size>(e, h);
    }
    count_out<by_size>(n, i, child, h, e);
  }
}

// Removes e from the tree; returns false when it was not there.
template <bool by_size>
bool remove_entry(entry e) {
  if (!find_path<by_size>(e)) return false;
  remove_on_path<by_size>(e);
  return true;
}

// Puts `to` in the place of `from` in the leaf on the path, which keeps it in
// order there, and brings the augmented data above up to date. A level whose
// augmented data did not change leaves those above it as they are.
template <bool by_size>
[[gnu::always_inline]] inline void update_in_place(entry from, entry to) {
  leaf<by_size>* l = leaf_on_path<by_size>();
  int i = path_slot;
  if constexpr (by_size) {
    // Entries move whole; the size alone decides all but ties.
    entry* const item = l->item;
    while (i > 0 && (item[i - 1].size > to.size ||
                     (item[i - 1].size == to.size && item[i - 1].address > to.address))) {
      item[i] = item[i - 1];
      --i;
    }
    while (i + 1 < l->count && (item[i + 1].size < to.size || (item[i + 1].size == to.size &&
                                                               item[i + 1].address < to.address))) {
      item[i] = item[i + 1];
      ++i;
    }
  }
  put(l, i, to);
  bool low_changed = path_slot == 0 || i == 0;
  const entry low = at(l, 0);
  // The largest size of the changed child before and after, level by level.
  std::size_t gone = from.size;
  std::size_t came = to.size;
  for (int h = 1; h <= height; ++h) {
    inner* n = path_node[h];
    const int c = path_child[h];
    bool changed = false;
    if (!by_size) {
      const std::size_t was = n->largest[c];
      const std::size_t now = came >= was   ? came
                              : gone == was ? largest_of<by_size>(n->child[c], h - 1)
                                            : was;
      n->largest[c] = now;
      if (now != was) regroup(n, group_of(c));
      changed = now != was;
      gone = was;
      came = now;
    }
    if (low_changed) {
      set_low(n, c, low);
      low_changed = c == 0;
      changed = changed || low_changed;
    }
    if (!changed) return;
  }
}

// Takes `from` off the path and puts `to` where it belongs in size order.
[[gnu::noinline]] void move_entry(entry from, entry to) {
  remove_on_path<true>(from);
  insert<true>(to);
}

// Gives entry `from` the address and size of `to`; in address order `to`
// keeps the place of `from`. False, changing nothing, when `from` is not there.
template <bool by_size>
[[gnu::always_inline]] inline void replace_on_path(entry from, entry to) {
  if (by_size) {
    // In place when `to` stays inside this leaf's range: after its first
    // entry (or after `from` when that is the first) and before its last.
    const leaf<by_size>* l = leaf_on_path<by_size>();
    const bool inside = before<true>(at(l, 0), to) && before<true>(to, at(l, l->count - 1));
    if (!inside) return move_entry(from, to);
  }
  update_in_place<by_size>(from, to);
}
template <bool by_size>
bool replace(entry from, entry to) {
  if (!find_path<by_size>(from)) return false;
  replace_on_path<by_size>(from, to);
  return true;
}

meta_struct* block_at(std::uintptr_t address) { return reinterpret_cast<meta_struct*>(address); }
std::uintptr_t address_of(const meta_struct* block) {
  return reinterpret_cast<std::uintptr_t>(block);
}

// The lowest-address entry whose size is at least n (address order).
// With `ranked`, also counts in `before` the entries ahead of the answer.
template <bool ranked>
[[gnu::always_inline]] inline meta_struct* first_fit(std::size_t n, std::size_t& ahead) {
  path_valid = false;
  void* node = root;
  for (int h = height; h > 0; --h) {
    inner* x = as_inner(node);
    int g = 0;
    while (g < inner_capacity / 4 && x->group[g] < n) ++g;
    if (g == inner_capacity / 4) return nullptr;
    int i = 4 * g;
    while (x->largest[i] < n) ++i;
    if (ranked) {
      for (int k = 0; k < i; ++k) ahead += x->below[k];
    }
    path_node[h] = x;
    path_child[h] = i;
    node = x->child[i];
  }
  leaf<false>* l = as_leaf<false>(node);
  int i = 0;
  if (height == 0) {
    while (i < l->count && l->size[i] < n) ++i;
    if (i == l->count) return nullptr;
  } else {
    // The leaf was chosen for its largest size, so an entry in it fits.
    while (l->size[i] < n) ++i;
  }
  if (ranked) ahead += static_cast<std::size_t>(i);
  path_leaf = l;
  path_slot = i;
  path_valid = true;
  return block_at(l->address[i]);
}

// The first entry of size n or more in (size, address) order.
[[gnu::always_inline]] inline meta_struct* best_fit(std::size_t n) {
  path_valid = false;
  // The path to (n, 0), comparing sizes alone: an entry is before (n, 0)
  // exactly when its size is below n.
  void* node = root;
  for (int h = height; h > 0; --h) {
    inner* x = as_inner(node);
    int i = 1;
    for (int step = top_step(inner_capacity - 1); step > 0; step /= 2) {
      const int probe = i + step - 1;
      if (probe < x->count && x->low_size[probe] < n) i += step;
    }
    path_node[h] = x;
    path_child[h] = i - 1;
    node = x->child[i - 1];
  }
  path_leaf = node;
  path_slot = count_below(leaf_on_path<true>(), n);
  if (path_slot == leaf_on_path<true>()->count) {
    // Everything in this leaf is smaller: the answer, if any, opens the next.
    int h = 1;
    while (h <= height && path_child[h] + 1 == path_node[h]->count) ++h;
    if (h > height) return nullptr;
    ++path_child[h];
    void* node = path_node[h]->child[path_child[h]];
    for (--h; h > 0; --h) {
      path_node[h] = as_inner(node);
      path_child[h] = 0;
      node = as_inner(node)->child[0];
    }
    path_leaf = node;
    path_slot = 0;
    if (leaf_on_path<true>()->count == 0) return nullptr;
  }
  path_valid = true;
  return block_at(leaf_on_path<true>()->item[path_slot].address);
}

// The largest size in (size, address) order: the last entry of the last
// leaf; 0 when the index is empty.
std::size_t largest_by_size() {
  void* node = root;
  for (int h = height; h > 0; --h) node = as_inner(node)->child[as_inner(node)->count - 1];
  const leaf<true>* l = as_leaf<true>(node);
  return l->count == 0 ? 0 : at(l, l->count - 1).size;
}

// The lowest-address entry holding the largest size, in (size, address)
// order: the first of the largest size. The descent path is the tree's right
// edge, which its searches keep in cache; only when the last leaf opens with
// the largest size can more of that size lie before it, and a search by
// size finds the first.
[[gnu::always_inline]] inline meta_struct* worst_fit(std::size_t n) {
  path_valid = false;
  if (count == 0) return nullptr;
  void* node = root;
  for (int h = height; h > 0; --h) {
    inner* x = as_inner(node);
    path_node[h] = x;
    path_child[h] = x->count - 1;
    node = x->child[x->count - 1];
  }
  leaf<true>* l = as_leaf<true>(node);
  int i = l->count - 1;
  const std::size_t top = l->item[i].size;
  if (top < n) return nullptr;
  // Mostly the largest size is held once; ties are found by binary search.
  if (i > 0 && l->item[i - 1].size == top) i = count_below(l, top);
  if (i == 0 && height > 0) return best_fit(top);
  path_leaf = l;
  path_slot = i;
  path_valid = true;
  return block_at(l->item[i].address);
}

#ifdef HEAPFIT_VERIFY_INDEX
constexpr bool checks_misses = true;
#else
constexpr bool checks_misses = false;
#endif

// The allocator asked to remove or replace an entry the index does not hold:
// the index and the block list have drifted apart.
void missed(const char* action, const entry& e) {
  if (!checks_misses) return;
  std::fprintf(stderr,
               "heapfit: free index: asked to %s block %#jx of %zu bytes, "
               "which it does not "
               "hold\n",
               action, static_cast<std::uintmax_t>(e.address), e.size);
  std::abort();
}

std::string hex(std::uintptr_t n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[n % 16]);
    n /= 16;
  } while (n != 0);
  return "0x" + digits;
}

// The bookkeeping walk of free_index_check.
struct tally {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  bool any = false;
  entry last{};  // the previous entry in tree order, once there is one
};

template <bool by_size>
std::string check_node(void* node, int h, bool is_root, tally& t, entry& low, std::size_t& largest);

// A leaf's entries: in tree order after every entry before them.
template <bool by_size>
std::string check_leaf_entries(const leaf<by_size>* l, int n, tally& t, entry& low,
                               std::size_t& largest) {
  t.bytes += sizeof(leaf<by_size>);
  for (int i = 0; i < n; ++i) {
    const entry e = at(l, i);
    if (t.any && !before<by_size>(t.last, e)) {
      return "the entry of block " + hex(e.address) + " (" + std::to_string(e.size) +
             " bytes) is out of order";
    }
    t.any = true;
    t.last = e;
    largest = e.size > largest ? e.size : largest;
  }
  t.entries += static_cast<std::size_t>(n);
  if (n > 0) low = at(l, 0);
  return "";
}

// An inner node's children, and the augmented data it records for each:
// the entries below, the smallest entry and, by address, the largest size.
template <bool by_size>
std::string check_children(const inner* x, int n, int h, const std::string& at_node, tally& t,
                           entry& low, std::size_t& largest) {
  t.bytes += sizeof(inner);
  for (int i = 0; i < n; ++i) {
    entry child_low{};
    std::size_t child_largest = 0;
    const std::size_t entries_before = t.entries;
    std::string problem =
        check_node<by_size>(x->child[i], h - 1, false, t, child_low, child_largest);
    if (!problem.empty()) return problem;
    if (t.entries - entries_before != x->below[i]) {
      return at_node + " records " + std::to_string(x->below[i]) + " entries below child " +
             std::to_string(i) + ", which holds " + std::to_string(t.entries - entries_before);
    }
    if (!same(child_low, low_of(x, i))) {
      return at_node + " records a wrong smallest entry for child " + std::to_string(i);
    }
    if (!by_size && i % 4 == 0 && x->group[i / 4] != largest_in<4>(x->largest + i)) {
      return at_node + " records a wrong largest size for children " + std::to_string(i) + " to " +
             std::to_string(i + 3);
    }
    if (!by_size && child_largest != x->largest[i]) {
      return at_node + " records a largest size of " + std::to_string(x->largest[i]) +
             " for child " + std::to_string(i) + ", which holds " + std::to_string(child_largest);
    }
    largest = child_largest > largest ? child_largest : largest;
  }
  low = low_of(x, 0);
  return "";
}

// Checks the subtree at node, of height h, and gives its smallest entry and
// largest size.
template <bool by_size>
std::string check_node(void* node, int h, bool is_root, tally& t, entry& low,
                       std::size_t& largest) {
  const int n = count_of<by_size>(node, h);
  const int most = h == 0 ? leaf<by_size>::capacity : inner_capacity;
  const int least = is_root ? (h == 0 ? 0 : 2) : (h == 0 ? leaf<by_size>::minimum : inner_minimum);
  const std::string at_node =
      (h == 0 ? std::string("a leaf") : "a node at height " + std::to_string(h));
  if (n < least || n > most) {
    return at_node + " holds " + std::to_string(n) + (h == 0 ? " entries" : " children") + " (" +
           std::to_string(least) + " to " + std::to_string(most) + " allowed)";
  }
  largest = 0;
  const std::size_t filler = h == 0 ? leaf<by_size>::filler : 0;
  for (int i = n; i <= most; ++i) {
    if ((h == 0 ? size_at(as_leaf<by_size>(node), i) : as_inner(node)->largest[i]) != filler) {
      return at_node + " keeps a size in its unused slot " + std::to_string(i);
    }
  }
  if (h == 0) return check_leaf_entries<by_size>(as_leaf<by_size>(node), n, t, low, largest);
  return check_children<by_size>(as_inner(node), n, h, at_node, t, low, largest);
}

template <bool by_size>
bool contains(const entry& key) {
  void* node = root;
  for (int h = height; h > 0; --h)
    node = as_inner(node)->child[child_for<by_size>(as_inner(node), key)];
  const leaf<by_size>* l = as_leaf<by_size>(node);
  const int i = slot_for<by_size>(l, key);
  return i < l->count && same(at(l, i), key);
}

template <bool by_size>
std::size_t rank(const entry& key) {
  std::size_t ahead = 0;
  void* node = root;
  for (int h = height; h > 0; --h) {
    const inner* x = as_inner(node);
    const int i = child_for<by_size>(x, key);
    for (int k = 0; k < i; ++k) ahead += x->below[k];
    node = x->child[i];
  }
  return ahead + static_cast<std::size_t>(slot_for<by_size>(as_leaf<by_size>(node), key));
}

template <bool by_size>
bool skew_count(const entry& key, int h, long delta) {
  void* node = root;
  for (int at_h = height; at_h > h; --at_h) {
    node = as_inner(node)->child[child_for<by_size>(as_inner(node), key)];
  }
  inner* x = as_inner(node);
  x->below[child_for<by_size>(x, key)] += static_cast<std::size_t>(delta);
  return true;
}

}  // namespace

namespace {
// free_index_take in one order: the search leaves its path at the answer.
template <bool by_size>
[[gnu::always_inline]] inline meta_struct* take_found(meta_struct* found, std::size_t size,
                                                      std::size_t header) {
  if (found == nullptr) return nullptr;
  path_valid = false;
  const entry e = at(leaf_on_path<by_size>(), path_slot);
  if (e.size - size > header) {
    const entry rest{e.address + header + size, e.size - size - header};
    if constexpr (by_size) {
      // The rest is smaller than e, so in size order it only moves
      // back. When it stays after the leaf's first entry, nothing above the
      // leaf changes; else it leaves as e and comes back in its own place.
      leaf<true>* l = leaf_on_path<true>();
      if (!before<true>(at(l, 0), rest)) {
        move_entry(e, rest);
        return found;
      }
      entry* const item = l->item;
      int i = path_slot;
      while (item[i - 1].size > rest.size ||
             (item[i - 1].size == rest.size && item[i - 1].address > rest.address)) {
        item[i] = item[i - 1];
        --i;
      }
      item[i] = rest;
    } else {
      replace_on_path<false>(e, rest);
    }
  } else {
    remove_on_path<by_size>(e);
  }
  return found;
}

// One function a policy, each with a frame of its own.
[[gnu::noinline]] meta_struct* take_first_fit(std::size_t size, std::size_t header) {
  std::size_t unused = 0;
  return take_found<false>(first_fit<false>(size, unused), size, header);
}
[[gnu::noinline]] meta_struct* take_best_fit(std::size_t size, std::size_t header) {
  return take_found<true>(best_fit(size), size, header);
}
[[gnu::noinline]] meta_struct* take_worst_fit(std::size_t size, std::size_t header) {
  return take_found<true>(worst_fit(size), size, header);
}
meta_struct* take_nothing(std::size_t, std::size_t) { return nullptr; }
template <bool by_size>
[[gnu::noinline]] void add_in_order(meta_struct* block, std::size_t size) {
  insert<by_size>(entry{address_of(block), size});
}
void add_nothing(meta_struct*, std::size_t) {}
template <bool by_size>
[[gnu::noinline]] void remove_in_order(meta_struct* block, std::size_t size) {
  const entry e{address_of(block), size};
  if (!remove_entry<by_size>(e)) missed("remove", e);
}
void remove_nothing(meta_struct*, std::size_t) {}
template <bool by_size>
[[gnu::noinline]] void replace_in_order(meta_struct* old_block, std::size_t old_size,
                                        meta_struct* new_block, std::size_t new_size) {
  const entry from{address_of(old_block), old_size};
  if (!replace<by_size>(from, entry{address_of(new_block), new_size})) missed("replace", from);
}
void replace_nothing(meta_struct*, std::size_t, meta_struct*, std::size_t) {}

// ---- lists in join order (lifo, fifo): the tree holds join keys ----

// Under a join order an entry's `address` is the key the block took when it
// joined the list: a counter that falls (lifo, each block ahead of all) or
// rises (fifo, each behind all). Two tables lead from a key to its block and
// back; the header's bytes stay as the design fixes them.
list_order index_order = list_order::address;
bool keyed = false;
std::uintptr_t next_key = 0;
std::uintptr_t key_step = 1;

// A map from one nonzero word to another in one array: open addressing with
// linear probing, at most half full, Fibonacci hashing of the key's word. An
// erase moves the probe run after it back, so no slot is ever a tombstone and
// a lookup stops at the first empty slot. Neither a block's address nor a
// join key (which starts mid-range and moves by one a join) is ever 0.
class word_table {
 public:
  // Empties the table; one not `in_use` holds no memory and takes no entry.
  void clear(bool in_use) {
    if (in_use) {
      slots_.assign(16, slot{});
    } else {
      std::vector<slot>().swap(slots_);
    }
    shift_ = 64 - 4;
    used_ = 0;
  }
  std::size_t size() const { return used_; }
  bool find(std::uintptr_t key, std::uintptr_t& value) const {
    for (std::size_t i = home(key);; i = next(i)) {
      if (slots_[i].key == key) {
        value = slots_[i].value;
        return true;
      }
      if (slots_[i].key == 0) return false;
    }
  }
  // `key` is not in the table.
  void insert(std::uintptr_t key, std::uintptr_t value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    put(key, value);
    ++used_;
  }
  // Gives `key`, which the table holds, the value `value`.
  void assign(std::uintptr_t key, std::uintptr_t value) {
    std::size_t i = home(key);
    while (slots_[i].key != key) i = next(i);
    slots_[i].value = value;
  }
  bool erase(std::uintptr_t key) {
    std::size_t i = home(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == 0) return false;
      i = next(i);
    }
    // Each entry after the gap that may sit there (its home is not in the
    // gap's stretch up to it) moves into the gap, which moves on to it.
    for (std::size_t j = next(i); slots_[j].key != 0; j = next(j)) {
      if (((j - home(slots_[j].key)) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = slot{};
    --used_;
    return true;
  }
  template <class F>
  void each(F f) const {
    for (const slot& s : slots_) {
      if (s.key != 0) f(s.key, s.value);
    }
  }

 private:
  struct slot {
    std::uintptr_t key = 0;
    std::uintptr_t value = 0;
  };
  std::vector<slot> slots_;
  int shift_ = 64 - 4;  // 64 less the bits of the capacity
  std::size_t used_ = 0;

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t next(std::size_t i) const { return (i + 1) & mask(); }
  std::size_t home(std::uintptr_t key) const {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9e3779b97f4a7c15u) >> shift_);
  }
  void put(std::uintptr_t key, std::uintptr_t value) {
    std::size_t i = home(key);
    while (slots_[i].key != 0) i = next(i);
    slots_[i] = slot{key, value};
  }
  [[gnu::noinline]] void grow() {
    std::vector<slot> old(2 * slots_.size());
    old.swap(slots_);
    --shift_;
    for (const slot& s : old) {
      if (s.key != 0) put(s.key, s.value);
    }
  }
};
word_table key_block;  // join key -> block
word_table block_key;  // block -> join key

meta_struct* block_of_key(std::uintptr_t key) {
  std::uintptr_t block = 0;
  return key_block.find(key, block) ? block_at(block) : nullptr;
}
// The key of a held block, or false.
bool key_of(const meta_struct* block, std::uintptr_t& key) {
  return block_key.find(address_of(block), key);
}

// While kept, the join keys held in order, so that the first k blocks of the
// list cost O(k + log F) where the size tree would need a look at all.
bool keeps_join_order = false;
std::set<std::uintptr_t> joined_keys;

void learn_key(std::uintptr_t key, meta_struct* block) {
  key_block.insert(key, address_of(block));
  block_key.insert(address_of(block), key);
  if (__builtin_expect(keeps_join_order, 0)) joined_keys.insert(key);
}
void forget_key(std::uintptr_t key, const meta_struct* block) {
  key_block.erase(key);
  block_key.erase(address_of(block));
  if (__builtin_expect(keeps_join_order, 0)) joined_keys.erase(key);
}
// The entry `block` of `size` bytes has in the tree: its address, or its key.
bool tree_entry(const meta_struct* block, std::size_t size, entry& e) {
  e = entry{address_of(block), size};
  return !keyed || key_of(block, e.address);
}
// The block the tree's answer stands for.
meta_struct* tree_block(meta_struct* answer) {
  return keyed && answer != nullptr ? block_of_key(address_of(answer)) : answer;
}

template <bool by_size>
[[gnu::noinline]] void add_joined(meta_struct* block, std::size_t size) {
  const std::uintptr_t key = next_key;
  next_key += key_step;
  learn_key(key, block);
  insert<by_size>(entry{key, size});
}
template <bool by_size>
[[gnu::noinline]] void remove_joined(meta_struct* block, std::size_t size) {
  entry e{address_of(block), size};
  if (!key_of(block, e.address) || !remove_entry<by_size>(e)) return missed("remove", e);
  forget_key(e.address, block);
}
// A replaced block (a split's rest, a merge's result) joins anew.
template <bool by_size>
[[gnu::noinline]] void replace_joined(meta_struct* old_block, std::size_t old_size,
                                      meta_struct* new_block, std::size_t new_size) {
  remove_joined<by_size>(old_block, old_size);
  add_joined<by_size>(new_block, new_size);
}
// free_index_take under a join order: the answer leaves, its rest joins.
template <bool by_size>
meta_struct* take_joined(meta_struct* answer, std::size_t size, std::size_t header) {
  if (answer == nullptr) return nullptr;
  path_valid = false;
  const entry e = at(leaf_on_path<by_size>(), path_slot);
  meta_struct* block = block_of_key(e.address);
  remove_on_path<by_size>(e);
  forget_key(e.address, block);
  if (e.size - size > header) {
    add_joined<by_size>(
        reinterpret_cast<meta_struct*>(reinterpret_cast<unsigned char*>(block) + header + size),
        e.size - size - header);
  }
  return block;
}
[[gnu::noinline]] meta_struct* take_first_joined(std::size_t size, std::size_t header) {
  std::size_t unused = 0;
  return take_joined<false>(first_fit<false>(size, unused), size, header);
}
[[gnu::noinline]] meta_struct* take_best_joined(std::size_t size, std::size_t header) {
  return take_joined<true>(best_fit(size), size, header);
}
[[gnu::noinline]] meta_struct* take_worst_joined(std::size_t size, std::size_t header) {
  return take_joined<true>(worst_fit(size), size, header);
}

// The active policy's, so that each change goes straight to it.
meta_struct* (*take_for_mode)(std::size_t, std::size_t) = take_nothing;
void (*add_for_mode)(meta_struct*, std::size_t) = add_nothing;
void (*remove_for_mode)(meta_struct*, std::size_t) = remove_nothing;
void (*replace_for_mode)(meta_struct*, std::size_t, meta_struct*, std::size_t) = replace_nothing;

// The entry at `r` in tree order (r below count).
template <bool by_size>
entry select(std::size_t r) {
  void* node = root;
  for (int h = height; h > 0; --h) {
    const inner* x = as_inner(node);
    int i = 0;
    while (i + 1 < x->count && r >= x->below[i]) r -= x->below[i++];
    node = x->child[i];
  }
  return at(as_leaf<by_size>(node), static_cast<int>(r));
}

// In key order: the first entry not before `key` with a size of at least
// n, with the entries ahead of it added to `ahead`. Only the child holding
// `key` can fail after its largest size says it fits, so the search costs
// O(log F).
bool fit_from(void* node, int h, entry key, std::size_t n, std::size_t& ahead, entry& found) {
  if (h == 0) {
    const leaf<false>* l = as_leaf<false>(node);
    for (int i = slot_for<false>(l, key); i < l->count; ++i) {
      if (l->size[i] >= n) {
        ahead += static_cast<std::size_t>(i);
        found = at(l, i);
        return true;
      }
    }
    return false;
  }
  const inner* x = as_inner(node);
  const int from = child_for<false>(x, key);
  for (int k = 0; k < from; ++k) ahead += x->below[k];
  for (int i = from; i < x->count; ++i) {
    const std::size_t before_child = ahead;
    if (x->largest[i] >= n && fit_from(x->child[i], h - 1, key, n, ahead, found)) return true;
    ahead = before_child + x->below[i];
  }
  return false;
}

}  // namespace

const char* list_order_name(list_order order) {
  switch (order) {
    case list_order::lifo:
      return "lifo";
    case list_order::fifo:
      return "fifo";
    case list_order::size:
      return "size";
    case list_order::address:
      break;
  }
  return "address";
}

void free_index_reset(int mode, list_order order) {
#ifdef HEAPFIT_PLAIN_WALK
  mode = -1;  // the plain reference build keeps no index
#endif
  if (by_size_tree) {
    destroy<true>(root, height);
  } else {
    destroy<false>(root, height);
  }
  index_mode = mode >= 1 && mode <= 4 ? mode : -1;
  index_order = order;
  keyed = index_mode != -1 && (order == list_order::lifo || order == list_order::fifo);
  key_block.clear(keyed);
  block_key.clear(keyed);
  joined_keys.clear();
  // Join keys run from the middle of their range, away from both ends.
  next_key = UINTPTR_MAX / 2;
  key_step = order == list_order::lifo ? UINTPTR_MAX : 1;  // lifo: minus one, wrapping
  by_size_tree = by_size_mode(index_mode) || (index_mode == 1 && order == list_order::size);
  const bool size_first_fit = index_mode == 1 && order == list_order::size;
  if (keyed) {
    take_for_mode = index_mode == 1 || index_mode == 4 ? take_first_joined
                    : index_mode == 2                  ? take_best_joined
                                                       : take_worst_joined;
  } else {
    take_for_mode = index_mode == 1 || index_mode == 4
                        ? (size_first_fit ? take_best_fit : take_first_fit)
                    : index_mode == 2 ? take_best_fit
                    : index_mode == 3 ? take_worst_fit
                                      : take_nothing;
  }
  if (index_mode == -1) {
    add_for_mode = add_nothing;
    remove_for_mode = remove_nothing;
    replace_for_mode = replace_nothing;
  } else if (keyed) {
    add_for_mode = by_size_tree ? add_joined<true> : add_joined<false>;
    remove_for_mode = by_size_tree ? remove_joined<true> : remove_joined<false>;
    replace_for_mode = by_size_tree ? replace_joined<true> : replace_joined<false>;
  } else {
    add_for_mode = by_size_tree ? add_in_order<true> : add_in_order<false>;
    remove_for_mode = by_size_tree ? remove_in_order<true> : remove_in_order<false>;
    replace_for_mode = by_size_tree ? replace_in_order<true> : replace_in_order<false>;
  }
  root = index_mode == -1 ? nullptr
         : by_size_tree   ? static_cast<void*>(new_leaf<true>())
                          : static_cast<void*>(new_leaf<false>());
  height = 0;
  count = 0;
  path_valid = false;
}

void free_index_add(meta_struct* block, std::size_t size) { add_for_mode(block, size); }

int free_index_mode() { return index_mode; }
list_order free_index_order() { return index_order; }

void free_index_remove(meta_struct* block, std::size_t size) { remove_for_mode(block, size); }

void free_index_replace(meta_struct* old_block, std::size_t old_size, meta_struct* new_block,
                        std::size_t new_size) {
  replace_for_mode(old_block, old_size, new_block, new_size);
}

bool free_index_checks_misses() { return checks_misses; }

meta_struct* free_index_find(std::size_t size) {
  switch (index_mode) {
    case 1:
    case 4: {
      if (by_size_tree) return best_fit(size);
      std::size_t unused = 0;
      return tree_block(first_fit<false>(size, unused));
    }
    case 2:
      return tree_block(best_fit(size));
    case 3:
      return tree_block(worst_fit(size));
    default:
      return nullptr;
  }
}

meta_struct* free_index_take(std::size_t size, std::size_t header) {
  return take_for_mode(size, header);
}

bool free_index_contains(const meta_struct* block, std::size_t size) {
  entry key{};
  if (index_mode == -1 || !tree_entry(block, size, key)) return false;
  return by_size_tree ? contains<true>(key) : contains<false>(key);
}

meta_struct* free_index_find_first_fit_ranked(std::size_t size, std::size_t& rank) {
  rank = 0;
  if (index_mode != 1 && index_mode != 4) return nullptr;
  if (by_size_tree) {
    meta_struct* found = best_fit(size);
    if (found != nullptr) rank = free_index_rank(found, size);
    return found;
  }
  return tree_block(first_fit<true>(size, rank));
}

std::size_t free_index_rank(const meta_struct* block, std::size_t size) {
  entry key{};
  if (index_mode == -1 || !tree_entry(block, size, key)) return 0;
  return by_size_tree ? rank<true>(key) : rank<false>(key);
}

meta_struct* free_index_select(std::size_t r) {
  if (index_mode == -1 || r >= count) return nullptr;
  const entry e = by_size_tree ? select<true>(r) : select<false>(r);
  return keyed ? block_of_key(e.address) : block_at(e.address);
}

std::size_t free_index_rank_of_address(std::uintptr_t address) {
  if (index_mode == -1 || by_size_tree || keyed) return 0;
  return rank<false>(entry{address, 0});
}

meta_struct* free_index_first_fit_from(std::uintptr_t address, std::size_t size,
                                       std::size_t& rank) {
  rank = 0;
  if (index_mode == -1 || by_size_tree || keyed || count == 0) return nullptr;
  path_valid = false;
  entry found{};
  if (!fit_from(root, height, entry{address, 0}, size, rank, found)) return nullptr;
  return block_at(found.address);
}

bool free_index_join_key(const meta_struct* block, std::uintptr_t& key) {
  return keyed && key_of(block, key);
}

void free_index_keep_join_order(bool keep) {
  if (keep == keeps_join_order) return;
  keeps_join_order = keep;
  joined_keys.clear();
  if (keep) {
    block_key.each([](std::uintptr_t, std::uintptr_t key) { joined_keys.insert(key); });
  }
}

bool free_index_first_joined(std::size_t n, std::vector<const meta_struct*>& blocks) {
  if (!keyed || !keeps_join_order) return false;
  for (auto it = joined_keys.begin(); it != joined_keys.end() && n > 0; ++it, --n) {
    blocks.push_back(block_of_key(*it));
  }
  return true;
}

bool free_index_skew_count(const meta_struct* block, std::size_t size, int h, long delta) {
  entry key{};
  if (index_mode == -1 || h < 1 || h > height || !tree_entry(block, size, key)) return false;
  return by_size_tree ? skew_count<true>(key, h, delta) : skew_count<false>(key, h, delta);
}

std::size_t free_index_count() { return count; }

std::size_t free_index_largest() {
  if (index_mode == -1 || count == 0) return 0;
  return by_size_tree ? largest_by_size() : largest_of<false>(root, height);
}
std::size_t free_index_bytes() { return bytes; }

std::string free_index_check() {
  if (index_mode == -1) {
    if (root != nullptr || height != 0) return "keeps nodes with no policy";
    return count == 0 ? "" : "reports " + std::to_string(count) + " entries with no policy";
  }
  if (root == nullptr) return "has no root";
  tally t;
  entry low{};
  std::size_t largest = 0;
  std::string problem = by_size_tree ? check_node<true>(root, height, true, t, low, largest)
                                     : check_node<false>(root, height, true, t, low, largest);
  if (!problem.empty()) return problem;
  if (t.entries != count) {
    return "reports " + std::to_string(count) + " entries but holds " + std::to_string(t.entries);
  }
  if (t.bytes != bytes) {
    return "reports " + std::to_string(bytes) + " bytes but its nodes take " +
           std::to_string(t.bytes);
  }
  if (keyed) {
    if (key_block.size() != count || block_key.size() != count) {
      return "keeps " + std::to_string(key_block.size()) + " join keys for " +
             std::to_string(count) + " entries";
    }
    std::string problem;
    block_key.each([&problem](std::uintptr_t block, std::uintptr_t key) {
      if (problem.empty() && block_of_key(key) != block_at(block)) {
        problem = "leads join key " + hex(key) + " to another block";
      }
    });
    if (!problem.empty()) return problem;
    if (keeps_join_order && joined_keys.size() != count) {
      return "keeps " + std::to_string(joined_keys.size()) + " join keys in order for " +
             std::to_string(count) + " entries";
    }
  }
  return "";
}
