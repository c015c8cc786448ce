// A balanced (AVL) tree of values filed under closed intervals of an ordered
// key, insertion only: the DM library records facts about stretches of source
// text in it while a code base is read, and drops it whole afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "interval-tree/node.h"

namespace interval_tree::tree {

template <class K, class V>
struct IntervalTree {
  std::unique_ptr<node::Node<K, V>> root;  // none: the tree is empty

  /// Files `value` under `interval`; a repeated interval gains one more value.
  void insert(Interval<K> interval, V value) {
    node::Node<K, V>::insert_into(root, interval, std::move(value));
  }

  bool empty() const { return !root; }
};

/// An interval tree that also counts every insertion, repeated intervals
/// included; the parser and preprocessor record annotations in one.
template <class K, class V>
struct AnnotationTree {
  IntervalTree<K, V> tree;
  std::size_t len = 0;

  /// Inserts into `tree` and counts the insertion.
  void insert(Interval<K> interval, V value) {
    tree.insert(interval, std::move(value));
    ++len;
  }
};

}  // namespace interval_tree::tree
