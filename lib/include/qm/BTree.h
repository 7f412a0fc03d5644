// BTree and BT_Path: the common library's ordered index of object pointers.
//
// A BTree keeps pointers to objects in the order of its compare function, which is called as
// compare(element in the tree, searched key) and answers below 0, 0 (the element matches the key) or
// above 0; an element a stands before an element b when compare(a, b) is below 0. The tree never
// owns its elements: it neither copies nor deletes them. It owns its nodes; node memory is taken
// only when an insertion splits a node (or makes the first node) and given back when a removal
// merges nodes or empties the tree.
//
// Construction values, in the order of the tree's fields:
//   fanout            the most children of a node (a node holds up to fanout - 1 elements);
//   depth             -1: the tree is built empty; the depth counts levels below the root;
//   count             0: the number of elements, kept current by every insertion and removal;
//   (long form only)  three words of an empty tree's node bookkeeping, 0;
//   leaf minimum      a leaf other than the root keeps at least leaf minimum - 1 elements;
//   inner minimum     an inner node other than the root keeps at least inner minimum children.
// A tree always starts empty, so a depth other than -1, a count or a bookkeeping word other than 0
// is an internal error (fatal). Fanouts below 4 count as 4, and the minimums are brought into the
// range in which splits and merges keep every node sound (1 to (fanout - 2) / 2 elements).
//
// BT_Path walks a tree. Its operations keep their whole state in a path vector that the caller
// holds (SimpleVector<BT_Path::PList>, one entry of three words per level from the root down), so
// one path object serves any number of walks at once, each with its own vector. A path vector is a
// reusable cursor: locate_value, locate_first and locate_next set it; insert_element and
// delete_element consume it (it is empty afterwards). A path stays valid only while the tree does
// not change through another path; reading a tree while nobody changes it needs no lock, changing it
// needs the holder's exclusive lock.
#ifndef QM_BTREE_H
#define QM_BTREE_H

#include "util/SimpleVector.h"

struct BTreeNode;

class BTree {
 public:
  typedef int (*Compare)(void* element, void* key);

  BTree(int fanout, int depth, int count, int bookkeeping0, int bookkeeping1, int bookkeeping2,
        int leaf_minimum, int inner_minimum, Compare compare);
  BTree(int fanout, int depth, int count, int leaf_minimum, int inner_minimum, Compare compare);
  // Frees the nodes; the elements are not touched.
  ~BTree();
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // The number of elements.
  int count() const { return count_; }
  // Levels below the root; -1 for an empty tree.
  int depth() const { return depth_; }
  Compare compare() const { return compare_; }

 private:
  friend class BT_Path;

  void set_limits(int fanout, int leaf_minimum, int inner_minimum);
  BTreeNode* new_node(int leaf) const;
  static void free_node(BTreeNode* node);
  static void free_subtree(BTreeNode* node);

  int fanout_;
  int depth_;
  int count_;
  BTreeNode* root_ = nullptr;
  int max_elements_ = 0;
  int leaf_min_elements_ = 0;
  int inner_min_elements_ = 0;
  Compare compare_;
};

class BT_Path {
 public:
  // One level of a path: the node, the position in it and the last compare result there (0 when
  // the position holds the element the path stands at).
  struct PList {
    void* node;
    int index;
    int result;
  };
  typedef SimpleVector<PList> Path;

  explicit BT_Path(BTree* tree) : tree_(tree) {}

  BTree* tree() const { return tree_; }

  // The element that matches key, found with cmp (null: the tree's compare function), or null.
  // Found: the path stands at that element. Not found: the path stands at the place where key
  // belongs, which insert_element uses and from which locate_next gives the first element after
  // key. An empty tree leaves the path empty.
  void* locate_value(Path& path, void* key, BTree::Compare cmp);
  // Inserts element at the place that the preceding unsuccessful locate_value left in the path.
  // 1 when inserted; 0, with nothing changed, when the path does not stand at a place (it found an
  // element, or it is empty for a tree that is not) or no node memory is available.
  int insert_element(Path& path, void* element);
  // Removes the element at which the preceding successful locate_value (or locate_first or
  // locate_next) left the path. 1 when removed; 0, with nothing changed, when the path stands at no
  // element.
  int delete_element(Path& path);
  // The first element in the tree's order, null on an empty tree.
  void* locate_first(Path& path);
  // The element after the one the path stands at (or after the place it stands at); null after the
  // last, on an empty tree and on an empty path.
  void* locate_next(Path& path);

 private:
  // Kept at -1: the walk state lives in the callers' path vectors, never in the path object.
  int reserved_ = -1;
  BTree* tree_;
};

#endif
