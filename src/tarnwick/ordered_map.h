// An insertion-ordered hash map: the var overrides of prefabs and the vars and
// procs of each type keep the order in which they were written. Entries live
// in one vector; a hash index maps keys to positions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

/// Transparent string hashing, so lookups by string_view build no string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& at_index(std::size_t i) const { return entries_[i]; }
  Entry& at_index(std::size_t i) { return entries_[i]; }

  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  /// Position of `key` in insertion order, or size() when absent.
  std::size_t position(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.size() : it->second;
  }

  /// Inserts or replaces in place (an existing key keeps its position).
  /// Returns the value and whether it was newly inserted.
  std::pair<V*, bool> insert_or_assign(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return {existing, false};
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return {&entries_.back().second, true};
  }

  /// The value under `key`, default-constructed at the end when absent.
  V& get_or_insert(std::string_view key) {
    if (V* existing = find(key)) return *existing;
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), V{});
    return entries_.back().second;
  }

  /// Removes `key` (keeping the order of the rest); true when it was there.
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    std::size_t pos = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (auto& [k, p] : index_)
      if (p > pos) --p;
    return true;
  }

  /// Inserts at the end, first removing an existing entry with that key.
  void insert_at_end(std::string key, V value) {
    erase(key);
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  void clear() {
    entries_.clear();
    index_.clear();
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
};

}  // namespace tarnwick
