// An insertion-ordered map: the var overrides of prefabs and the vars and
// procs of each type keep the order in which they were written. Entries live
// in one vector and each key is stored once, there. Most maps hold a handful
// of entries and are searched by a scan; only a map that grows past that gets
// an index, an open-addressing table of 32-bit positions into the entries.
// For memory, the entries grow by half rather than double and the index is
// one pointer while absent, so an empty map is 32 bytes. Keys are strings, or
// compact texts (`NameText`) where a map's entries are kept in great numbers.
// The entries sit in a `std::vector` unless the map names another sequence
// (the object tree's var tables draw theirs from a pool, `PooledVector`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick/compact_text.h"

namespace tarnwick {

/// Transparent string hashing, so lookups by string_view build no string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

/// How a map compares its keys with a looked-up text: `probe` is made once
/// per lookup and `matches` compares it with each candidate key.
template <class Key>
struct OrderedMapKey;

template <>
struct OrderedMapKey<std::string> {
  using Probe = std::string_view;
  static Probe probe(std::string_view key) { return key; }
  /// The first and last bytes are compared inline, so most keys of the same
  /// length that differ are told apart without a call.
  static bool matches(const std::string& a, std::string_view b) {
    const std::size_t n = b.size();
    if (a.size() != n) return false;
    if (n == 0) return true;
    const char* x = a.data();
    const char* y = b.data();
    if (x[0] != y[0] || x[n - 1] != y[n - 1]) return false;
    return n <= 2 || std::memcmp(x + 1, y + 1, n - 2) == 0;
  }
};

template <std::size_t Size>
struct OrderedMapKey<BasicCompactText<Size>> {
  using Probe = typename BasicCompactText<Size>::Probe;
  static Probe probe(std::string_view key) { return Probe(key); }
  static bool matches(const BasicCompactText<Size>& a, const Probe& b) { return a.matches(b); }
};

template <class V, class Key = std::string, class Entries = std::vector<std::pair<Key, V>>>
class OrderedMap {
  using KeyOps = OrderedMapKey<Key>;

 public:
  /// A looked-up key prepared for comparing with the keys of maps.
  using Probe = typename KeyOps::Probe;
  using Entry = std::pair<Key, V>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) : entries_(other.entries_) { copy_index(other); }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      copy_index(other);
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  /// Up to this many entries a lookup scans the keys: a type has a handful of
  /// vars and procs, and comparing so few keys costs less than hashing one.
  static constexpr std::size_t kScanLimit = 8;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& at_index(std::size_t i) const { return entries_[i]; }
  Entry& at_index(std::size_t i) { return entries_[i]; }

  V* find(std::string_view key) {
    const std::size_t pos = locate(key);
    return pos == entries_.size() ? nullptr : &entries_[pos].second;
  }
  const V* find(std::string_view key) const {
    const std::size_t pos = locate(key);
    return pos == entries_.size() ? nullptr : &entries_[pos].second;
  }
  bool contains(std::string_view key) const { return locate(key) != entries_.size(); }
  /// Position of `key` in insertion order, or size() when absent.
  std::size_t position(std::string_view key) const { return locate(key); }
  /// `position` for a key prepared once for lookups in many maps.
  std::size_t position_of(const Probe& probe) const { return locate_probe(std::string_view(probe), probe); }

