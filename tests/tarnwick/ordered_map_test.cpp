#include "tarnwick/ordered_map.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

std::string keys(const OrderedMap<int>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + ";";
  return out;
}

TEST(OrderedMap, KeepsInsertionOrderAndReplacesInPlace) {
  OrderedMap<int> m;
  m.insert_or_assign("b", 1);
  m.insert_or_assign("a", 2);
  m.insert_or_assign("b", 3);
  EXPECT_EQ(keys(m), "b=3;a=2;");
  m.insert_at_end("b", 4);
  EXPECT_EQ(keys(m), "a=2;b=4;");
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), 2);
  EXPECT_EQ(m.position("b"), 1u);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_EQ(keys(m), "b=4;");
  EXPECT_EQ(*m.find("b"), 4);
  EXPECT_EQ(m.find("a"), nullptr);
}

}  // namespace
}  // namespace tarnwick
