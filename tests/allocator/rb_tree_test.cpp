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
// height, or -1 after reporting a failure. Red links lean left, and a 4-node
// is a black node with two reds down its left, so at most two reds follow
// each other on a path.
int check_subtree(const Tree& tree, Item* node, const Item* low, const Item* high, int reds_above) {
  if (node == tree.sentinel()) return 1;
  bool red = Tree::is_red(node);
  if (low != nullptr) {
    EXPECT_LT(low->key, node->key);
  }
  if (high != nullptr) {
    EXPECT_GT(high->key, node->key);
  }
  EXPECT_FALSE(red && reds_above == 2) << "three reds in a row at " << node->key;
  EXPECT_FALSE(Tree::is_red(Tree::right(node))) << "red right link at " << node->key;
  int below = red ? reds_above + 1 : 0;
  int left = check_subtree(tree, Tree::left(node), low, node, below);
  int right = check_subtree(tree, Tree::right(node), node, high, below);
  EXPECT_EQ(left, right) << "black heights differ at " << node->key;
  return left + (red ? 0 : 1);
}

void check_tree(const Tree& tree, const std::set<uint32_t>& reference) {
  Item* root = tree.root_for_checks();
  EXPECT_FALSE(Tree::is_red(root));
  EXPECT_FALSE(Tree::is_red(tree.sentinel()));
  EXPECT_EQ(Tree::left(tree.sentinel()), tree.sentinel());
  EXPECT_EQ(Tree::right(tree.sentinel()), tree.sentinel());
  check_subtree(tree, root, nullptr, nullptr, 0);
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
    const bool take_first = step % 5 == 0 && !reference.empty();
    if (take_first) {
      // The first node, taken from whatever shape the mix has left.
      Item* first = tree.take_first();
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->key, *reference.begin());
      reference.erase(reference.begin());
      i = first->key / 3;
    } else if (in_tree[i]) {
      tree.remove(&items[i]);
      reference.erase(items[i].key);
    } else {
      tree.insert(&items[i]);
      reference.insert(items[i].key);
    }
    in_tree[i] = !in_tree[i];
    if (step % 300 == 0 || take_first) check_tree(tree, reference);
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

// Every shape the inserts can build from up to seven keys, and every key
// taken out of each: the root, nodes with two children, leaves, the ends.
TEST(RbTree, EveryRemovalFromEveryTreeOfUpToSevenKeys) {
  for (uint32_t count = 1; count <= 7; ++count) {
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i + 1;
    do {
      for (uint32_t removed = 1; removed <= count + 2; ++removed) {
        // removed == count + 1 empties the tree in insertion order instead,
        // count + 2 by taking the first node each time.
        std::vector<Item> items(count + 1);
        Tree tree;
        tree.init();
        std::set<uint32_t> reference;
        for (uint32_t key : order) {
          items[key].key = key;
          tree.insert(&items[key]);
          reference.insert(key);
        }
        check_tree(tree, reference);
        if (removed <= count) {
          tree.remove(&items[removed]);
          reference.erase(removed);
          check_tree(tree, reference);
        } else if (removed == count + 2) {
          for (uint32_t key = 1; key <= count; ++key) {
            EXPECT_EQ(tree.take_first(), &items[key]);
            reference.erase(key);
            check_tree(tree, reference);
          }
          EXPECT_EQ(tree.take_first(), nullptr);
        } else {
          for (uint32_t key : order) {
            tree.remove(&items[key]);
            reference.erase(key);
            check_tree(tree, reference);
          }
          EXPECT_TRUE(tree.empty());
        }
        if (::testing::Test::HasFailure()) {
          ADD_FAILURE() << count << " keys, removing " << removed;
          return;
        }
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(RbTree, RemovingTheRootOrAnEndUntilEmpty) {
  enum Pick { ROOT, FIRST, LAST, TAKE_FIRST };
  struct Case {
    const char* name;
    bool descending_inserts;
    Pick pick;
  };
  const Case cases[] = {
      {"ascending inserts, root removed", false, ROOT},
      {"descending inserts, root removed", true, ROOT},
      {"descending inserts, first removed", true, FIRST},
      {"ascending inserts, last removed", false, LAST},
      {"descending inserts, last removed", true, LAST},
      {"ascending inserts, first taken", false, TAKE_FIRST},
      {"descending inserts, first taken", true, TAKE_FIRST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items(300);
    Tree tree;
    tree.init();
    std::set<uint32_t> reference;
    for (uint32_t i = 0; i < items.size(); ++i) {
      uint32_t key = c.descending_inserts ? uint32_t(items.size()) - i : i + 1;
      items[key - 1].key = key;
      tree.insert(&items[key - 1]);
      reference.insert(key);
      check_tree(tree, reference);
    }
    while (!tree.empty()) {
      Item* victim = c.pick == ROOT ? tree.root_for_checks() : c.pick == LAST ? tree.last() : tree.first();
      uint32_t key = victim->key;
      if (c.pick == TAKE_FIRST) {
        EXPECT_EQ(tree.take_first(), victim);
      } else {
        tree.remove(victim);
      }
      reference.erase(key);
      check_tree(tree, reference);
      ASSERT_FALSE(::testing::Test::HasFailure()) << "after removing " << key;
    }
    EXPECT_EQ(tree.root_for_checks(), tree.sentinel());
  }
}

// Few keys and many steps, checked after each one, so that removals meet
// trees whose shapes earlier removals left behind. An insert of a key the
// tree holds already, whether of the same node or of another with that key,
// is refused and leaves the tree holding what it held.
TEST(RbTree, SmallKeySpaceMixCheckedAfterEveryStep) {
  std::vector<Item> items(40);
  std::vector<Item> twins(items.size());
  for (uint32_t i = 0; i < items.size(); ++i) items[i].key = twins[i].key = i;
  std::vector<bool> in_tree(items.size());
  Tree tree;
  tree.init();
  std::set<uint32_t> reference;
  std::mt19937 random(5);
  for (int step = 0; step < 20000; ++step) {
    // Mostly inserts at first, then mostly removals, then even.
    int insert_percent = step < 5000 ? 80 : step < 10000 ? 20 : 50;
    size_t i = random() % items.size();
    bool want_insert = int(random() % 100) < insert_percent;
    if (want_insert && in_tree[i]) {
      EXPECT_FALSE(tree.insert(step % 2 == 0 ? &items[i] : &twins[i]));
      check_tree(tree, reference);
      ASSERT_FALSE(::testing::Test::HasFailure()) << "at step " << step;
      continue;
    }
    if (want_insert == in_tree[i]) continue;
    if (want_insert) {
      EXPECT_TRUE(tree.insert(&items[i]));
      reference.insert(items[i].key);
    } else if (step % 3 == 0) {
      // The first node instead of node i.
      Item* first = tree.take_first();
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->key, *reference.begin());
      reference.erase(reference.begin());
      in_tree[first->key] = false;
      check_tree(tree, reference);
      ASSERT_FALSE(::testing::Test::HasFailure()) << "at step " << step;
      continue;
    } else {
      tree.remove(&items[i]);
      reference.erase(items[i].key);
    }
    in_tree[i] = want_insert;
    check_tree(tree, reference);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "at step " << step;
  }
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
