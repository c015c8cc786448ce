#include "tarnwick/compact_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarnwick {
namespace {

// Lengths on both sides of the longest text held in place, where the
// representation changes.
TEST(CompactText, KeepsEveryLengthThroughCopiesMovesAndAssignments) {
  for (std::size_t length : {0u, 1u, 22u, 23u, 24u, 25u, 300u}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    // An embedded zero byte is part of the text.
    if (length > 5) text[5] = '\0';
    SCOPED_TRACE(length);

    const CompactText made(text);
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.size(), length);
    EXPECT_EQ(made.empty(), length == 0);

    CompactText copy(made);
    EXPECT_EQ(copy, text);

    CompactText moved(std::move(copy));
    EXPECT_EQ(moved.str(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from texts are empty

    CompactText assigned("x");
    assigned = moved;
    EXPECT_EQ(assigned, text);
    assigned = CompactText("a text long enough to need a block of its own");
    EXPECT_EQ(assigned, "a text long enough to need a block of its own");
    assigned = std::move(moved);
    EXPECT_EQ(assigned, text);
    const CompactText& same = assigned;
    assigned = same;  // assigning a text to itself keeps it
    EXPECT_EQ(assigned, text);
    assigned = std::string_view("y");
    EXPECT_EQ(assigned, "y");
  }
}

}  // namespace
}  // namespace tarnwick
