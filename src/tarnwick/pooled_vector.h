// Vectors for many small lists that are mostly filled one after another:
// the var tables of the object tree's types. Their storage is carved from
// the chunks of a pool shared by all the lists, one after the other, so the
// list being filled ends where the pool's free room starts and grows there
// in place, one element at a time: no element moves, nothing is allocated
// per list and no room is left spare. A list that grows once another has
// been placed after it moves to the top of the pool (leaving its old room
// unused), and a list that outgrows `kPooledLimit` takes a heap block of
// its own, so the room a pool leaves unused stays a small part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tarnwick {

/// The chunks that `PooledVector`s take their storage from. Storage is never
/// given back before the pool goes; the pool destroys no element, so it
/// must outlive every vector that uses it.
template <class T>
class VectorPool {
 public:
  /// Elements in one chunk of the pool.
  static constexpr std::size_t kChunk = 1024;

  VectorPool() = default;
  VectorPool(const VectorPool&) = delete;
  VectorPool& operator=(const VectorPool&) = delete;
  ~VectorPool() {
    for (T* chunk : chunks_) std::allocator<T>().deallocate(chunk, kChunk);
  }

  /// Extends the block of `capacity` elements at `data` by one element in
  /// place, which works while it ends at the pool's free room. Nothing has
  /// been taken from a chunk while its free room starts at its first
  /// element, so no block can end there (another chunk's end may lie at that
  /// very address).
  bool extend(const T* data, std::size_t capacity) {
    if (top_ == end_ || top_ == base_ || data + capacity != top_) return false;
    ++top_;
    return true;
  }
  /// Room for `count` elements (at most `kChunk`), uninitialised.
  T* take(std::size_t count) {
    if (static_cast<std::size_t>(end_ - top_) < count) {
      chunks_.reserve(chunks_.size() + 1);  // first, so a failed allocation leaks nothing
      base_ = std::allocator<T>().allocate(kChunk);
      chunks_.push_back(base_);
      top_ = base_;
      end_ = base_ + kChunk;
    }
    T* block = top_;
    top_ += count;
    return block;
  }

 private:
  std::vector<T*> chunks_;
  T* base_ = nullptr;  // the first element of the last chunk
  T* top_ = nullptr;   // the first free element of the last chunk
  T* end_ = nullptr;  // the end of the last chunk
};

/// A vector whose storage comes from a `VectorPool` while it is small, or
/// from the heap without one (a vector made without a pool, a copy, or one
/// grown past `kPooledLimit`). Elements are appended only; arguments of
/// `emplace_back` must not refer into the vector.
template <class T>
class PooledVector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  /// A list that outgrows this many elements moves to the heap, so the room
  /// it leaves in the pool each time it moves stays small.
  static constexpr std::size_t kPooledLimit = 64;
  static_assert(kPooledLimit <= VectorPool<T>::kChunk, "a pooled block fits in one chunk");

  PooledVector() = default;
  explicit PooledVector(VectorPool<T>* pool) : pool_(pool) {}
  PooledVector(const PooledVector& other) {
    reserve_on_heap(other.size_);
    for (const T& value : other) emplace_back(value);
  }
  PooledVector(PooledVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        pool_(other.pool_) {}
  PooledVector& operator=(const PooledVector& other) {
    if (this != &other) {
      PooledVector copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  PooledVector& operator=(PooledVector&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      pool_ = other.pool_;
    }
    return *this;
  }
  ~PooledVector() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }

  /// Draws the storage from `pool` from now on; only while the vector has
  /// no storage yet (else it keeps its heap block).
  void use_pool(VectorPool<T>* pool) {
    if (data_ == nullptr) pool_ = pool;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    T* slot = std::construct_at(data_ + size_, std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }

  void clear() {
    std::destroy(begin(), end());
    size_ = 0;
  }

 private:
  void grow() {
    if (pool_ != nullptr) {
      if (pool_->extend(data_, capacity_)) {
        ++capacity_;
        return;
      }
      const std::size_t wanted = next_capacity();
      if (size_ == 0) {
        data_ = pool_->take(wanted);
        capacity_ = static_cast<std::uint32_t>(wanted);
        return;
      }
      if (wanted <= kPooledLimit) {
        move_to(pool_->take(wanted), wanted);
        return;
      }
      // The pooled block stays with the pool; the heap block is this
      // vector's own from now on.
      T* block = std::allocator<T>().allocate(wanted);
      pool_ = nullptr;
      move_to(block, wanted);
      return;
    }
    reserve_on_heap(next_capacity());
  }

  /// The capacity after a move: half as much again, as the entries of the
  /// maps grow.
  std::size_t next_capacity() const {
    const std::size_t wanted = std::size_t{size_} + size_ / 2 + 1;
    if (wanted > UINT32_MAX) throw std::bad_alloc();
    return wanted;
  }

  /// Moves to a heap block of `count` elements (a vector without a pool).
  void reserve_on_heap(std::size_t count) {
    if (count <= capacity_) return;
    T* block = std::allocator<T>().allocate(count);
    T* old = data_;
    const std::size_t old_capacity = capacity_;
    move_to(block, count);
    if (old != nullptr) std::allocator<T>().deallocate(old, old_capacity);
  }

  /// Moves the elements into `block` of `count` elements, which becomes the
  /// storage; the old storage is not freed here.
  void move_to(T* block, std::size_t count) {
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(block + i, std::move(data_[i]));
      std::destroy_at(data_ + i);
    }
    data_ = block;
    capacity_ = static_cast<std::uint32_t>(count);
  }

  void release() {
    std::destroy(begin(), end());
    if (pool_ == nullptr && data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  VectorPool<T>* pool_ = nullptr;  // null: the storage is a heap block of this vector's own
};

}  // namespace tarnwick
