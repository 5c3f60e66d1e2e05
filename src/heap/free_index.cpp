#include "heap/free_index.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// A B+ tree of the free blocks. Leaves hold the blocks in tree order; each
// inner node knows, per child, the child's smallest entry, the largest size
// below it and how many entries are below it. Wide nodes keep a search to a
// few cache-friendly levels.
struct entry {
  std::uintptr_t address;
  std::size_t size;
};

constexpr int leaf_capacity = 32;
constexpr int leaf_minimum = leaf_capacity / 2;
constexpr int inner_capacity = 16;
constexpr int inner_minimum = inner_capacity / 2;

struct leaf {
  int count = 0;
  entry entries[leaf_capacity + 1];  // one spare slot while a full leaf splits
};

struct inner {
  int count = 0;
  void* child[inner_capacity + 1];  // leaves when this node is at height 1
  entry low[inner_capacity + 1];    // the smallest entry below each child
  std::size_t largest[inner_capacity + 1];
  std::size_t below[inner_capacity + 1];  // entries in the child's subtree
};

void* root = nullptr;
int height = 0;  // 0: the root is a leaf
int index_mode = -1;
std::size_t count = 0;
std::size_t bytes = 0;

bool by_size() { return index_mode == 2; }

// Tree order: by address, or by (size, address) for best fit.
bool before(const entry& a, const entry& b) {
  if (by_size() && a.size != b.size) return a.size < b.size;
  return a.address < b.address;
}
bool same(const entry& a, const entry& b) { return a.address == b.address && a.size == b.size; }

leaf* as_leaf(void* node) { return static_cast<leaf*>(node); }
inner* as_inner(void* node) { return static_cast<inner*>(node); }

leaf* new_leaf() {
  bytes += sizeof(leaf);
  return new leaf;
}
inner* new_inner() {
  bytes += sizeof(inner);
  return new inner;
}
void delete_leaf(leaf* l) {
  bytes -= sizeof(leaf);
  delete l;
}
void delete_inner(inner* n) {
  bytes -= sizeof(inner);
  delete n;
}

void destroy(void* node, int h) {
  if (node == nullptr) return;
  if (h == 0) {
    delete_leaf(as_leaf(node));
    return;
  }
  inner* n = as_inner(node);
  for (int i = 0; i < n->count; ++i) destroy(n->child[i], h - 1);
  delete_inner(n);
}

std::size_t largest_of(void* node, int h) {
  std::size_t top = 0;
  if (h == 0) {
    const leaf* l = as_leaf(node);
    for (int i = 0; i < l->count; ++i) top = l->entries[i].size > top ? l->entries[i].size : top;
  } else {
    const inner* n = as_inner(node);
    for (int i = 0; i < n->count; ++i) top = n->largest[i] > top ? n->largest[i] : top;
  }
  return top;
}
entry lowest_of(void* node, int h) {
  return h == 0 ? as_leaf(node)->entries[0] : as_inner(node)->low[0];
}
int count_of(void* node, int h) { return h == 0 ? as_leaf(node)->count : as_inner(node)->count; }
std::size_t entries_of(void* node, int h) {
  if (h == 0) return static_cast<std::size_t>(as_leaf(node)->count);
  const inner* n = as_inner(node);
  std::size_t total = 0;
  for (int i = 0; i < n->count; ++i) total += n->below[i];
  return total;
}

// Refreshes what inner node n knows of its child i.
void mend(inner* n, int i, int h) {
  n->low[i] = lowest_of(n->child[i], h - 1);
  n->largest[i] = largest_of(n->child[i], h - 1);
  n->below[i] = entries_of(n->child[i], h - 1);
}

// The child of n whose range holds e: the last one whose smallest entry is
// not after e.
int child_for(const inner* n, const entry& e) {
  int i = 1;
  while (i < n->count && !before(e, n->low[i])) ++i;
  return i - 1;
}

