// A dense three-dimensional array indexed (z, y, x), x fastest: the key grid of
// a map. One flat vector keeps the tiles of a level and of a row together, so
// walking a level row by row reads memory front to back.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tessarine {

template <class T>
class Grid3 {
 public:
  Grid3() = default;
  /// A grid of the given shape with every element set to `fill`; the caller
  /// checks the element count first (see `element_count`).
  Grid3(std::size_t nz, std::size_t ny, std::size_t nx, const T& fill)
      : nz_(nz), ny_(ny), nx_(nx), cells_(nz * ny * nx, fill) {}

  /// nz * ny * nx, or none when the product does not fit in a size_t.
  static std::optional<std::size_t> element_count(std::size_t nz, std::size_t ny, std::size_t nx) {
    std::size_t zy = 0;
    std::size_t all = 0;
    if (__builtin_mul_overflow(nz, ny, &zy) || __builtin_mul_overflow(zy, nx, &all)) return std::nullopt;
    return all;
  }

  /// The shape as (z, y, x).
  std::array<std::size_t, 3> shape() const { return {nz_, ny_, nx_}; }
  std::size_t dim_z() const { return nz_; }
  std::size_t dim_y() const { return ny_; }
  std::size_t dim_x() const { return nx_; }
  std::size_t size() const { return cells_.size(); }

  /// True when (z, y, x) lies inside the grid.
  bool contains(std::size_t z, std::size_t y, std::size_t x) const { return z < nz_ && y < ny_ && x < nx_; }
  /// The position of (z, y, x) in `cells()`; the indices must be in range.
  std::size_t index(std::size_t z, std::size_t y, std::size_t x) const { return (z * ny_ + y) * nx_ + x; }

  T& operator()(std::size_t z, std::size_t y, std::size_t x) { return cells_[index(z, y, x)]; }
  const T& operator()(std::size_t z, std::size_t y, std::size_t x) const { return cells_[index(z, y, x)]; }

  /// One row of one level, x from 0.
  std::span<const T> row(std::size_t z, std::size_t y) const {
    return std::span<const T>(cells_).subspan(index(z, y, 0), nx_);
  }
  std::span<T> cells() { return cells_; }
  std::span<const T> cells() const { return cells_; }

  friend bool operator==(const Grid3&, const Grid3&) = default;

 private:
  std::size_t nz_ = 0;
  std::size_t ny_ = 0;
  std::size_t nx_ = 0;
  std::vector<T> cells_;
};

}  // namespace tessarine
