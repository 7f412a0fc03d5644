#include "qm/BTree.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qm/Except.h"

// A node: its elements in order and, for an inner node, one child more than elements; child i
// holds what lies between element i - 1 and element i. Both arrays have one slot beyond the
// node's limit so that an insertion may overfill a node before it is split.
struct BTreeNode {
  int count;
  int leaf;
  void** elements;
  BTreeNode** children;
};

namespace {

typedef BT_Path::Path Path;

constexpr int kMinimumFanout = 4;

// The tree's lowest node level is its depth; a path of a non-empty tree reaching a leaf has
// depth + 1 levels.
BTreeNode* node_at(const Path& path, int level) { return static_cast<BTreeNode*>(path[level].node); }

void set_level(Path& path, int level, BTreeNode* node, int index, int result) {
  BT_Path::PList& entry = path[level];
  entry.node = node;
  entry.index = index;
  entry.result = result;
}

void empty_path(Path& path) { path.resize(0); }

// Opens a gap at position at among the first n slots in use (slot n must exist).
template <class P>
void open_gap(P* slots, int n, int at) {
  std::memmove(slots + at + 1, slots + at, sizeof(P) * static_cast<size_t>(n - at));
}

// Closes the slot at position at among the first n slots in use.
template <class P>
void close_gap(P* slots, int n, int at) {
  std::memmove(slots + at, slots + at + 1, sizeof(P) * static_cast<size_t>(n - at - 1));
}

// The first position whose element is not below key, and the compare result there (0: a match).
int search_node(const BTreeNode* node, void* key, BTree::Compare cmp, int* result) {
  int low = 0;
  int high = node->count;
  *result = 1;
  while (low < high) {
    int middle = low + (high - low) / 2;
    int r = cmp(node->elements[middle], key);
    if (r == 0) {
      *result = 0;
      return middle;
    }
    if (r < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Descends from node (at level) along the first children, recording each level; the leaf's
// position 0 becomes the path's element.
void* descend_first(Path& path, int level, BTreeNode* node) {
  while (!node->leaf) {
    set_level(path, level++, node, 0, 1);
    node = node->children[0];
  }
  set_level(path, level, node, 0, 0);
  return node->elements[0];
}

}  // namespace

BTree::BTree(int fanout, int depth, int count, int bookkeeping0, int bookkeeping1, int bookkeeping2,
             int leaf_minimum, int inner_minimum, Compare compare)
    : fanout_(fanout), depth_(depth), count_(count), compare_(compare) {
  if (bookkeeping0 != 0 || bookkeeping1 != 0 || bookkeeping2 != 0) {
    QM_EXCEPT("A B-tree is built empty: node bookkeeping %d %d %d given.", bookkeeping0,
              bookkeeping1, bookkeeping2);
  }
  set_limits(fanout, leaf_minimum, inner_minimum);
}

BTree::BTree(int fanout, int depth, int count, int leaf_minimum, int inner_minimum, Compare compare)
    : fanout_(fanout), depth_(depth), count_(count), compare_(compare) {
  set_limits(fanout, leaf_minimum, inner_minimum);
}

BTree::~BTree() { free_subtree(root_); }

void BTree::set_limits(int fanout, int leaf_minimum, int inner_minimum) {
  if (depth_ != -1 || count_ != 0) {
    QM_EXCEPT("A B-tree is built empty: depth %d and count %d given.", depth_, count_);
  }
  fanout_ = std::max(fanout, kMinimumFanout);
  max_elements_ = fanout_ - 1;
  // A merge joins a node one below its minimum, a full sibling at the minimum and their separator;
  // the result must fit, and both halves of a split must reach the minimum.
  int most = (fanout_ - 2) / 2;
  leaf_min_elements_ = std::clamp(leaf_minimum - 1, 1, most);
  inner_min_elements_ = std::clamp(inner_minimum - 1, 1, most);
}

BTreeNode* BTree::new_node(int leaf) const {
  size_t element_slots = static_cast<size_t>(max_elements_) + 1;
  size_t child_slots = leaf ? 0 : element_slots + 1;
  size_t bytes = sizeof(BTreeNode) + sizeof(void*) * element_slots + sizeof(BTreeNode*) * child_slots;
  void* memory = ::operator new(bytes, std::nothrow);
  if (memory == nullptr) return nullptr;
  BTreeNode* node = static_cast<BTreeNode*>(memory);
  node->count = 0;
  node->leaf = leaf;
  node->elements = reinterpret_cast<void**>(node + 1);
  node->children = leaf ? nullptr : reinterpret_cast<BTreeNode**>(node->elements + element_slots);
  return node;
}

void BTree::free_node(BTreeNode* node) { ::operator delete(node); }

void BTree::free_subtree(BTreeNode* node) {
  if (node == nullptr) return;
  if (!node->leaf) {
    for (int i = 0; i <= node->count; ++i) free_subtree(node->children[i]);
  }
  free_node(node);
}

// --- BT_Path ---------------------------------------------------------------------------------

void* BT_Path::locate_value(Path& path, void* key, BTree::Compare cmp) {
  empty_path(path);
  if (cmp == nullptr) cmp = tree_->compare_;
  BTreeNode* node = tree_->root_;
  if (node == nullptr || cmp == nullptr) return nullptr;
  for (int level = 0;; ++level) {
    int result = 1;
    int index = search_node(node, key, cmp, &result);
    set_level(path, level, node, index, result);
    if (result == 0) return node->elements[index];
    if (node->leaf) return nullptr;
    node = node->children[index];
  }
}

void* BT_Path::locate_first(Path& path) {
  empty_path(path);
  if (tree_->root_ == nullptr) return nullptr;
  return descend_first(path, 0, tree_->root_);
}

void* BT_Path::locate_next(Path& path) {
  int level = path.size() - 1;
  if (level < 0 || tree_->root_ == nullptr) return nullptr;
  BTreeNode* node = node_at(path, level);
  int index = path[level].index;
  if (!node->leaf) {
    // After element index of an inner node comes the first element of the child to its right.
    if (path[level].result != 0 || index >= node->count) return nullptr;
    set_level(path, level, node, index + 1, 1);
    return descend_first(path, level + 1, node->children[index + 1]);
  }
  int next = path[level].result == 0 ? index + 1 : index;
  if (next < node->count) {
    set_level(path, level, node, next, 0);
    return node->elements[next];
  }
  // The leaf is done: the next element is the separator right of the nearest child that is not
  // its parent's last.
  for (--level; level >= 0; --level) {
    BTreeNode* parent = node_at(path, level);
    int child = path[level].index;
    if (child < parent->count) {
      path.resize(level + 1);
      set_level(path, level, parent, child, 0);
      return parent->elements[child];
    }
  }
  empty_path(path);
  return nullptr;
}

int BT_Path::insert_element(Path& path, void* element) {
  BTree& tree = *tree_;
  if (tree.root_ == nullptr) {
    if (path.size() != 0) return 0;
    BTreeNode* root = tree.new_node(1);
    if (root == nullptr) return 0;
    root->elements[0] = element;
    root->count = 1;
    tree.root_ = root;
    tree.depth_ = 0;
    tree.count_ = 1;
    return 1;
  }
  int leaf_level = path.size() - 1;
  if (leaf_level != tree.depth_) return 0;
  BTreeNode* leaf = node_at(path, leaf_level);
  if (!leaf->leaf || path[leaf_level].result == 0 || path[leaf_level].index > leaf->count) return 0;

  // Every full node from the leaf up splits, and a full root adds a level: take all the memory
  // first, so that a failure changes nothing.
  int splits = 0;
  while (splits <= leaf_level && node_at(path, leaf_level - splits)->count == tree.max_elements_) ++splits;
  BTreeNode* spare[64];
  int spares = splits + (splits > leaf_level ? 1 : 0);
  if (spares > 64) return 0;
  for (int i = 0; i < spares; ++i) {
    // Spare i serves level leaf_level - i; the last one of a full path is the new root.
    spare[i] = tree.new_node(i == 0 && splits > 0 ? 1 : 0);
    if (spare[i] == nullptr) {
      for (int k = 0; k < i; ++k) BTree::free_node(spare[k]);
      return 0;
    }
  }

  int at = path[leaf_level].index;
  open_gap(leaf->elements, leaf->count, at);
  leaf->elements[at] = element;
  ++leaf->count;
  int used = 0;
  for (int level = leaf_level; level >= 0; --level) {
    BTreeNode* node = node_at(path, level);
    if (node->count <= tree.max_elements_) break;
    // Split around the middle element, which moves up.
    BTreeNode* right = spare[used++];
    int middle = node->count / 2;
    right->count = node->count - middle - 1;
    std::memcpy(right->elements, node->elements + middle + 1, sizeof(void*) * right->count);
    if (!node->leaf) {
      std::memcpy(right->children, node->children + middle + 1, sizeof(BTreeNode*) * (right->count + 1));
    }
    void* separator = node->elements[middle];
    node->count = middle;
    if (level == 0) {
      BTreeNode* root = spare[used++];
      root->elements[0] = separator;
      root->children[0] = node;
      root->children[1] = right;
      root->count = 1;
      tree.root_ = root;
      ++tree.depth_;
      break;
    }
    BTreeNode* parent = node_at(path, level - 1);
    int child = path[level - 1].index;
    open_gap(parent->elements, parent->count, child);
    open_gap(parent->children, parent->count + 1, child + 1);
    parent->elements[child] = separator;
    parent->children[child + 1] = right;
    ++parent->count;
  }
  ++tree.count_;
  empty_path(path);
  return 1;
}

int BT_Path::delete_element(Path& path) {
  BTree& tree = *tree_;
  int level = path.size() - 1;
  if (level < 0 || tree.root_ == nullptr || path[level].result != 0) return 0;
  BTreeNode* node = node_at(path, level);
  int index = path[level].index;
  if (index < 0 || index >= node->count) return 0;

  if (!node->leaf) {
    // An inner element gives way to its predecessor, the last element of the subtree on its left,
    // which then leaves its leaf.
    BTreeNode* holder = node;
    int slot = index;
    path[level].result = 1;
    BTreeNode* down = node->children[index];
    while (!down->leaf) {
      set_level(path, ++level, down, down->count, 1);
      down = down->children[down->count];
    }
    set_level(path, ++level, down, down->count - 1, 0);
    holder->elements[slot] = down->elements[down->count - 1];
    node = down;
    index = down->count - 1;
  }
  close_gap(node->elements, node->count, index);
  --node->count;

  // Refill nodes that fell below their minimum, from a sibling that can spare an element, else by
  // merging with a sibling, which takes an element from the parent.
  for (; level > 0; --level) {
    node = node_at(path, level);
    int minimum = node->leaf ? tree.leaf_min_elements_ : tree.inner_min_elements_;
    if (node->count >= minimum) break;
    BTreeNode* parent = node_at(path, level - 1);
    int child = path[level - 1].index;
    BTreeNode* left = child > 0 ? parent->children[child - 1] : nullptr;
    BTreeNode* right = child < parent->count ? parent->children[child + 1] : nullptr;
    if (left != nullptr && left->count > minimum) {
      open_gap(node->elements, node->count, 0);
      node->elements[0] = parent->elements[child - 1];
      if (!node->leaf) {
        open_gap(node->children, node->count + 1, 0);
        node->children[0] = left->children[left->count];
      }
      parent->elements[child - 1] = left->elements[left->count - 1];
      --left->count;
      ++node->count;
      break;
    }
    if (right != nullptr && right->count > minimum) {
      node->elements[node->count] = parent->elements[child];
      if (!node->leaf) {
        node->children[node->count + 1] = right->children[0];
        close_gap(right->children, right->count + 1, 0);
      }
      parent->elements[child] = right->elements[0];
      close_gap(right->elements, right->count, 0);
      --right->count;
      ++node->count;
      break;
    }
    // Merge the right one of the pair into the left one; the separator comes down between them.
    int separator = left != nullptr ? child - 1 : child;
    BTreeNode* into = left != nullptr ? left : node;
    BTreeNode* from = left != nullptr ? node : right;
    into->elements[into->count] = parent->elements[separator];
    std::memcpy(into->elements + into->count + 1, from->elements, sizeof(void*) * from->count);
    if (!into->leaf) {
      std::memcpy(into->children + into->count + 1, from->children, sizeof(BTreeNode*) * (from->count + 1));
    }
    into->count += from->count + 1;
    BTree::free_node(from);
    close_gap(parent->elements, parent->count, separator);
    close_gap(parent->children, parent->count + 1, separator + 1);
    --parent->count;
  }

  BTreeNode* root = tree.root_;
  if (root->count == 0) {
    tree.root_ = root->leaf ? nullptr : root->children[0];
    --tree.depth_;
    BTree::free_node(root);
  }
  --tree.count_;
  empty_path(path);
  return 1;
}