// Inserts e below node; returns the new right sibling when node split.
void* insert(void* node, int h, const entry& e) {
  if (h == 0) {
    leaf* l = as_leaf(node);
    int i = l->count;
    while (i > 0 && before(e, l->entries[i - 1])) {
      l->entries[i] = l->entries[i - 1];
      --i;
    }
    l->entries[i] = e;
    if (++l->count <= leaf_capacity) return nullptr;
    leaf* right = new_leaf();
    right->count = l->count / 2;
    l->count -= right->count;
    for (int k = 0; k < right->count; ++k) right->entries[k] = l->entries[l->count + k];
    return right;
  }
  inner* n = as_inner(node);
  const int i = child_for(n, e);
  void* split = insert(n->child[i], h - 1, e);
  if (split == nullptr) {
    ++n->below[i];
    if (e.size > n->largest[i]) n->largest[i] = e.size;
    if (before(e, n->low[i])) n->low[i] = e;
    return nullptr;
  }
  mend(n, i, h);
  for (int k = n->count; k > i + 1; --k) {
    n->child[k] = n->child[k - 1];
    n->low[k] = n->low[k - 1];
    n->largest[k] = n->largest[k - 1];
    n->below[k] = n->below[k - 1];
  }
  n->child[i + 1] = split;
  mend(n, i + 1, h);
  if (++n->count <= inner_capacity) return nullptr;
  inner* right = new_inner();
  right->count = n->count / 2;
  n->count -= right->count;
  for (int k = 0; k < right->count; ++k) {
    right->child[k] = n->child[n->count + k];
    right->low[k] = n->low[n->count + k];
    right->largest[k] = n->largest[n->count + k];
    right->below[k] = n->below[n->count + k];
  }
  return right;
}

// Moves everything of child b into child a (a directly left of b), or evens
// out the two when they do not fit in one node. Returns true when b is gone.
bool merge_or_share(void* a, void* b, int h) {
  if (h == 0) {
    leaf* l = as_leaf(a);
    leaf* r = as_leaf(b);
    if (l->count + r->count <= leaf_capacity) {
      for (int k = 0; k < r->count; ++k) l->entries[l->count + k] = r->entries[k];
      l->count += r->count;
      delete_leaf(r);
      return true;
    }
    entry all[2 * leaf_capacity + 2];
    const int total = l->count + r->count;
    for (int k = 0; k < l->count; ++k) all[k] = l->entries[k];
    for (int k = 0; k < r->count; ++k) all[l->count + k] = r->entries[k];
    l->count = total / 2;
    r->count = total - l->count;
    for (int k = 0; k < l->count; ++k) l->entries[k] = all[k];
    for (int k = 0; k < r->count; ++k) r->entries[k] = all[l->count + k];
    return false;
  }
  inner* l = as_inner(a);
  inner* r = as_inner(b);
  const int total = l->count + r->count;
  if (total <= inner_capacity) {
    for (int k = 0; k < r->count; ++k) {
      l->child[l->count + k] = r->child[k];
      l->low[l->count + k] = r->low[k];
      l->largest[l->count + k] = r->largest[k];
      l->below[l->count + k] = r->below[k];
    }
    l->count = total;
    delete_inner(r);
    return true;
  }
  void* child[2 * inner_capacity + 2];
  entry low[2 * inner_capacity + 2];
  std::size_t largest[2 * inner_capacity + 2];
  std::size_t below[2 * inner_capacity + 2];
  const int left_count = l->count;
  for (int k = 0; k < total; ++k) {
    const inner* from = k < left_count ? l : r;
    const int at = k < left_count ? k : k - left_count;
    child[k] = from->child[at];
    low[k] = from->low[at];
    largest[k] = from->largest[at];
    below[k] = from->below[at];
  }
  l->count = total / 2;
  r->count = total - l->count;
  for (int k = 0; k < total; ++k) {
    inner* to = k < l->count ? l : r;
    const int at = k < l->count ? k : k - l->count;
    to->child[at] = child[k];
    to->low[at] = low[k];
    to->largest[at] = largest[k];
    to->below[at] = below[k];
  }
  return false;
}

