// The pooled vectors that hold the object tree's var tables: lists filled
// one after another grow in place, lists that take turns move without losing
// anything, large lists and copies live on the heap, and every element is
// destroyed once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/pooled_vector.h"

namespace tarnwick {
namespace {

using Texts = PooledVector<std::string>;

// Long enough to live on the heap, so a text moved or destroyed twice shows.
std::string text(int list, int i) { return std::string(20, 'a' + list) + std::to_string(i); }

void expect_texts(const Texts& v, int list, int count) {
  ASSERT_EQ(v.size(), static_cast<std::size_t>(count));
  int i = 0;
  for (const std::string& s : v) {
    EXPECT_EQ(s, text(list, i)) << "list " << list << ", element " << i;
    ++i;
  }
}

TEST(PooledVector, ListsFilledOneAfterAnotherGrowInPlace) {
  VectorPool<std::string> pool;
  std::vector<Texts> lists;
  lists.reserve(3);
  for (int list = 0; list < 3; ++list) {
    Texts& v = lists.emplace_back(&pool);
    const std::string* first = &v.emplace_back(text(list, 0));
    for (int i = 1; i < 10; ++i) v.emplace_back(text(list, i));
    EXPECT_EQ(&v[0], first) << list;   // no element moved
    EXPECT_EQ(v.capacity(), v.size());  // and no room is spare
  }
  // Each list starts where the one before ends.
  EXPECT_EQ(&lists[1][0], &lists[0][0] + 10);
  EXPECT_EQ(&lists[2][0], &lists[1][0] + 10);
  for (int list = 0; list < 3; ++list) expect_texts(lists[static_cast<std::size_t>(list)], list, 10);
}

TEST(PooledVector, ListsThatTakeTurnsKeepTheirElementsInOrder) {
  // Taking turns forces a move at nearly every growth; enough elements to
  // fill several chunks and to send each list past the pooled limit onto
  // the heap, and lists of three lengths.
  struct Case {
    int lists;
    int elements;
  };
  for (const Case c : {Case{2, 3}, Case{3, 70}, Case{5, 600}}) {
    VectorPool<std::string> pool;
    std::vector<Texts> lists;
    for (int list = 0; list < c.lists; ++list) lists.emplace_back(&pool);
    for (int i = 0; i < c.elements; ++i) {
      for (int list = 0; list < c.lists; ++list) {
        // The last list stops halfway, so the lists end at different sizes.
        if (list == c.lists - 1 && i >= c.elements / 2) continue;
        lists[static_cast<std::size_t>(list)].emplace_back(text(list, i));
      }
    }
    for (int list = 0; list < c.lists; ++list) {
      expect_texts(lists[static_cast<std::size_t>(list)], list, list == c.lists - 1 ? c.elements / 2 : c.elements);
    }
  }
}

TEST(PooledVector, WithoutAPoolAndWhenCopiedTheStorageIsTheVectorsOwn) {
  VectorPool<std::string> pool;
  Texts pooled(&pool);
  for (int i = 0; i < 5; ++i) pooled.emplace_back(text(0, i));
  Texts copy = pooled;
  copy[0] = "changed";
  EXPECT_EQ(pooled[0], text(0, 0));
  copy.emplace_back(text(0, 5));
  expect_texts(pooled, 0, 5);

  Texts plain;  // no pool: heap blocks that grow by half
  for (int i = 0; i < 40; ++i) plain.emplace_back(text(1, i));
  expect_texts(plain, 1, 40);
  plain.use_pool(&pool);  // ignored: the vector already has its heap block
  for (int i = 40; i < 80; ++i) plain.emplace_back(text(1, i));
  expect_texts(plain, 1, 80);

  Texts later;
  later.use_pool(&pool);
  later.emplace_back(text(2, 0));
  EXPECT_EQ(&later[0], &pooled[0] + 5);  // drawn from the pool after `pooled`
}

/// Counts the live instances it was made from.
struct Counted {
  int* live;
  int value;
  Counted(int* live_, int value_) : live(live_), value(value_) { ++*live; }
  Counted(const Counted& other) : live(other.live), value(other.value) { ++*live; }
  Counted(Counted&& other) noexcept : live(other.live), value(other.value) { ++*live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --*live; }
};

TEST(PooledVector, EveryElementIsDestroyedOnce) {
  int live = 0;
  {
    VectorPool<Counted> pool;
    PooledVector<Counted> a(&pool);
    PooledVector<Counted> b(&pool);
    for (int i = 0; i < 100; ++i) {  // taking turns: moves, then heap blocks
      a.emplace_back(&live, i);
      b.emplace_back(&live, -i);
    }
    EXPECT_EQ(live, 200);
    PooledVector<Counted> c = a;
    EXPECT_EQ(live, 300);
    c = std::move(b);  // the copies of `a` go
    EXPECT_EQ(live, 200);
    EXPECT_TRUE(b.empty());
    b.emplace_back(&live, 7);  // a moved-from vector is usable again
    EXPECT_EQ(live, 201);
    EXPECT_EQ(c[99].value, -99);
    a.clear();
    EXPECT_EQ(live, 101);
    a.emplace_back(&live, 8);
    EXPECT_EQ(a[0].value, 8);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace tarnwick
