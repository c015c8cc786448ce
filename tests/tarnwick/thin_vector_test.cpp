// The one-pointer vector used by syntax-tree nodes: empty costs no storage,
// copies are deep, and handing the elements out leaves it empty.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tarnwick/thin_vector.h"

namespace tarnwick {
namespace {

TEST(ThinVector, EmptyHasNoElementsAndIteratesNothing) {
  ThinVector<std::string> v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.begin(), v.end());
  EXPECT_EQ(v.rbegin(), v.rend());
  EXPECT_EQ(v, ThinVector<std::string>(std::vector<std::string>{}));
  EXPECT_EQ(sizeof(v), sizeof(void*));
}

TEST(ThinVector, CopiesAreDeepAndMovesLeaveTheSourceEmpty) {
  ThinVector<std::string> a{"x", "y"};
  ThinVector<std::string> b = a;
  b[0] = "changed";
  EXPECT_EQ(a[0], "x");
  EXPECT_FALSE(a == b);
  ThinVector<std::string> c = std::move(a);
  EXPECT_TRUE(a.empty());  // a moved-from list is empty
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.back(), "y");
}

TEST(ThinVector, InsertResizeAndRelease) {
  ThinVector<int> v;
  const std::vector<int> ops = {3, 4};
  v.insert(v.begin(), ops.begin(), ops.end());  // into no storage
  v.insert(v.begin(), ops.begin(), ops.begin() + 1);
  EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{3, 3, 4}));
  v.resize(4);
  EXPECT_EQ(v[3], 0);
  std::vector<int> out = v.release();
  EXPECT_EQ(out, (std::vector<int>{3, 3, 4, 0}));
  EXPECT_TRUE(v.empty());
  v.push_back(7);
  v.resize(0);
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(v.release().empty());
}

TEST(ThinVector, AtChecksTheIndex) {
  ThinVector<int> v;
  EXPECT_THROW(v.at(0), std::out_of_range);  // no storage at all
  v.push_back(5);
  v.push_back(6);
  EXPECT_EQ(v.at(1), 6);
  const ThinVector<int>& read = v;
  EXPECT_EQ(read.at(0), 5);
  EXPECT_THROW(read.at(2), std::out_of_range);
}

}  // namespace
}  // namespace tarnwick