// Removes e from below node; returns false when it was not there.
bool erase(void* node, int h, const entry& e) {
  if (h == 0) {
    leaf* l = as_leaf(node);
    int i = 0;
    while (i < l->count && !same(l->entries[i], e)) ++i;
    if (i == l->count) return false;
    for (--l->count; i < l->count; ++i) l->entries[i] = l->entries[i + 1];
    return true;
  }
  inner* n = as_inner(node);
  const int i = child_for(n, e);
  if (!erase(n->child[i], h - 1, e)) return false;
  --n->below[i];
  const int minimum = h - 1 == 0 ? leaf_minimum : inner_minimum;
  if (count_of(n->child[i], h - 1) >= minimum || n->count == 1) {
    if (count_of(n->child[i], h - 1) > 0) {
      // Only the removed entry's own figures can have changed.
      if (e.size == n->largest[i]) n->largest[i] = largest_of(n->child[i], h - 1);
      if (same(e, n->low[i])) n->low[i] = lowest_of(n->child[i], h - 1);
    } else {
      // Only a lone child can run empty; the caller then drops this node.
      destroy(n->child[i], h - 1);
      n->count = 0;
    }
    return true;
  }
  const int left = i > 0 ? i - 1 : i;
  if (merge_or_share(n->child[left], n->child[left + 1], h - 1)) {
    for (int k = left + 1; k + 1 < n->count; ++k) {
      n->child[k] = n->child[k + 1];
      n->low[k] = n->low[k + 1];
      n->largest[k] = n->largest[k + 1];
      n->below[k] = n->below[k + 1];
    }
    --n->count;
  } else {
    mend(n, left + 1, h);
  }
  mend(n, left, h);
  return true;
}

// Gives entry `from` the new address and size of `to`, which keep its place
// in address order; returns false, changing nothing, when `from` is not there.
bool update(void* node, int h, const entry& from, const entry& to) {
  if (h == 0) {
    leaf* l = as_leaf(node);
    for (int i = 0; i < l->count; ++i) {
      if (same(l->entries[i], from)) {
        l->entries[i] = to;
        return true;
      }
    }
    return false;
  }
  inner* n = as_inner(node);
  const int i = child_for(n, from);
  if (!update(n->child[i], h - 1, from, to)) return false;
  if (to.size >= n->largest[i]) {
    n->largest[i] = to.size;
  } else if (from.size == n->largest[i]) {
    n->largest[i] = largest_of(n->child[i], h - 1);
  }
  if (same(n->low[i], from)) n->low[i] = to;
  return true;
}

meta_struct* block_at(std::uintptr_t address) { return reinterpret_cast<meta_struct*>(address); }
std::uintptr_t address_of(const meta_struct* block) {
  return reinterpret_cast<std::uintptr_t>(block);
}

// The lowest-address entry whose size is at least n (address order).
// With `ranked`, also counts in `before` the entries ahead of the answer.
template <bool ranked>
meta_struct* first_fit(std::size_t n, std::size_t& before) {
  void* node = root;
  for (int h = height; h > 0; --h) {
    const inner* x = as_inner(node);
    int i = 0;
    while (i < x->count && x->largest[i] < n) {
      if (ranked) before += x->below[i];
      ++i;
    }
    if (i == x->count) return nullptr;
    node = x->child[i];
  }
  const leaf* l = as_leaf(node);
  for (int i = 0; i < l->count; ++i) {
    if (l->entries[i].size >= n) {
      if (ranked) before += static_cast<std::size_t>(i);
      return block_at(l->entries[i].address);
    }
  }
  return nullptr;
}

