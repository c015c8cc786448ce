// The chunked sequence that holds the object tree's types: growing never
// moves an element, copies are deep, and every element is destroyed once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/chunked_vector.h"

namespace tarnwick {
namespace {

// Four elements a chunk, so a few appends cross several chunk boundaries.
using Small = ChunkedVector<std::string, 2>;

TEST(ChunkedVector, GrowingKeepsEveryElementInPlace) {
  Small v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.begin(), v.end());
  std::vector<const std::string*> addresses;
  for (int i = 0; i < 19; ++i) {
    // Long enough to live on the heap, so a moved element would show.
    addresses.push_back(&v.emplace_back(std::string(20, 'a') + std::to_string(i)));
  }
  ASSERT_EQ(v.size(), 19u);
  EXPECT_EQ(v.back(), std::string(20, 'a') + "18");
  int i = 0;
  for (const std::string& s : v) {
    EXPECT_EQ(&s, addresses[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(s, std::string(20, 'a') + std::to_string(i));
    ++i;
  }
  EXPECT_EQ(i, 19);
  v[4] = "changed";
  EXPECT_EQ(*addresses[4], "changed");
}

/// Counts the live instances it was made from.
struct Counted {
  int* live;
  int value;
  Counted(int* live_, int value_) : live(live_), value(value_) { ++*live; }
  Counted(const Counted& other) : live(other.live), value(other.value) { ++*live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --*live; }
};

TEST(ChunkedVector, CopiesAreDeepAndEveryElementIsDestroyedOnce) {
  int live = 0;
  {
    ChunkedVector<Counted, 2> a;
    for (int i = 0; i < 9; ++i) a.emplace_back(&live, i);
    ChunkedVector<Counted, 2> b = a;
    EXPECT_EQ(live, 18);
    b[8].value = 80;
    EXPECT_EQ(a[8].value, 8);

    ChunkedVector<Counted, 2> c = std::move(a);
    EXPECT_EQ(live, 18);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c.size(), 9u);
    a.emplace_back(&live, 100);  // a moved-from sequence is usable again
    EXPECT_EQ(a.back().value, 100);

    c = b;  // the old elements of `c` go, copies of `b` take their place
    EXPECT_EQ(live, 19);
    EXPECT_EQ(c[8].value, 80);
    b = std::move(a);
    EXPECT_EQ(live, 10);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].value, 100);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace tarnwick
