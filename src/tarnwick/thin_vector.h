// A vector held behind one pointer. Syntax-tree nodes carry lists that are
// empty in most nodes (the unary operators and postfix steps of an operand),
// so an empty list must cost one null pointer rather than three words.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnwick {

/// A std::vector with value semantics whose storage is allocated only once
/// the first element arrives; iterators are plain pointers.
template <class T>
class ThinVector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<T*>;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  ThinVector() = default;
  ThinVector(std::initializer_list<T> items) {
    if (items.size() != 0) items_ = std::make_unique<std::vector<T>>(items);
  }
  /// Takes over the elements of `items`.
  ThinVector(std::vector<T>&& items) {
    if (!items.empty()) items_ = std::make_unique<std::vector<T>>(std::move(items));
  }
  ThinVector(const ThinVector& other)
      : items_(other.empty() ? nullptr : std::make_unique<std::vector<T>>(*other.items_)) {}
  ThinVector(ThinVector&&) noexcept = default;
  ThinVector& operator=(const ThinVector& other) {
    if (this != &other) *this = ThinVector(other);
    return *this;
  }
  ThinVector& operator=(ThinVector&&) noexcept = default;
  ~ThinVector() = default;

  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }

  T* begin() { return items_ ? items_->data() : nullptr; }
  T* end() { return items_ ? items_->data() + items_->size() : nullptr; }
  const T* begin() const { return items_ ? items_->data() : nullptr; }
  const T* end() const { return items_ ? items_->data() + items_->size() : nullptr; }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  T& operator[](std::size_t i) { return (*items_)[i]; }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  /// The element at `i`; throws std::out_of_range past the end, as std::vector does.
  T& at(std::size_t i) { return held().at(i); }
  const T& at(std::size_t i) const { return held().at(i); }
  T& front() { return items_->front(); }
  const T& front() const { return items_->front(); }
  T& back() { return items_->back(); }
  const T& back() const { return items_->back(); }

  void push_back(const T& value) { storage().push_back(value); }
  void push_back(T&& value) { storage().push_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return storage().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { items_->pop_back(); }
  void reserve(std::size_t n) {
    if (n != 0) storage().reserve(n);
  }
  void resize(std::size_t n) {
    if (n == 0) {
      items_.reset();
    } else {
      storage().resize(n);
    }
  }
  void clear() { items_.reset(); }
  /// Gives up the elements, leaving this empty.
  std::vector<T> release() {
    std::vector<T> out;
    if (items_) out = std::move(*items_);
    items_.reset();
    return out;
  }
  /// Inserts `[first, last)` before `pos`.
  template <class It>
  void insert(const T* pos, It first, It last) {
    const auto at = static_cast<std::ptrdiff_t>(pos - begin());
    auto& v = storage();
    v.insert(v.begin() + at, first, last);
  }

  friend bool operator==(const ThinVector& a, const ThinVector& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  std::vector<T>& held() const {
    if (!items_) throw std::out_of_range("ThinVector::at: the list is empty");
    return *items_;
  }
  std::vector<T>& storage() {
    if (!items_) items_ = std::make_unique<std::vector<T>>();
    return *items_;
  }

  std::unique_ptr<std::vector<T>> items_;
};

}  // namespace tarnwick
