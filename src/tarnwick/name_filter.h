// A bit filter over a set of names: one bit per hash slot, set for every name
// ever added, so most names outside the set are turned down with one load and
// no table probe. A set bit only means "maybe". In front of it, one bit per
// first byte turns down names whose first byte no name added has, before
// any hash is computed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarnwick {

class NameFilter {
 public:
  /// At least this many bits, whatever the number of names.
  static constexpr std::size_t kMinBits = 1u << 14;  // 2 KiB

  /// False when `name` was certainly never added.
  [[gnu::always_inline]] bool maybe_contains(std::string_view name) const {
    // Names are first tested by their first byte, which needs no hash:
    // macro names mostly begin with a capital letter, most other names not.
    const unsigned char first = first_byte(name);
    if (((first_bytes_[first / 64] >> (first % 64)) & 1u) == 0) return false;
    return test(hash(name));
  }
  /// Sets the bit of `name`.
  void add(std::string_view name) {
    const unsigned char first = first_byte(name);
    first_bytes_[first / 64] |= std::uint64_t{1} << (first % 64);
    const std::size_t bit = static_cast<std::size_t>(hash(name)) & mask_;
    bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  /// The number of bits.
  std::size_t size() const { return mask_ + 1; }
  /// Empties the filter and gives it `bits` bits (a power of two, at least
  /// `kMinBits`); the names are then added again.
  void reset(std::size_t bits) {
    bits_.assign(bits / 64, 0);
    mask_ = bits - 1;
    first_bytes_ = {};
  }

 private:
  // The first byte of `name`; 0 for the empty name.
  [[gnu::always_inline]] static unsigned char first_byte(std::string_view name) noexcept {
    return name.empty() ? 0 : static_cast<unsigned char>(name[0]);
  }
  // The first and last four bytes and the length, through one 64-by-64-bit
  // product whose halves are folded, so every input bit reaches every bit the
  // filter picks. Names alike in those bytes only cost a table probe.
  [[gnu::always_inline]] static std::uint64_t hash(std::string_view s) noexcept {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t v = n;
    if (n >= 4) {
      v ^= load32(p) | (std::uint64_t{load32(p + n - 4)} << 32);
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
      v ^= (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16) << 8;
    }
    const unsigned __int128 m = static_cast<unsigned __int128>(v) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  }
  static std::uint32_t load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  bool test(std::uint64_t hash) const {
    const std::size_t bit = static_cast<std::size_t>(hash) & mask_;
    return (bits_[bit / 64] >> (bit % 64)) & 1u;
  }

  std::vector<std::uint64_t> bits_ = std::vector<std::uint64_t>(kMinBits / 64);
  std::size_t mask_ = kMinBits - 1;
  std::array<std::uint64_t, 4> first_bytes_{};  // one bit per first byte added
};

}  // namespace tarnwick
