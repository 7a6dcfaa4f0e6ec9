// Intrusive left-leaning red-black tree, one implementation for every ordered
// set of the allocator. The link lives inside the node at a fixed offset, the
// colour in bit 0 of the right pointer, and the head holds its own sentinel, so
// the tree never allocates and never tests for null inside its algorithms.
//
// Insert and remove descend once from the root, pushing red links down ahead of
// the walk as they go, and record the path in a bounded array on the stack; the
// repairs that keep red links leaning left are then applied along that path.
// No recursion, no parent pointers.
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
  // Height of a left-leaning tree is at most 2 log2(n + 1); n is bounded by
  // the address space, so this many path entries always suffice.
  static constexpr int MAX_DEPTH = 2 * 8 * sizeof(void*) + 2;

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

  void insert(Node* node) {
    Frame path[MAX_DEPTH];
    int depth = 0;
    for (Node* h = root_; h != nil();) {
      bool go_right = Order::compare(node, h) > 0;
      path[depth++] = {h, go_right};
      h = go_right ? right(h) : left(h);
    }
    link(node).left = nil();
    link(node).right_red = reinterpret_cast<uintptr_t>(nil()) | 1;
    Node* child = node;
    while (depth > 0) {
      Frame& f = path[--depth];
      attach(f, child);
      child = balance(f.node);
    }
    root_ = child;
    set_red(root_, false);
  }

  void remove(Node* node) {
    Frame path[MAX_DEPTH];
    int depth = 0;
    int target_depth = -1;
    Node* successor = nullptr;
    Node* h = root_;
    if (!is_red(left(h)) && !is_red(right(h))) set_red(h, true);

    // Descend towards node, then (if it has a right subtree) towards its
    // in-order successor, never stepping into a lone black node.
    for (;;) {
      if (target_depth < 0) {
        if (h != node && Order::compare(node, h) < 0) {
          if (!is_red(left(h)) && !is_red(left(left(h)))) h = move_red_left(h);
          path[depth++] = {h, false};
          h = left(h);
          continue;
        }
        if (is_red(left(h))) h = rotate_right(h);
        if (h == node && right(h) == nil()) break;
        if (!is_red(right(h)) && !is_red(left(right(h)))) h = move_red_right(h);
        if (h == node) target_depth = depth;
        path[depth++] = {h, true};
        h = right(h);
      } else {
        if (left(h) == nil()) {
          successor = h;
          break;
        }
        if (!is_red(left(h)) && !is_red(left(left(h)))) h = move_red_left(h);
        path[depth++] = {h, false};
        h = left(h);
      }
    }

    Node* child = nil();
    while (depth > 0) {
      Frame& f = path[--depth];
      attach(f, child);
      Node* p = f.node;
      if (depth == target_depth) {
        link(successor).left = left(p);
        link(successor).right_red = link(p).right_red;
        p = successor;
      }
      child = balance(p);
    }
    root_ = child;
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
  struct Frame {
    Node* node;
    bool went_right;
  };

  // The sentinel stands for a node, but only its link is ever touched, so
  // the head keeps just the bytes up to the end of the link.
  Node* nil() const { return reinterpret_cast<Node*>(const_cast<unsigned char*>(sentinel_)); }

  static void set_left(Node* n, Node* l) { link(n).left = l; }
  static void set_right(Node* n, Node* r) {
    link(n).right_red = reinterpret_cast<uintptr_t>(r) | (link(n).right_red & 1);
  }
  static void set_red(Node* n, bool red) {
    link(n).right_red = (link(n).right_red & ~uintptr_t{1}) | uintptr_t{red};
  }

  static void attach(const Frame& f, Node* child) {
    if (f.went_right) {
      set_right(f.node, child);
    } else {
      set_left(f.node, child);
    }
  }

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

  static void flip_colours(Node* h) {
    set_red(h, !is_red(h));
    set_red(left(h), !is_red(left(h)));
    set_red(right(h), !is_red(right(h)));
  }

  static Node* move_red_left(Node* h) {
    flip_colours(h);
    if (is_red(left(right(h)))) {
      set_right(h, rotate_right(right(h)));
      h = rotate_left(h);
      flip_colours(h);
    }
    return h;
  }

  static Node* move_red_right(Node* h) {
    flip_colours(h);
    if (is_red(left(left(h)))) {
      h = rotate_right(h);
      flip_colours(h);
    }
    return h;
  }

  static Node* balance(Node* h) {
    if (is_red(right(h)) && !is_red(left(h))) h = rotate_left(h);
    if (is_red(left(h)) && is_red(left(left(h)))) h = rotate_right(h);
    if (is_red(left(h)) && is_red(right(h))) flip_colours(h);
    return h;
  }

  Node* root_;
  alignas(Node) unsigned char sentinel_[LinkOffset + sizeof(TreeLink<Node>)];
};

}  // namespace orrery::alloc
