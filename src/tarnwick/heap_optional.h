// An optional value kept on the heap, for values that are usually absent or
// much larger than what holds them.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace tarnwick {

/// An optional value kept on the heap: one pointer wide whether set or not,
/// so a large value does not widen every entry of a vector that holds it.
/// Copies are deep.
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  HeapOptional(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(const T& value) : ptr_(std::make_unique<T>(value)) {}
  HeapOptional(std::optional<T>&& value) {
    if (value) ptr_ = std::make_unique<T>(std::move(*value));
  }
  HeapOptional(const std::optional<T>& value) {
    if (value) ptr_ = std::make_unique<T>(*value);
  }
  HeapOptional(const HeapOptional& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    ptr_.reset();
    return *this;
  }
  HeapOptional& operator=(T&& value) {
    if (ptr_) {
      *ptr_ = std::move(value);
    } else {
      ptr_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }
  HeapOptional& operator=(const T& value) {
    if (ptr_) {
      *ptr_ = value;
    } else {
      ptr_ = std::make_unique<T>(value);
    }
    return *this;
  }
  HeapOptional& operator=(std::optional<T> value) {
    if (value) return *this = std::move(*value);
    ptr_.reset();
    return *this;
  }

  /// Takes over a value already on the heap (none: empties this).
  void adopt(std::unique_ptr<T> value) { ptr_ = std::move(value); }

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  void reset() { ptr_.reset(); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace tarnwick
