// Intrusive left-leaning red-black tree, one implementation for every ordered
// set of the allocator. The link lives inside the node at a fixed offset, the
// colour in bit 0 of the right pointer, and the head holds its own sentinel, so
// the tree never allocates and never tests for null inside its algorithms.
//
// Insert and remove each make one pass down from the root and leave nothing to
// repair behind them: insert splits every 4-node it is about to enter, remove
// never enters a lone black node. A 4-node is a black node whose red left
// child has a red left child; those stay in the tree between operations.
// No recursion, no parent pointers, no path kept.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // A path passes at most three nodes per black level, and the black height
  // is at most log2(n + 1) with n bounded by the address space.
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

  // One pass from the root. Every 4-node met on the way is split before the
  // walk enters it, so the node finally attached below never joins a 4-node,
  // at worst it makes one.
  void insert(Node* node) {
    LinkOnly above_root;
    Node* s = above_root.node();
    link(s).left = root_;
    link(s).right_red = reinterpret_cast<uintptr_t>(nil());
    Node* g = nil();
    Node* p = s;
    Node* c = root_;
    int cmp = 0;
    while (c != nil()) {
      Node* t = left(c);
      Node* u = left(t);
      if (is_red(t) && is_red(u)) {
        // c tops a 4-node: t goes up into p, c and u become separate nodes.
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
          c = cmp < 0 ? left(t) : right(t);
          continue;
        }
      }
      g = p;
      p = c;
      cmp = Order::compare(node, c);
      c = cmp < 0 ? left(c) : right(c);
    }
    link(node).left = nil();
    link(node).right_red = reinterpret_cast<uintptr_t>(nil()) | 1;
    if (cmp > 0) {
      set_right(p, node);
      replace_child(g, p, rotate_left(p));
    } else {
      set_left(p, node);
    }
    root_ = left(s);
    set_red(root_, false);
  }

  // One pass from the root. The walk never steps into a lone black node (a
  // 2-node): it first borrows a key from the sibling node or fuses the two
  // siblings with their separating key from above, so that when it arrives
  // at the key to take out, that key can leave without unbalancing anything
  // already passed.
  void remove(Node* node) {
    LinkOnly above_root;
    Node* s = above_root.node();
    link(s).left = root_;
    link(s).right_red = reinterpret_cast<uintptr_t>(nil());
    Node* p = s;
    Node* h = root_;
    // A lone root is counted as part of a node above it; every path loses
    // the same black node if the walk fuses beneath it.
    if (lone_black(h)) set_red(h, true);

    // Below, h is red or has a red left child, and p is its parent.
    Node* node_parent = nullptr;  // set once the walk goes on to the successor
    for (;;) {
      if (node_parent == nullptr) {
        int cmp = Order::compare(node, h);
        if (cmp < 0) {
          step_left(p, h);
          continue;
        }
        if (cmp == 0 && right(h) == nil()) {
          Node* l = left(h);
          if (l != nil()) set_red(l, is_red(h));
          replace_child(p, h, l);
          break;
        }
        if (lone_black(right(h))) {
          // Rearranging moves h's key too; look again from where h's
          // place now is.
          prepare_right(p, h);
          continue;
        }
        if (cmp == 0) node_parent = p;
        p = h;
        h = right(h);
      } else {
        if (left(h) == nil()) {
          // A leftmost node under a walk that keeps red links ahead of it is
          // a red leaf.
          set_left(p, nil());
          link(h).left = left(node);
          link(h).right_red = link(node).right_red;
          replace_child(node_parent, node, h);
          break;
        }
        step_left(p, h);
      }
    }
    root_ = left(s);
    if (root_ != nil()) set_red(root_, false);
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

  static void replace_child(Node* parent, Node* old_child, Node* new_child) {
    if (left(parent) == old_child) {
      set_left(parent, new_child);
    } else {
      set_right(parent, new_child);
    }
  }

  // A black node without a red left child holds one key on its own; taking
  // a key out beneath it could shorten one path.
  static bool lone_black(Node* n) { return !is_red(n) && !is_red(left(n)); }

  // The new top takes h's colour and h turns red.
  static Node* rotate_left(Node* h) {
    Node* x = right(h);
    set_right(h, left(x));
    set_left(x, h);
    set_red(x, is_red(h));
    set_red(h, true);
    return x;
  }

  static Node* rotate_right(Node* h) {
    Node* x = left(h);
    set_left(h, right(x));
    set_right(x, h);
    set_red(x, is_red(h));
    set_red(h, true);
    return x;
  }

  // Steps from h to its left child, first giving that child a second key if
  // it is lone. h is then red: its left child is black and h is not lone.
  static void step_left(Node*& p, Node*& h) {
    Node* x = left(h);
    if (lone_black(x)) {
      Node* y = right(h);
      if (lone_black(y)) {
        // x, h and y become one node, y on top with h and x leaning left.
        set_right(h, left(y));
        set_left(y, h);
        set_red(x, true);
        replace_child(p, h, y);
      } else {
        // The smallest key of y's node moves up into h's place, and h comes
        // down to sit above x.
        Node* m_parent = y;
        Node* m = left(y);
        if (is_red(left(m))) {
          m_parent = m;
          m = left(m);
        }
        set_left(m_parent, right(m));
        set_right(h, left(m));
        set_left(m, h);
        set_right(m, y);
        set_red(m, is_red(h));
        set_red(h, false);
        set_red(x, true);
        replace_child(p, h, m);
      }
    }
    p = h;
    h = x;
  }

  // Gives the lone right child x of h a second key before the walk steps
  // into it, leaving h (or the parent of x) at h's place, with x black
  // and not lone.
  static void prepare_right(Node*& p, Node*& h) {
    Node* above = p;
    Node* rotated = nullptr;
    if (is_red(left(h))) {
      // Bring h down to the bottom of its node, red, so that both siblings
      // hang from it.
      rotated = rotate_right(h);
      replace_child(p, h, rotated);
      p = rotated;
    }
    Node* x = right(h);
    Node* y = left(h);
    if (lone_black(y)) {
      // y, h and x become one node, x on top with h and y leaning left.
      set_right(h, left(x));
      set_left(x, h);
      set_red(y, true);
      replace_child(p, h, x);
      h = x;
      return;
    }
    // y's largest key (y itself) moves up into h's place, and h comes down
    // to lean left under x.
    set_left(h, right(y));
    set_right(h, left(x));
    set_left(x, h);
    set_red(left(y), false);
    set_right(y, x);
    set_red(y, true);
    replace_child(p, h, y);
    if (rotated != nullptr) {
      // y is a red right child of the node that the rotation lifted.
      replace_child(above, rotated, rotate_left(rotated));
    }
    p = y;
    h = x;
  }

  Node* root_;
  LinkOnly sentinel_;
};

}  // namespace orrery::alloc
