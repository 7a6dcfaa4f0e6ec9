// Intrusive left-leaning red-black tree, one implementation for every ordered
// set of the allocator. The link lives inside the node at a fixed offset, the
// colour in bit 0 of the right pointer, and the head holds its own sentinel, so
// the tree never allocates and never tests for null inside its algorithms.
//
// Insert and remove each make one pass down from the root and keep no path:
// no recursion, no parent pointers. Taking the first node keeps the left
// spine, as deep as the iteration stack, and mends from the bottom. Red
// links lean left; a black node with up to two reds down its left is one
// node of a 2-3-4 tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace orrery::alloc {

template <class Node>
struct TreeLink {
  Node* left;
  uintptr_t right_red;  // right child | 1 when this node is red
};

// Three-way comparison on unsigned values, as every tree order uses it.
template <class T>
inline int compare3(T a, T b) {
  return (a > b) - (a < b);
}

// Order::compare(a, b) returns -1, 0 or +1; keys in a tree are unique.
template <class Node, size_t LinkOffset, class Order>
class RbTree {
 public:
  // A path holds at most three nodes per black level, and there are at most
  // log2(n + 1) black levels; n is bounded by the address space, so this many
  // entries always suffice for the iteration stack.
  static constexpr int MAX_DEPTH = 3 * 8 * sizeof(void*);

  void init() {
    root_ = nil();
    link(nil()).left = nil();
    link(nil()).right_red = reinterpret_cast<uintptr_t>(nil());
  }

  bool empty() const { return root_ == nil(); }
  Node* root_for_checks() const { return root_; }
  Node* sentinel() const { return nil(); }

  Node* first() const {
    Node* n = root_;
    if (n == nil()) return nullptr;
    while (left(n) != nil()) n = left(n);
    return n;
  }

  Node* last() const {
    Node* n = root_;
    if (n == nil()) return nullptr;
    while (right(n) != nil()) n = right(n);
    return n;
  }

  Node* next(Node* node) const {
    if (right(node) != nil()) {
      Node* n = right(node);
      while (left(n) != nil()) n = left(n);
      return n;
    }
    Node* found = nullptr;
    for (Node* n = root_; n != node;) {
      if (Order::compare(node, n) < 0) {
        found = n;
        n = left(n);
      } else {
        n = right(n);
      }
    }
    return found;
  }

  Node* prev(Node* node) const {
    if (left(node) != nil()) {
      Node* n = left(node);
      while (right(n) != nil()) n = right(n);
      return n;
    }
    Node* found = nullptr;
    for (Node* n = root_; n != node;) {
      if (Order::compare(node, n) > 0) {
        found = n;
        n = right(n);
      } else {
        n = left(n);
      }
    }
    return found;
  }

  Node* search(const Node* key) const {
    Node* n = root_;
    while (n != nil()) {
      int c = Order::compare(key, n);
      if (c == 0) return n;
      n = c < 0 ? left(n) : right(n);
    }
    return nullptr;
  }

  // Smallest node that does not compare below key.
  Node* lower_bound(const Node* key) const {
    Node* found = nullptr;
    Node* n = root_;
    while (n != nil()) {
      int c = Order::compare(key, n);
      if (c == 0) return n;
      if (c < 0) {
        found = n;
        n = left(n);
      } else {
        n = right(n);
      }
    }
    return found;
  }

  // One pass down from the root, splitting 4-nodes on the way; the new node
  // goes in red at the bottom. A 4-node is a black node with two reds down its
  // left, and may stay so between operations. False, and the node not
  // linked in, when the walk meets a node that compares equal to it (such
  // as the node itself): the splits done by then keep every invariant and
  // change nothing the tree holds.
  bool insert(Node* node) {
    LinkOnly above_root;
    Node* s = above_root.node();
    link(s).left = root_;
    link(s).right_red = reinterpret_cast<uintptr_t>(nil());
    Node* g = nil();
    Node* p = s;
    Node* c = root_;
    int cmp = 0;
    bool found = false;
    while (c != nil()) {
      Node* t = left(c);
      Node* u = left(t);
      if (is_red(t) && is_red(u)) {
        // c tops a 4-node: t goes up into p, u and c become separate nodes.
        set_left(c, right(t));
        set_right(t, c);
        set_red(u, false);
        if (left(p) == c) {
          set_left(p, t);
          c = t;
        } else {
          // t arrived as a red right child of p, which must lean left.
          set_right(p, t);
          t = rotate_left(p);
          replace_child(g, p, t);
          p = t;
          cmp = Order::compare(node, t);
          if (cmp == 0) {
            found = true;
            break;
          }
          c = cmp < 0 ? left(t) : right(t);
          continue;
        }
      }
      g = p;
      p = c;
      cmp = Order::compare(node, c);
      if (cmp == 0) {
        found = true;
        break;
      }
      c = cmp < 0 ? left(c) : right(c);
    }
    if (!found) {
      link(node).left = nil();
      link(node).right_red = reinterpret_cast<uintptr_t>(nil()) | 1;
      if (cmp > 0) {
        set_right(p, node);
        replace_child(g, p, rotate_left(p));
      } else {
        set_left(p, node);
      }
    }
    root_ = left(s);
    set_red(root_, false);
    return !found;
  }

