/*
 * Exercises insertion into a height-balanced search tree of intervals, ordered by start and then
 * by end, whose nodes also carry the greatest end in their subtree. Several tests insert intervals
 * and pass the tree to check_tree, which works out heights, maxima and order again from the nodes
 * and returns the keys; others look at single nodes after a few inserts. The last test covers
 * AnnotationTree, which holds such a tree and counts insertions.
 */
#include "interval-tree/tree.h"

#include "tarnwick/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace interval_tree::tree {
namespace {

using IntTree = IntervalTree<int, std::string>;
using IntNode = node::Node<int, std::string>;

// Both ends are inclusive: iv(2, 2) covers one point, and an empty interval has its end below its
// start.
Interval<int> iv(int start, int end) { return {start, end}; }

// Walks the whole tree, checking every invariant the insertion promises;
// collects the keys in order. Returns the subtree height.
std::uint32_t check_subtree(const IntNode* n, std::vector<Interval<int>>& keys) {
  // A missing child has height 0, which gives a leaf height 1.
  if (!n) return 0;
  std::uint32_t hl = check_subtree(n->left.get(), keys);
  EXPECT_FALSE(n->values.empty());
  // The walk is in order, so the last key collected is this node's direct predecessor, even if
  // that is a distant ancestor. Comparing with it checks the order across the whole tree, not just
  // between parent and child.
  if (!keys.empty()) {
    EXPECT_LT(keys.back(), n->key) << "in-order walk not strictly ascending";
  }
  keys.push_back(n->key);
  std::uint32_t hr = check_subtree(n->right.get(), keys);
  EXPECT_EQ(n->height, 1 + std::max(hl, hr));
  // Heights are unsigned, so the smaller is taken from the larger; 1 - 2 would wrap around to a
  // huge value.
  EXPECT_LE(hl > hr ? hl - hr : hr - hl, 1u) << "unbalanced at start " << n->key.start;
  // The recursive calls have already checked the children's maxima, so looking one level down is
  // enough.
  int want_max = n->key.end;
  if (n->left) want_max = std::max(want_max, n->left->max);
  if (n->right) want_max = std::max(want_max, n->right->max);
  EXPECT_EQ(n->max, want_max);
  return n->height;
}

// Counts values rather than nodes, since repeats of an interval share one node.
std::size_t count_values(const IntNode* n) {
  return n ? n->values.size() + count_values(n->left.get()) + count_values(n->right.get()) : 0;
}

std::vector<Interval<int>> check_tree(const IntTree& t) {
  std::vector<Interval<int>> keys;
  check_subtree(t.root.get(), keys);
  return keys;
}

TEST(IntervalTree, FirstInsertMakesLeafRoot) {
  IntTree t;
  EXPECT_TRUE(t.empty());
  t.insert(iv(4, 9), "a");
  ASSERT_TRUE(t.root);
  EXPECT_EQ(t.root->height, 1u);
  EXPECT_EQ(t.root->max, 9);
  EXPECT_EQ(t.root->values, std::vector<std::string>{"a"});
}

TEST(IntervalTree, RepeatedIntervalAppendsWithoutChangingShape) {
  IntTree t;
  t.insert(iv(1, 1), "x");
  t.insert(iv(2, 2), "y");
  t.insert(iv(2, 2), "z");
  const IntNode* root = t.root.get();
  EXPECT_EQ(root->height, 2u);
  EXPECT_EQ(root->max, 2);
  ASSERT_TRUE(root->right);
  EXPECT_EQ(root->right->values, (std::vector<std::string>{"y", "z"}));
  // Three insertions, but only two distinct intervals.
  EXPECT_EQ(check_tree(t).size(), 2u);
}

TEST(IntervalTree, SameStartOrdersBySmallerEndFirst) {
  IntTree t;
  t.insert(iv(5, 9), "long");
  t.insert(iv(5, 6), "short");
  ASSERT_TRUE(t.root->left);
  EXPECT_EQ(t.root->left->key, iv(5, 6));
  EXPECT_EQ(t.root->left->values.front(), "short");
}

TEST(IntervalTree, RotationsOnThreeInserts) {
  struct Row {
    std::vector<int> order;
    const char* what;
  };
  // In 1, 2, 3 the nodes form a straight line, and one rotation lifts 2 over 1. In 3, 1, 2 they
  // form a bend: 2 first rises over 1, then over 3. Every order must end with 2 at the root.
  for (const Row& row : {Row{{1, 2, 3}, "single left rotation"},
                         Row{{3, 2, 1}, "single right rotation"},
                         Row{{3, 1, 2}, "double rotation, left-right"},
                         Row{{1, 3, 2}, "double rotation, right-left"}}) {
    IntTree t;
    for (int line : row.order) t.insert(iv(line, line), std::to_string(line));
    ASSERT_TRUE(t.root && t.root->left && t.root->right) << row.what;
    EXPECT_EQ(t.root->key, iv(2, 2)) << row.what;
    EXPECT_EQ(t.root->left->key, iv(1, 1)) << row.what;
    EXPECT_EQ(t.root->right->key, iv(3, 3)) << row.what;
    EXPECT_EQ(t.root->height, 2u) << row.what;
  }
}

TEST(IntervalTree, KeyedBySourceLocations) {
  using tarnwick::error::Location;
  IntervalTree<Location, bool> t;
  for (std::uint32_t line : {3u, 1u, 2u}) t.insert({Location(1, line, 1), Location(1, line, 1)}, true);
  // Every position of file 1 comes before any of file 2, whatever the line.
  t.insert({Location(2, 1, 1), Location(2, 1, 0)}, false);
  ASSERT_TRUE(t.root && t.root->left && t.root->right);
  EXPECT_EQ(t.root->key.start, Location(1, 2, 1));
  EXPECT_EQ(t.root->left->key.start, Location(1, 1, 1));
  EXPECT_EQ(t.root->right->key.start, Location(1, 3, 1));
  ASSERT_TRUE(t.root->right->right);
  // The greatest end comes from the empty interval in file 2. Its column 0 lies before its own
  // start but still after every position in file 1.
  EXPECT_EQ(t.root->max, Location(2, 1, 0));
}

TEST(IntervalTree, MaxCoversLongIntervalThatIsNotGreatestKey) {
  IntTree t;
  t.insert(iv(1, 100), "outer");
  // Ascending inserts keep rotating the tree to the left, which pushes "outer", the smallest key,
  // down the left side. Its end of 100 must still reach the root.
  for (int i = 2; i < 20; ++i) t.insert(iv(i, i), "inner");
  EXPECT_EQ(t.root->max, 100);
  check_tree(t);
}

TEST(IntervalTree, EmptyIntervalIsStoredByStartAndItsEndCounts) {
  // An empty interval at 10 ends just before it starts.
  IntTree t;
  t.insert(iv(1, 2), "a");
  t.insert(iv(10, 9), "empty");
  t.insert(iv(5, 5), "b");
  auto keys = check_tree(t);
  EXPECT_EQ(keys, (std::vector<Interval<int>>{iv(1, 2), iv(5, 5), iv(10, 9)}));
  // The maximum is taken from ends alone, so it is 9 although a start of 10 is stored.
  EXPECT_EQ(t.root->max, 9);
}

TEST(IntervalTree, StaysBalancedUnderSortedAndShuffledInserts) {
  // For 5000 nodes 1.44 log2(n) is about 17.7, hence the height limit of 18 below.
  constexpr int kCount = 5000;
  std::vector<int> ascending(kCount);
  std::iota(ascending.begin(), ascending.end(), 0);
  std::vector<int> descending(ascending.rbegin(), ascending.rend());
  std::vector<int> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12345));

  for (const auto* order : {&ascending, &descending, &shuffled}) {
    IntTree t;
    for (int k : *order) t.insert(iv(k, k + 3), "v");
    auto keys = check_tree(t);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kCount));
    // An AVL tree of n nodes is at most about 1.44 log2(n) high.
    EXPECT_LE(t.root->height, 18u);
    // The last key starts at 4999 and ends at 5002.
    EXPECT_EQ(t.root->max, kCount - 1 + 3);
  }
}