// The lowest-address entry holding the largest size (address order).
meta_struct* worst_fit(std::size_t n) {
  const std::size_t top = largest_of(root, height);
  if (top < n || count == 0) return nullptr;
  void* node = root;
  for (int h = height; h > 0; --h) {
    const inner* x = as_inner(node);
    int i = 0;
    while (x->largest[i] != top) ++i;
    node = x->child[i];
  }
  const leaf* l = as_leaf(node);
  int i = 0;
  while (l->entries[i].size != top) ++i;
  return block_at(l->entries[i].address);
}

// The first entry at or after (n, 0) in (size, address) order.
const entry* lower_bound(void* node, int h, const entry& key) {
  if (h == 0) {
    const leaf* l = as_leaf(node);
    for (int i = 0; i < l->count; ++i) {
      if (!before(l->entries[i], key)) return &l->entries[i];
    }
    return nullptr;
  }
  const inner* x = as_inner(node);
  const int i = child_for(x, key);
  if (const entry* found = lower_bound(x->child[i], h - 1, key)) return found;
  return i + 1 < x->count ? &x->low[i + 1] : nullptr;
}

// Removes e from the tree; returns false when it was not there.
bool remove_entry(const entry& e) {
  if (!erase(root, height, e)) return false;
  --count;
  while (height > 0 && as_inner(root)->count <= 1) {
    inner* old = as_inner(root);
    if (old->count == 1) {
      root = old->child[0];
      --height;
    } else {
      root = new_leaf();
      height = 0;
    }
    delete_inner(old);
  }
  return true;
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
               "heapfit: free index: asked to %s block %#jx of %zu bytes, which it does not "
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

// Checks the subtree at node, of height h, and gives its smallest entry and
// largest size.
std::string check_node(void* node, int h, bool is_root, tally& t, entry& low,
                       std::size_t& largest) {
  const int n = count_of(node, h);
  const int most = h == 0 ? leaf_capacity : inner_capacity;
  const int least = is_root ? (h == 0 ? 0 : 2) : (h == 0 ? leaf_minimum : inner_minimum);
  const std::string at = (h == 0 ? std::string("a leaf") : "a node at height " + std::to_string(h));
  if (n < least || n > most) {
    return at + " holds " + std::to_string(n) + (h == 0 ? " entries" : " children") + " (" +
           std::to_string(least) + " to " + std::to_string(most) + " allowed)";
  }
  largest = 0;
  if (h == 0) {
    t.bytes += sizeof(leaf);
    const leaf* l = as_leaf(node);
    for (int i = 0; i < n; ++i) {
      const entry& e = l->entries[i];
      if (t.any && !before(t.last, e)) {
        return "the entry of block " + hex(e.address) + " (" + std::to_string(e.size) +
               " bytes) is out of order";
      }
      t.any = true;
      t.last = e;
      largest = e.size > largest ? e.size : largest;
    }
    t.entries += static_cast<std::size_t>(n);
    if (n > 0) low = l->entries[0];
    return "";
  }
  t.bytes += sizeof(inner);
  const inner* x = as_inner(node);
  for (int i = 0; i < n; ++i) {
    entry child_low{};
    std::size_t child_largest = 0;
    const std::size_t entries_before = t.entries;
    std::string problem = check_node(x->child[i], h - 1, false, t, child_low, child_largest);
    if (!problem.empty()) return problem;
    if (t.entries - entries_before != x->below[i]) {
      return at + " records " + std::to_string(x->below[i]) + " entries below child " +
             std::to_string(i) + ", which holds " + std::to_string(t.entries - entries_before);
    }
    if (!same(child_low, x->low[i])) {
      return at + " records a wrong smallest entry for child " + std::to_string(i);
    }
    if (child_largest != x->largest[i]) {
      return at + " records a largest size of " + std::to_string(x->largest[i]) + " for child " +
             std::to_string(i) + ", which holds " + std::to_string(child_largest);
    }
    largest = child_largest > largest ? child_largest : largest;
  }
  low = x->low[0];
  return "";
}

}  // namespace

