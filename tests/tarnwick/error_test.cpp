#include "tarnwick/error.h"

#include <gtest/gtest.h>

namespace tarnwick::error {
namespace {

TEST(Location, OrderedByFileLineColumn) {
  EXPECT_LT(Location(1, 100, 1), Location(2, 1, 1));
  EXPECT_LT(Location(2, 1, 5), Location(2, 2, 1));
}

}  // namespace
}  // namespace tarnwick::error
