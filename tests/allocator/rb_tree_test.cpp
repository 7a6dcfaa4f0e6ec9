#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "tests/allocator/fixture.h"

namespace orrery::alloc {
namespace {

struct Item {
  uint32_t pad;  // the link is not at offset 0, as in ArenaChunk
  TreeLink<Item> link;
  uint32_t key;
};
struct ByKey {
  static int compare(const Item* a, const Item* b) { return compare3(a->key, b->key); }
};
using Tree = RbTree<Item, offsetof(Item, link), ByKey>;

// Checks order, colour rules and black balance below node; returns the black
// height, or -1 after reporting a failure.
int check_subtree(const Tree& tree, Item* node, const Item* low, const Item* high, bool parent_red) {
  if (node == tree.sentinel()) return 1;
  bool red = Tree::is_red(node);
  if (low != nullptr) {
    EXPECT_LT(low->key, node->key);
  }
  if (high != nullptr) {
    EXPECT_GT(high->key, node->key);
  }
  EXPECT_FALSE(red && parent_red) << "two reds in a row at " << node->key;
  EXPECT_FALSE(Tree::is_red(Tree::right(node))) << "red right link at " << node->key;
  int left = check_subtree(tree, Tree::left(node), low, node, red);
  int right = check_subtree(tree, Tree::right(node), node, high, red);
  EXPECT_EQ(left, right) << "black heights differ at " << node->key;
  return left + (red ? 0 : 1);
}

void check_tree(const Tree& tree, const std::set<uint32_t>& reference) {
  Item* root = tree.root_for_checks();
  EXPECT_FALSE(Tree::is_red(root));
  EXPECT_FALSE(Tree::is_red(tree.sentinel()));
  check_subtree(tree, root, nullptr, nullptr, false);
  std::vector<uint32_t> visited;
  tree.for_each([&](Item* item) { visited.push_back(item->key); });
  EXPECT_EQ(visited, std::vector<uint32_t>(reference.begin(), reference.end()));
  std::vector<uint32_t> forwards;
  for (Item* i = tree.first(); i != nullptr; i = tree.next(i)) forwards.push_back(i->key);
  EXPECT_EQ(forwards, visited);
  std::vector<uint32_t> backwards;
  for (Item* i = tree.last(); i != nullptr; i = tree.prev(i)) backwards.push_back(i->key);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, visited);
}

TEST(RbTree, AscendingInsertsThenRandomRemovalsKeepEveryInvariant) {
  std::vector<Item> items(1000);
  Tree tree;
  tree.init();
  std::set<uint32_t> reference;
  for (uint32_t i = 0; i < items.size(); ++i) {
    items[i].key = i + 1;
    tree.insert(&items[i]);
    reference.insert(i + 1);
    if (i % 97 == 0) check_tree(tree, reference);
  }
  check_tree(tree, reference);
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (size_t n = 0; n < order.size(); ++n) {
    tree.remove(&items[order[n]]);
    reference.erase(items[order[n]].key);
    if (n % 50 == 0 || reference.size() < 10) check_tree(tree, reference);
  }
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.root_for_checks(), tree.sentinel());
  EXPECT_EQ(tree.first(), nullptr);
  EXPECT_EQ(tree.last(), nullptr);
}

TEST(RbTree, RandomMixAgainstReferenceSet) {
  std::vector<Item> items(600);
  for (uint32_t i = 0; i < items.size(); ++i) items[i].key = i * 3;
  std::vector<bool> in_tree(items.size());
  Tree tree;
  tree.init();
  std::set<uint32_t> reference;
  std::mt19937 random(11);
  for (int step = 0; step < 6000; ++step) {
    size_t i = random() % items.size();
    if (in_tree[i]) {
      tree.remove(&items[i]);
      reference.erase(items[i].key);
    } else {
      tree.insert(&items[i]);
      reference.insert(items[i].key);
    }
    in_tree[i] = !in_tree[i];
    if (step % 300 == 0) check_tree(tree, reference);
    // Searches for present keys, absent keys between them, and bounds.
    Item probe{};
    probe.key = static_cast<uint32_t>(random() % (items.size() * 3 + 3));
    Item* found = tree.search(&probe);
    EXPECT_EQ(found != nullptr, reference.count(probe.key) == 1);
    Item* bound = tree.lower_bound(&probe);
    auto expected = reference.lower_bound(probe.key);
    if (expected == reference.end()) {
      EXPECT_EQ(bound, nullptr);
    } else {
      ASSERT_NE(bound, nullptr);
      EXPECT_EQ(bound->key, *expected);
    }
  }
  check_tree(tree, reference);
}

TEST(RbTree, BoundsAndNeighboursAtTheEnds) {
  std::vector<Item> items(5);
  Tree tree;
  tree.init();
  Item probe{};
  EXPECT_EQ(tree.lower_bound(&probe), nullptr);
  EXPECT_EQ(tree.search(&probe), nullptr);
  for (uint32_t i = 0; i < items.size(); ++i) {
    items[i].key = 10 * (i + 1);
    tree.insert(&items[i]);
  }
  probe.key = 100;
  EXPECT_EQ(tree.lower_bound(&probe), nullptr);
  probe.key = 1;
  EXPECT_EQ(tree.lower_bound(&probe), tree.first());
  probe.key = 25;
  EXPECT_EQ(tree.lower_bound(&probe), &items[2]);
  EXPECT_EQ(tree.prev(tree.first()), nullptr);
  EXPECT_EQ(tree.next(tree.last()), nullptr);
  EXPECT_EQ(tree.first(), &items[0]);
  EXPECT_EQ(tree.last(), &items[4]);
}

TEST(RbTree, AvailableRunsFindTheLowerOfTwoEqualBestFits) {
  // Three free runs of 2, 4 and 4 pages, the two 4-page ones in page order.
  PageMapEntry entries[3] = {};
  entries[0].bits = 4 * PAGE_SIZE | DIRTY;
  entries[1].bits = 2 * PAGE_SIZE;
  entries[2].bits = 4 * PAGE_SIZE | ZEROED;
  RunSizeTree runs;
  runs.init();
  runs.insert(&entries[2]);
  runs.insert(&entries[1]);
  runs.insert(&entries[0]);
  PageMapEntry key{};
  key.bits = 3 * PAGE_SIZE | SEARCH_KEY;
  EXPECT_EQ(runs.lower_bound(&key), &entries[0]);
  key.bits = 4 * PAGE_SIZE | SEARCH_KEY;
  EXPECT_EQ(runs.lower_bound(&key), &entries[0]);
  key.bits = 5 * PAGE_SIZE | SEARCH_KEY;
  EXPECT_EQ(runs.lower_bound(&key), nullptr);
}

}  // namespace
}  // namespace orrery::alloc
