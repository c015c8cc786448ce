#include "tarnwick/compact_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

/// A text of `length` bytes with an embedded zero byte once it is long
/// enough: a zero is part of the text, not its end.
std::string text_of(std::size_t length, char first = 'a') {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(first + i % 26);
  if (length > 5) text[5] = '\0';
  return text;
}

template <class Text>
class CompactTextOfWidth : public ::testing::Test {};
using Widths = ::testing::Types<CompactText, NameText>;
TYPED_TEST_SUITE(CompactTextOfWidth, Widths);

// Lengths on both sides of the longest text held in place, where the
// representation changes, and every short length (a short text is built from
// overlapping loads that differ by length).
TYPED_TEST(CompactTextOfWidth, KeepsEveryLengthThroughCopiesMovesAndAssignments) {
  using Text = TypeParam;
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= Text::kInline + 2; ++length) lengths.push_back(length);
  lengths.push_back(300);
  for (std::size_t length : lengths) {
    const std::string text = text_of(length);
    SCOPED_TRACE(length);

    const Text made(text);
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.size(), length);
    EXPECT_EQ(made.empty(), length == 0);

    Text copy(made);
    EXPECT_EQ(copy, text);

    Text moved(std::move(copy));
    EXPECT_EQ(moved.str(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from texts are empty

    Text assigned("x");
    assigned = moved;
    EXPECT_EQ(assigned, text);
    assigned = Text("a text long enough to need a block of its own");
    EXPECT_EQ(assigned, "a text long enough to need a block of its own");
    assigned = std::move(moved);
    EXPECT_EQ(assigned, text);
    const Text& same = assigned;
    assigned = same;  // assigning a text to itself keeps it
    EXPECT_EQ(assigned, text);
    assigned = std::string_view("y");
    EXPECT_EQ(assigned, "y");
  }
}

// A probe compares whole words for short texts: it must still tell apart
// texts that differ in one byte anywhere, in length only (a zero byte at the
// end is part of the text), or in which form they are held; and a probe made
// from a compact text behaves as one made from its view, as does a text
// made from a probe.
TYPED_TEST(CompactTextOfWidth, ProbesMatchExactlyTheSameText) {
  using Text = TypeParam;
  using Probe = typename Text::Probe;
  const std::size_t in_place = Text::kInline;
  std::vector<std::string> texts;
  for (std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7},
        std::size_t{8}, std::size_t{9}, in_place - 1, in_place, in_place + 1, std::size_t{40}}) {
    const std::string base = text_of(length);
    texts.push_back(base);
    for (std::size_t at = 0; at < length; ++at) {
      std::string changed = base;
      changed[at] = static_cast<char>(changed[at] ^ 0x40);
      texts.push_back(changed);
    }
    texts.push_back(base + std::string(1, '\0'));
  }
  for (const std::string& held : texts) {
    const Text text(held);
    for (const std::string& looked_up : texts) {
      const bool same = held == looked_up;
      EXPECT_EQ(text.matches(Probe(std::string_view(looked_up))), same)
          << held.size() << " " << looked_up.size();
      EXPECT_EQ(Text(looked_up).matches(Probe(text)), same)
          << held.size() << " " << looked_up.size();
    }
    EXPECT_EQ(std::string_view(Probe(text)), held);
    // A text made from a probe is the probe's text, in either form.
    const Text from_probe{Probe(std::string_view(held))};
    EXPECT_EQ(from_probe.view(), held);
    EXPECT_TRUE(from_probe.matches(Probe(text)));
  }
  // A moved-from text is the empty text again.
  Text moved("moved");
  Text taker(std::move(moved));
  EXPECT_TRUE(moved.matches(Probe(std::string_view())));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(Text().matches(Probe(std::string_view())));
}

}  // namespace
}  // namespace tarnwick