  // One pass down from the root, read as a 2-3-4 tree whose nodes are the
  // groups of a black node and the reds leaning down its left. The walk never
  // steps into a group of one key: it first lends it a key through the group
  // above, from a sibling with keys to spare, or fuses it with a sibling and
  // the key between them. So the key to take out leaves a bottom group that
  // can spare it, and nothing already passed is unbalanced. A node inside the
  // tree is replaced by its in-order successor, taken from the bottom of its
  // right subtree. A node that is not in the tree leaves it unchanged in
  // content (the walk ends at the bottom).
  void remove(Node* node) {
    if (root_ == nil()) return;
    if (is_red(node) && left(node) == nil() && right(node) == nil()) {
      remove_red_leaf(node);
      return;
    }
    LinkOnly above_root;
    Node* s = above_root.node();
    link(s).left = root_;
    link(s).right_red = reinterpret_cast<uintptr_t>(nil());
    Slot slot{s, false};
    Group groups[2];
    Group* x = &groups[0];
    Group* y = &groups[1];
    read_group(root_, *x);
    Slot node_slot{nullptr, false};  // where node hangs, once the walk is past it
    for (;;) {
      const int i = x->index_of(node);
      const bool bottom = x->child[0] == nil();
      if (node_slot.parent == nullptr && i >= 0) {
        if (bottom) {
          x->erase(i, i);
          slot.set(x->build());
          break;
        }
        // On into the right subtree; the lending there may bring node down
        // with it, and then the walk meets it again below.
        descend(x, y, slot, i + 1, node, &node_slot);
        continue;
      }
      if (bottom) {
        if (node_slot.parent != nullptr) {
          // x's first key is the successor: it leaves x and takes node's place.
          Node* next = x->key[0];
          x->erase(0, 0);
          slot.set(x->build());
          link(next).left = left(node);
          link(next).right_red = link(node).right_red;
          node_slot.set(next);
        }
        break;
      }
      descend(x, y, slot, node_slot.parent != nullptr ? 0 : x->child_towards(node), node, nullptr);
    }
    root_ = left(s);
  }

  // Removes the first node and returns it (null for an empty tree). The
  // first node ends the left spine and has no children. Red, it just leaves
  // (remove_red_leaf's case). Black, it is a group of one key, whose place
  // is made good from the bottom up, as a B-tree does: a key of the group
  // above comes down into the emptied place, and one of the sibling group
  // goes up in its stead when the sibling can spare it; otherwise the two
  // fuse with the key between them, and the group above, should that leave
  // it empty, is made good in turn. Mostly one or two groups change, where
  // remove's walk from the root rebuilds every group on the way.
  Node* take_first() {
    if (root_ == nil()) return nullptr;
    Node* spine[MAX_DEPTH];
    int depth = 0;
    for (Node* n = root_; n != nil(); n = left(n)) spine[depth++] = n;
    Node* first = spine[depth - 1];
    if (is_red(first)) {
      set_left(spine[depth - 2], nil());
      return first;
    }
    // Each group hangs from the left link of the spine node just above its
    // top (the smallest key of the group above), the root's from s.
    LinkOnly above_root;
    Node* s = above_root.node();
    link(s).left = root_;
    link(s).right_red = reinterpret_cast<uintptr_t>(nil());
    auto hang = [&](int top, Node* group) { set_left(top == 0 ? s : spine[top - 1], group); };
    int top = depth - 1;  // the emptied group's top
    Node* orphan = nil();  // the one child the emptied group has left
    for (;;) {
      // The orphan takes the emptied group's place first, so that the
      // group above reads as it is: a fused group's top is black.
      hang(top, orphan);
      if (top == 0) break;
      int parent_top = top - 1;
      while (is_red(spine[parent_top])) --parent_top;
      Group p;
      Group z;
      read_group(spine[parent_top], p);
      read_group(p.child[1], z);
      Group y;
      y.n = 1;
      y.key[0] = p.key[0];
      y.child[0] = orphan;
      y.child[1] = z.child[0];
      if (z.n >= 2) {
        // The sibling lends its first key through the one above.
        p.key[0] = z.key[0];
        z.erase(0, 0);
        p.child[1] = z.build();
      } else {
        // The sibling, the key above and the orphan fuse.
        y.n = 2;
        y.key[1] = z.key[0];
        y.child[2] = z.child[1];
        p.erase(0, 1);
      }
      p.child[0] = y.build();
      if (p.n != 0) {
        hang(parent_top, p.build());
        break;
      }
      orphan = p.child[0];
      top = parent_top;
    }
    root_ = left(s);
    set_red(root_, false);
    return first;
  }

