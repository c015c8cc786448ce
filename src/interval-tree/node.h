// One node of the interval tree: a closed interval, every value filed under
// it, and the AVL bookkeeping (height and the greatest end in the subtree).
// Nodes own their children; an insertion rebuilds one root-to-leaf path and
// rebalances on the way back up, so its recursion is as deep as the tree.
#pragma once

#include <algorithm>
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

  /// Files `value` under `interval` in the subtree; returns its new root.
  static std::unique_ptr<Node> insert(std::unique_ptr<Node> node, Interval<K> interval, V value);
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
std::unique_ptr<Node<K, V>> Node<K, V>::insert(std::unique_ptr<Node> node, Interval<K> interval,
                                               V value) {
  auto order = node->key <=> interval;
  if (order == 0) {
    node->values.push_back(std::move(value));
    return node;
  }
  std::unique_ptr<Node>& child = order < 0 ? node->right : node->left;
  if (child) {
    child = insert(std::move(child), interval, std::move(value));
  } else {
    child = std::make_unique<Node>(interval, std::move(value));
  }
  node->update_height();

  auto hl = static_cast<std::int64_t>(height_of(node->left));
  auto hr = static_cast<std::int64_t>(height_of(node->right));
  std::int64_t diff = hl - hr;
  if (diff >= -1 && diff <= 1) return node;
  if (diff == -2) {
    Node* r = node->right.get();
    if (!r) invariant_broken("Interval broken");
    if (height_of(r->left) > height_of(r->right)) {
      node->right = rotate_right(std::move(node->right));
      node->update_height();
    }
    return rotate_left(std::move(node));
  }
  if (diff == 2) {
    Node* l = node->left.get();
    if (!l) invariant_broken("Interval broken");
    if (height_of(l->left) < height_of(l->right)) {
      node->left = rotate_left(std::move(node->left));
      node->update_height();
    }
    return rotate_right(std::move(node));
  }
  invariant_broken("height difference above 2 after one insertion");
}

}  // namespace node
}  // namespace interval_tree