  /// Inserts or replaces in place (an existing key keeps its position).
  /// Returns the value and whether it was newly inserted.
  std::pair<V*, bool> insert_or_assign(Key key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return {existing, false};
    }
    append(std::move(key), std::move(value));
    return {&entries_.back().second, true};
  }

  /// Appends `key`, which the caller has found absent, with `value`; the key
  /// is made once, in place.
  V& append_absent(std::string_view key, V&& value) {
    append(key, std::move(value));
    return entries_.back().second;
  }

  /// The value under the key of `probe`, or null.
  V* find_probe(const Probe& probe) {
    const std::size_t pos = locate_probe(std::string_view(probe), probe);
    return pos == entries_.size() ? nullptr : &entries_[pos].second;
  }
  const V* find_probe(const Probe& probe) const {
    const std::size_t pos = locate_probe(std::string_view(probe), probe);
    return pos == entries_.size() ? nullptr : &entries_[pos].second;
  }

  /// Appends the key of `probe`, which the caller has found absent, with a
  /// value made in place from `args`.
  template <class... Args>
  V& emplace_absent(const Probe& probe, Args&&... args) {
    grow_for_one();
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(probe),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    index_last();
    return entries_.back().second;
  }

  /// The value under `key`, default-constructed at the end when absent.
  V& get_or_insert(std::string_view key) {
    if (V* existing = find(key)) return *existing;
    append(Key(key), V{});
    return entries_.back().second;
  }

  /// Removes `key` (keeping the order of the rest); true when it was there.
  bool erase(std::string_view key) {
    const std::size_t pos = locate(key);
    if (pos == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    rebuild_index();
    return true;
  }

  /// Inserts at the end, first removing an existing entry with that key.
  void insert_at_end(Key key, V value) {
    erase(key);
    append(std::move(key), std::move(value));
  }

  void clear() {
    entries_.clear();
    index_.reset();
  }

  /// The sequence of entries, for setting up its storage (e.g. a pool).
  Entries& entries() { return entries_; }

  /// True while lookups go through the hash index rather than a scan.
  bool indexed() const { return index_ != nullptr; }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  /// An empty slot of the index.
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;
  /// The first index has this many slots (a power of two).
  static constexpr std::size_t kFirstIndexSlots = 32;

  std::size_t slot_count() const { return index_ ? index_[0] : 0; }
  std::uint32_t* slots() const { return index_.get() + 1; }

  std::size_t locate(std::string_view key) const { return locate_probe(key, KeyOps::probe(key)); }

  std::size_t locate_probe(std::string_view key, const Probe& probe) const {
    const std::size_t n = entries_.size();
    if (!index_) {
      for (std::size_t i = 0; i < n; ++i) {
        if (KeyOps::matches(entries_[i].first, probe)) return i;
      }
      return n;
    }
    const std::uint32_t* table = slots();
    const std::size_t mask = slot_count() - 1;
    for (std::size_t slot = StringHash{}(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t pos = table[slot];
      if (pos == kEmptySlot) return n;
      if (KeyOps::matches(entries_[pos].first, probe)) return pos;
    }
  }

  template <class K>
  void append(K&& key, V&& value) {
    grow_for_one();
    entries_.emplace_back(std::forward<K>(key), std::move(value));
    index_last();
  }

  /// Makes room for one more entry, growing by half; other sequences than
  /// vectors grow as they see fit.
  void grow_for_one() {
    if constexpr (std::is_same_v<Entries, std::vector<Entry>>) {
      if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() + entries_.size() / 2 + 1);
    }
  }

  /// Puts the last entry, just added, into the index if the map needs one.
  void index_last() {
    const std::size_t n = entries_.size();
    if (n <= kScanLimit) return;
    // The index is kept at most half full, so every probe sequence is short
    // and always reaches an empty slot.
    if (!index_ || n * 2 > slot_count()) {
      rebuild_index();
    } else {
      place(n - 1);
    }
  }

  void place(std::size_t pos) {
    std::uint32_t* table = slots();
    const std::size_t mask = slot_count() - 1;
    std::size_t slot = StringHash{}(std::string_view(entries_[pos].first)) & mask;
    while (table[slot] != kEmptySlot) slot = (slot + 1) & mask;
    table[slot] = static_cast<std::uint32_t>(pos);
  }

  void rebuild_index() {
    index_.reset();
    const std::size_t n = entries_.size();
    if (n <= kScanLimit) return;
    // Positions are 32-bit: the entries of one map never come near 2^32,
    // each one holding at least a key and a value.
    std::size_t count = kFirstIndexSlots;
    while (count < n * 2) count *= 2;
    index_ = std::make_unique<std::uint32_t[]>(count + 1);
    index_[0] = static_cast<std::uint32_t>(count);
    std::fill_n(slots(), count, kEmptySlot);
    for (std::size_t i = 0; i < n; ++i) place(i);
  }

  void copy_index(const OrderedMap& other) {
    if (!other.index_) {
      index_.reset();
      return;
    }
    const std::size_t count = other.slot_count() + 1;
    index_ = std::make_unique<std::uint32_t[]>(count);
    std::copy_n(other.index_.get(), count, index_.get());
  }

  Entries entries_;
  // Null while the map is scanned; else the slot count, then the slots.
  std::unique_ptr<std::uint32_t[]> index_;
};

}  // namespace tarnwick