TEST(IntervalTree, MaximaStayRightWhateverOrderAndLengths) {
  // Long intervals arriving late must still raise every maximum above them,
  // also where the heights on the way up do not change; repeats only add values.
  struct Row {
    unsigned seed;
    int count;
    int starts;   // keys drawn from [0, starts): small ranges force repeats
    int longest;  // interval lengths drawn from [0, longest]
  };
  // The first row has single points only. The second and fourth must repeat intervals: 500 draws
  // from at most 40 * 6 = 240, and 3000 from at most 300 * 4 = 1200.
  for (const Row& row : {Row{1, 200, 1000, 0}, Row{2, 500, 40, 5}, Row{3, 2000, 100000, 100000},
                         Row{4, 3000, 300, 3}}) {
    std::mt19937 rng(row.seed);
    IntTree t;
    std::vector<Interval<int>> inserted;
    int greatest_end = 0;
    for (int i = 0; i < row.count; ++i) {
      const int start = static_cast<int>(rng() % static_cast<unsigned>(row.starts));
      // The added 1 makes the longest length reachable and keeps the divisor above zero when
      // longest is 0.
      const int end = start + static_cast<int>(rng() % static_cast<unsigned>(row.longest + 1));
      t.insert(iv(start, end), std::to_string(i));
      inserted.push_back(iv(start, end));
      greatest_end = std::max(greatest_end, end);
    }
    auto keys = check_tree(t);
    // unique drops only neighbouring duplicates, so the sort has to come first. The result is what
    // an in-order walk of the tree should give.
    std::sort(inserted.begin(), inserted.end());
    inserted.erase(std::unique(inserted.begin(), inserted.end()), inserted.end());
    EXPECT_EQ(keys, inserted) << "seed " << row.seed;
    EXPECT_EQ(t.root->max, greatest_end) << "seed " << row.seed;
    // Repeats vanish from the keys, but each insertion must have left its value.
    EXPECT_EQ(count_values(t.root.get()), static_cast<std::size_t>(row.count));
  }
}

TEST(AnnotationTree, CountsEveryInsertionIncludingRepeats) {
  AnnotationTree<int, std::string> t;
  EXPECT_EQ(t.len, 0u);
  t.insert(iv(1, 2), "a");
  t.insert(iv(1, 2), "b");
  t.insert(iv(3, 4), "c");
  EXPECT_EQ(t.len, 3u);
  // Two distinct keys give a tree of height 2, so the root and its children hold every value.
  EXPECT_EQ(t.tree.root->values.size() + (t.tree.root->left ? t.tree.root->left->values.size() : 0) +
                (t.tree.root->right ? t.tree.root->right->values.size() : 0),
            3u);
}

}  // namespace
}  // namespace interval_tree::tree