  // In-order visit with an explicit stack of the path; fn(node) may not
  // modify the tree.
  template <class Fn>
  void for_each(Fn fn) const {
    Node* stack[MAX_DEPTH];
    int depth = 0;
    Node* n = root_;
    for (;;) {
      while (n != nil()) {
        stack[depth++] = n;
        n = left(n);
      }
      if (depth == 0) return;
      n = stack[--depth];
      fn(n);
      n = right(n);
    }
  }

  static TreeLink<Node>& link(Node* n) {
    return *reinterpret_cast<TreeLink<Node>*>(reinterpret_cast<char*>(n) + LinkOffset);
  }
  static Node* left(Node* n) { return link(n).left; }
  static Node* right(Node* n) { return reinterpret_cast<Node*>(link(n).right_red & ~uintptr_t{1}); }
  static bool is_red(Node* n) { return link(n).right_red & 1; }

 private:
  // The head's sentinel and the record above the root that insert and remove
  // keep on the stack are nodes only as far as their link: just those bytes.
  struct LinkOnly {
    alignas(Node) unsigned char bytes[LinkOffset + sizeof(TreeLink<Node>)];
    Node* node() const { return reinterpret_cast<Node*>(const_cast<unsigned char*>(bytes)); }
  };

  Node* nil() const { return sentinel_.node(); }

  static void set_left(Node* n, Node* l) { link(n).left = l; }
  static void set_right(Node* n, Node* r) {
    link(n).right_red = reinterpret_cast<uintptr_t>(r) | (link(n).right_red & 1);
  }
  static void set_red(Node* n, bool red) {
    link(n).right_red = (link(n).right_red & ~uintptr_t{1}) | uintptr_t{red};
  }

  // A place that holds a child pointer: a left or a right link.
  struct Slot {
    Node* parent;
    bool right;
    void set(Node* child) const {
      if (right) {
        set_right(parent, child);
      } else {
        set_left(parent, child);
      }
    }
  };

  // A black node with the reds down its left, as keys in order and the
  // subtrees around them: one, two or three keys, one more child than keys.
  struct Group {
    int n;
    Node* key[3];
    Node* child[4];

    int index_of(const Node* k) const {
      for (int j = 0; j < n; ++j) {
        if (key[j] == k) return j;
      }
      return -1;
    }

    // The child to walk into for node, which is none of the keys; an equal
    // key sorts to the right, as insert places it.
    int child_towards(const Node* node) const {
      int j = 0;
      while (j < n && Order::compare(node, key[j]) >= 0) ++j;
      return j;
    }

    void erase(int key_index, int child_index) {
      for (int j = key_index; j + 1 < n; ++j) key[j] = key[j + 1];
      for (int j = child_index; j < n; ++j) child[j] = child[j + 1];
      --n;
    }

    // Links the keys as a black top with reds leaning left and returns the
    // top; with no key left, the one remaining child.
    Node* build() const {
      if (n == 0) return child[0];
      for (int j = 0; j < n; ++j) {
        link(key[j]).left = j == 0 ? child[0] : key[j - 1];
        link(key[j]).right_red = reinterpret_cast<uintptr_t>(child[j + 1]) | uintptr_t{j < n - 1};
      }
      return key[n - 1];
    }

