// A sequence that grows by whole chunks of fixed size and never moves what
// it holds: appending allocates a new chunk when the last one is full, so
// references stay valid, no element is ever copied on growth, and at most
// one chunk is spare. For large tables of big elements (the object tree's
// types), where a doubling vector would copy every element each time it
// grows and keep up to half its storage unused.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tarnwick {

template <class T, unsigned kChunkBits = 11>
class ChunkedVector {
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kMask = kChunk - 1;

  template <class Owner, class Value>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iter() = default;
    Iter(Owner* owner, std::size_t index) : owner_(owner), index_(index) {}
    Value& operator*() const { return (*owner_)[index_]; }
    Value* operator->() const { return &(*owner_)[index_]; }
    Iter& operator++() {
      ++index_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++index_;
      return old;
    }
    bool operator==(const Iter& other) const { return index_ == other.index_; }

   private:
    Owner* owner_ = nullptr;
    std::size_t index_ = 0;
  };

 public:
  using value_type = T;
  using iterator = Iter<ChunkedVector, T>;
  using const_iterator = Iter<const ChunkedVector, const T>;

  ChunkedVector() = default;
  ChunkedVector(const ChunkedVector& other) {
    for (const T& value : other) emplace_back(value);
  }
  ChunkedVector(ChunkedVector&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
    other.chunks_.clear();
  }
  ChunkedVector& operator=(const ChunkedVector& other) {
    if (this != &other) {
      ChunkedVector copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ChunkedVector& operator=(ChunkedVector&& other) noexcept {
    if (this != &other) {
      release();
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~ChunkedVector() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](std::size_t index) { return chunks_[index >> kChunkBits][index & kMask]; }
  const T& operator[](std::size_t index) const { return chunks_[index >> kChunkBits][index & kMask]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  /// Appends an element built from `args`; nothing already held moves.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    const std::size_t chunk = size_ >> kChunkBits;
    if (chunk == chunks_.size()) {
      chunks_.push_back(nullptr);  // room first, so a failed allocation leaks nothing
      chunks_.back() = std::allocator<T>().allocate(kChunk);
    }
    T* slot = std::construct_at(chunks_[chunk] + (size_ & kMask), std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  /// Destroys every element and frees the chunks.
  void clear() { release(); }
  void push_back(const T& value) { emplace_back(value); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  void release() {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(&(*this)[i]);
    for (T* chunk : chunks_) {
      if (chunk != nullptr) std::allocator<T>().deallocate(chunk, kChunk);
    }
    chunks_.clear();
    size_ = 0;
  }

  std::vector<T*> chunks_;
  std::size_t size_ = 0;
};

}  // namespace tarnwick
