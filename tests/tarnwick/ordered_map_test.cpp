#include "tarnwick/ordered_map.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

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

template <class Map>
class OrderedMapOfKeys : public ::testing::Test {};
using KeyKinds = ::testing::Types<OrderedMap<int>, OrderedMap<int, NameText>>;
TYPED_TEST_SUITE(OrderedMapOfKeys, KeyKinds);

// Lookups scan a small map and go through the index once it grows; both sides
// of the switch, and the way back after erasing, must find the same entries,
// with string keys and with compact ones held in place or on the heap (the
// long prefix).
TYPED_TEST(OrderedMapOfKeys, LookupsAgreeOnBothSidesOfTheIndexThreshold) {
  using Map = TypeParam;
  constexpr std::size_t limit = Map::kScanLimit;
  const std::size_t sizes[] = {0, 1, limit, limit + 1, 2 * limit + 3, 100};
  for (const std::string prefix : {"k", "a_prefix_past_fifteen_bytes_"}) {
    const auto key_of = [&](std::size_t i) { return prefix + std::to_string(i); };
    for (std::size_t n : sizes) {
      SCOPED_TRACE(prefix);
      Map m;
      for (std::size_t i = 0; i < n; ++i) {
        auto [value, fresh] = m.insert_or_assign(key_of(i), static_cast<int>(i));
        EXPECT_TRUE(fresh);
        EXPECT_EQ(*value, static_cast<int>(i));
      }
      EXPECT_EQ(m.indexed(), n > limit) << n;
      // Reassigning and get_or_insert keep positions; a copy finds the same.
      if (n > 0) {
        EXPECT_FALSE(m.insert_or_assign(key_of(0), -1).second);
        EXPECT_EQ(m.get_or_insert(key_of(0)), -1);
      }
      const Map copy = m;
      for (const Map* map : std::initializer_list<const Map*>{&m, &copy}) {
        ASSERT_EQ(map->size(), n);
        for (std::size_t i = 0; i < n; ++i) {
          const std::string key = key_of(i);
          ASSERT_NE(map->find(key), nullptr) << n << " " << key;
          EXPECT_EQ(*map->find(key), i == 0 ? -1 : static_cast<int>(i)) << n << " " << key;
          EXPECT_EQ(map->position(key), i) << n << " " << key;
          EXPECT_EQ(map->position_of(typename Map::Probe(std::string_view(key))), i)
              << n << " " << key;
          EXPECT_EQ(map->at_index(i).first, key);
        }
        EXPECT_FALSE(map->contains("missing"));
        EXPECT_EQ(map->position(prefix), n);
        EXPECT_EQ(map->position_of(typename Map::Probe(std::string_view(prefix))), n);
      }
      // Keys added through a probe, after a search with it, land as keys
      // added by text do.
      Map probed;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string key = key_of(i);
        const typename Map::Probe probe{std::string_view(key)};
        EXPECT_EQ(probed.find_probe(probe), nullptr) << n << " " << key;
        EXPECT_EQ(probed.emplace_absent(probe, static_cast<int>(i)), static_cast<int>(i));
        ASSERT_NE(probed.find_probe(probe), nullptr) << n << " " << key;
      }
      EXPECT_EQ(probed.indexed(), n > limit) << n;
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(probed.at_index(i).first, key_of(i)) << n;
        EXPECT_EQ(probed.position(key_of(i)), i) << n;
      }
      // Erasing from the front until the map is small again.
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(m.erase(key_of(i)));
        EXPECT_FALSE(m.contains(key_of(i)));
        const std::size_t left = n - i - 1;
        EXPECT_EQ(m.indexed(), left > limit) << n << " " << left;
        if (left > 0) {
          const std::string last = key_of(n - 1);
          EXPECT_EQ(m.position(last), left - 1) << n;
          EXPECT_EQ(*m.find(last), static_cast<int>(n - 1));
        }
      }
      EXPECT_TRUE(m.empty());
      EXPECT_EQ(m.get_or_insert("again"), 0);
      EXPECT_EQ(m.position("again"), 0u);
    }
  }
}

TEST(OrderedMap, InsertAtEndMovesAKeyOfALargeMap) {
  OrderedMap<int> m;
  for (int i = 0; i < 20; ++i) m.insert_or_assign("k" + std::to_string(i), i);
  m.insert_at_end("k3", 33);
  EXPECT_EQ(m.size(), 20u);
  EXPECT_EQ(m.position("k3"), 19u);
  EXPECT_EQ(m.position("k4"), 3u);
  EXPECT_EQ(*m.find("k3"), 33);
  m.clear();
  EXPECT_FALSE(m.indexed());
  EXPECT_EQ(m.find("k3"), nullptr);
}

}  // namespace
}  // namespace tarnwick