void free_index_reset(int mode) {
#ifdef HEAPFIT_PLAIN_WALK
  mode = -1;  // the plain reference build keeps no index
#endif
  destroy(root, height);
  index_mode = mode == 1 || mode == 2 || mode == 3 ? mode : -1;
  root = index_mode == -1 ? nullptr : new_leaf();
  height = 0;
  count = 0;
}

void free_index_add(meta_struct* block, std::size_t size) {
  if (index_mode == -1) return;
  if (void* split = insert(root, height, entry{address_of(block), size})) {
    inner* top = new_inner();
    top->count = 2;
    top->child[0] = root;
    top->child[1] = split;
    ++height;
    mend(top, 0, height);
    mend(top, 1, height);
    root = top;
  }
  ++count;
}

int free_index_mode() { return index_mode; }

void free_index_remove(meta_struct* block, std::size_t size) {
  if (index_mode == -1) return;
  const entry e{address_of(block), size};
  if (!remove_entry(e)) missed("remove", e);
}

void free_index_replace(meta_struct* old_block, std::size_t old_size, meta_struct* new_block,
                        std::size_t new_size) {
  if (index_mode == -1) return;
  const entry from{address_of(old_block), old_size};
  if (by_size()) {
    if (remove_entry(from)) {
      free_index_add(new_block, new_size);
    } else {
      missed("replace", from);
    }
  } else if (!update(root, height, from, entry{address_of(new_block), new_size})) {
    missed("replace", from);
  }
}

bool free_index_checks_misses() { return checks_misses; }

meta_struct* free_index_find(std::size_t size) {
  switch (index_mode) {
    case 1: {
      std::size_t unused = 0;
      return first_fit<false>(size, unused);
    }
    case 2: {
      const entry* found = lower_bound(root, height, entry{0, size});
      return found == nullptr ? nullptr : block_at(found->address);
    }
    case 3:
      return worst_fit(size);
    default:
      return nullptr;
  }
}

bool free_index_contains(const meta_struct* block, std::size_t size) {
  if (index_mode == -1) return false;
  const entry key{address_of(block), size};
  void* node = root;
  for (int h = height; h > 0; --h) {
    const inner* x = as_inner(node);
    node = x->child[child_for(x, key)];
  }
  const leaf* l = as_leaf(node);
  for (int i = 0; i < l->count; ++i) {
    if (same(l->entries[i], key)) return true;
  }
  return false;
}

meta_struct* free_index_find_first_fit_ranked(std::size_t size, std::size_t& rank) {
  rank = 0;
  if (index_mode != 1) return nullptr;
  return first_fit<true>(size, rank);
}

std::size_t free_index_rank(const meta_struct* block, std::size_t size) {
  if (index_mode == -1) return 0;
  const entry key{address_of(block), size};
  std::size_t rank = 0;
  void* node = root;
  for (int h = height; h > 0; --h) {
    const inner* x = as_inner(node);
    const int i = child_for(x, key);
    for (int k = 0; k < i; ++k) rank += x->below[k];
    node = x->child[i];
  }
  const leaf* l = as_leaf(node);
  int i = 0;
  while (i < l->count && before(l->entries[i], key)) ++i;
  return rank + static_cast<std::size_t>(i);
}

bool free_index_skew_count(const meta_struct* block, std::size_t size, int h, long delta) {
  if (index_mode == -1 || h < 1 || h > height) return false;
  const entry key{address_of(block), size};
  void* node = root;
  for (int at = height; at > h; --at) node = as_inner(node)->child[child_for(as_inner(node), key)];
  inner* x = as_inner(node);
  x->below[child_for(x, key)] += static_cast<std::size_t>(delta);
  return true;
}

std::size_t free_index_count() { return count; }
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
  std::string problem = check_node(root, height, true, t, low, largest);
  if (!problem.empty()) return problem;
  if (t.entries != count) {
    return "reports " + std::to_string(count) + " entries but holds " + std::to_string(t.entries);
  }
  if (t.bytes != bytes) {
    return "reports " + std::to_string(bytes) + " bytes but its nodes take " +
           std::to_string(t.bytes);
  }
  return "";
}