    Slot slot_of_child(int j) const { return j == 0 ? Slot{key[0], false} : Slot{key[j - 1], true}; }
    Slot slot_of_key(int j, const Slot& top_slot) const {
      return j == n - 1 ? top_slot : Slot{key[j + 1], false};
    }
  };

  static void read_group(Node* top, Group& g) {
    Node* chain[3] = {top};
    int n = 1;
    while (n < 3 && is_red(left(chain[n - 1]))) {
      chain[n] = left(chain[n - 1]);
      ++n;
    }
    g.n = n;
    for (int j = 0; j < n; ++j) g.key[j] = chain[n - 1 - j];
    g.child[0] = left(g.key[0]);
    for (int j = 0; j < n; ++j) g.child[j + 1] = right(g.key[j]);
  }

  // Moves the walk from *x (held at slot) into its child i, which is read
  // into *y; then the two swap. First that child gets a second key if it has
  // only one: a key comes down from x and one goes up from a sibling that can
  // spare it, or the child, a sibling and the key between them fuse into one
  // group. x has a key to give unless it is the root; a root that gives its
  // last key is replaced by the fused group, and the walk stays at that
  // level. When node_slot is given and node is still one of x's keys
  // afterwards, it receives node's place.
  static void descend(Group*& x, Group*& y, Slot& slot, int i, const Node* node, Slot* node_slot) {
    read_group(x->child[i], *y);
    if (y->n == 1) {
      Group z;
      if (i < x->n && (read_group(x->child[i + 1], z), z.n >= 2)) {
        // The right sibling lends its first key.
        y->key[1] = x->key[i];
        y->child[2] = z.child[0];
        y->n = 2;
        x->key[i] = z.key[0];
        z.erase(0, 0);
        x->child[i + 1] = z.build();
      } else if (i > 0 && (read_group(x->child[i - 1], z), z.n >= 2)) {
        // The left sibling lends its last key.
        y->key[1] = y->key[0];
        y->key[0] = x->key[i - 1];
        y->child[2] = y->child[1];
        y->child[1] = y->child[0];
        y->child[0] = z.child[z.n];
        y->n = 2;
        x->key[i - 1] = z.key[z.n - 1];
        --z.n;
        x->child[i - 1] = z.build();
      } else if (i > 0) {
        // Fused with the left sibling, which z holds.
        --i;
        y->key[2] = y->key[0];
        y->key[1] = x->key[i];
        y->key[0] = z.key[0];
        y->child[3] = y->child[1];
        y->child[2] = y->child[0];
        y->child[0] = z.child[0];
        y->child[1] = z.child[1];
        y->n = 3;
        x->erase(i, i + 1);
      } else {
        // Fused with the right sibling, which z holds.
        y->key[1] = x->key[i];
        y->key[2] = z.key[0];
        y->child[2] = z.child[0];
        y->child[3] = z.child[1];
        y->n = 3;
        x->erase(i, i + 1);
      }
      if (x->n == 0) {
        slot.set(y->build());
        std::swap(x, y);
        return;
      }
      x->child[i] = y->build();
      slot.set(x->build());
    }
    if (node_slot != nullptr) {
      const int j = x->index_of(node);
      if (j >= 0) *node_slot = x->slot_of_key(j, slot);
    }
    slot = x->slot_of_child(i);
    std::swap(x, y);
  }

  // A red node without children (the smallest of a bottom group of two or
  // three keys, which is where the first node of a tree often is) leaves
  // without a change to any black level: its parent, which it leans left
  // from, just loses its left child. Found by a plain search; a node that is
  // not in the tree leaves it unchanged.
  void remove_red_leaf(Node* node) {
    Node* parent = nullptr;
    for (Node* n = root_; n != node; n = Order::compare(node, n) < 0 ? left(n) : right(n)) {
      if (n == nil()) return;
      parent = n;
    }
    if (parent != nullptr && left(parent) == node) set_left(parent, nil());
  }

  static void replace_child(Node* parent, Node* old_child, Node* new_child) {
    if (left(parent) == old_child) {
      set_left(parent, new_child);
    } else {
      set_right(parent, new_child);
    }
  }

  // The new top takes h's colour and h turns red.
  static Node* rotate_left(Node* h) {
    Node* x = right(h);
    set_right(h, left(x));
    set_left(x, h);
    set_red(x, is_red(h));
    set_red(h, true);
    return x;
  }

  Node* root_;
  LinkOnly sentinel_;
};

}  // namespace orrery::alloc
