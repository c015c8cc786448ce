// One node of the interval tree: a closed interval, every value filed under
// it, and the AVL bookkeeping (height and the greatest end in the subtree).
// Nodes own their children. An insertion walks down once, remembering the
// child slots it passed, then climbs back rebalancing until a subtree keeps
// its height, and above that only raises maxima: no recursion, and no moves
// of the owning pointers except in a rotation.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace interval_tree {

/// A closed interval: both ends included; ordered by start, then end.
template <class K>
struct Interval {
  K start;
  K end;

  friend constexpr bool operator==(const Interval&, const Interval&) = default;
  friend constexpr auto operator<=>(const Interval&, const Interval&) = default;
};

namespace node {

/// The deepest descent an insertion remembers. An AVL tree of height h holds
/// at least fib(h + 2) - 1 nodes, so 96 levels exceed any tree that fits in
/// a 64-bit address space.
inline constexpr std::size_t kMaxHeight = 96;

/// Reports a broken tree invariant (a programming error) and aborts.
[[noreturn]] void invariant_broken(std::string_view what);

template <class K, class V>
struct Node {
  Interval<K> key;
  std::vector<V> values;  // in insertion order; never empty
  std::unique_ptr<Node> left;
  std::unique_ptr<Node> right;
  std::uint32_t height = 1;
  K max;  // greatest `end` in this subtree

  Node(Interval<K> interval, V value) : key(interval), max(interval.end) {
    values.push_back(std::move(value));
  }

  /// Files `value` under `interval` in the subtree owned by `root` (which may
  /// be empty), rebalancing it in place.
  static void insert_into(std::unique_ptr<Node>& root, Interval<K> interval, V value);
  /// Restores the balance of the subtree in `slot` after one insertion below
  /// it; its children are balanced and up to date.
  static void rebalance(std::unique_ptr<Node>& slot);
  /// Recomputes `height` and `max` from the key and the children.
  void update_height();
  /// The right child moves up; returns the new subtree root.
  static std::unique_ptr<Node> rotate_left(std::unique_ptr<Node> node);
  /// The left child moves up; returns the new subtree root.
  static std::unique_ptr<Node> rotate_right(std::unique_ptr<Node> node);
};

template <class K, class V>
std::uint32_t height_of(const std::unique_ptr<Node<K, V>>& n) {
  return n ? n->height : 0;
}

template <class K, class V>
void Node<K, V>::update_height() {
  height = 1 + std::max(height_of(left), height_of(right));
  max = key.end;
  if (left && max < left->max) max = left->max;
  if (right && max < right->max) max = right->max;
}

template <class K, class V>
std::unique_ptr<Node<K, V>> Node<K, V>::rotate_left(std::unique_ptr<Node> node) {
  std::unique_ptr<Node> up = std::move(node->right);
  if (!up) invariant_broken("Avl broken");
  node->right = std::move(up->left);
  node->update_height();
  up->left = std::move(node);
  up->update_height();
  return up;
}

template <class K, class V>
std::unique_ptr<Node<K, V>> Node<K, V>::rotate_right(std::unique_ptr<Node> node) {
  std::unique_ptr<Node> up = std::move(node->left);
  if (!up) invariant_broken("Avl broken");
  node->left = std::move(up->right);
  node->update_height();
  up->right = std::move(node);
  up->update_height();
  return up;
}

template <class K, class V>
void Node<K, V>::rebalance(std::unique_ptr<Node>& slot) {
  Node* node = slot.get();
  node->update_height();
  auto hl = static_cast<std::int64_t>(height_of(node->left));
  auto hr = static_cast<std::int64_t>(height_of(node->right));
  std::int64_t diff = hl - hr;
  if (diff >= -1 && diff <= 1) return;
  if (diff == -2) {
    Node* r = node->right.get();
    if (!r) invariant_broken("Interval broken");
    if (height_of(r->left) > height_of(r->right)) {
      node->right = rotate_right(std::move(node->right));
      node->update_height();
    }
    slot = rotate_left(std::move(slot));
    return;
  }
  if (diff == 2) {
    Node* l = node->left.get();
    if (!l) invariant_broken("Interval broken");
    if (height_of(l->left) < height_of(l->right)) {
      node->left = rotate_left(std::move(node->left));
      node->update_height();
    }
    slot = rotate_right(std::move(slot));
    return;
  }
  invariant_broken("height difference above 2 after one insertion");
}

template <class K, class V>
void Node<K, V>::insert_into(std::unique_ptr<Node>& root, Interval<K> interval, V value) {
  std::array<std::unique_ptr<Node>*, kMaxHeight> path;
  std::size_t depth = 0;
  std::unique_ptr<Node>* slot = &root;
  while (*slot) {
    Node* n = slot->get();
    auto order = n->key <=> interval;
    if (order == 0) {
      n->values.push_back(std::move(value));
      return;
    }
    if (depth == path.size()) invariant_broken("tree deeper than any balanced tree can be");
    path[depth++] = slot;
    slot = order < 0 ? &n->right : &n->left;
  }
  *slot = std::make_unique<Node>(interval, std::move(value));

  // Climb back rebalancing while heights change. Above a subtree whose
  // height stayed, shapes and heights stay too; only maxima below the new
  // end still grow, and none above the first one that does not.
  while (depth > 0) {
    std::unique_ptr<Node>& up = *path[--depth];
    const std::uint32_t old_height = up->height;
    rebalance(up);
    if (up->height == old_height) break;
  }
  while (depth > 0) {
    Node* n = path[--depth]->get();
    if (!(n->max < interval.end)) return;
    n->max = interval.end;
  }
}

}  // namespace node
}  // namespace interval_tree
