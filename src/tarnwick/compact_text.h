// Compact texts for the names and literals kept in great numbers: a text of
// `Size` bytes holds up to `Size - 1` bytes in place and a longer one in one
// block of exactly its size. A std::string takes 32 bytes; syntax trees keep
// their names and literals in 24 (`CompactText`, which lets a term fit in 32
// bytes) and the object tree its var names in 16 (`NameText`, so a var entry
// with its name is one 64-byte line).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwick {

/// An immutable-length text with value semantics, read as a string view.
/// The bytes after a text held in place are zero, so two texts held in place
/// are equal exactly when their `Size` bytes are: a `Probe` made once from a
/// looked-up text compares with each candidate in a few word compares.
template <std::size_t Size>
class BasicCompactText {
  static_assert(Size >= 16 && Size <= 256 && Size % 8 == 0, "room for a pointer and a length");

 public:
  /// The longest text held in place.
  static constexpr std::size_t kInline = Size - 1;

  BasicCompactText() noexcept { clear_bytes(); }
  BasicCompactText(std::string_view text) { init(text); }
  BasicCompactText(const std::string& text) : BasicCompactText(std::string_view(text)) {}
  BasicCompactText(const char* text) : BasicCompactText(std::string_view(text)) {}
  BasicCompactText(const BasicCompactText& other) { init(other.view()); }
  BasicCompactText(BasicCompactText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.clear_bytes();
  }
  BasicCompactText& operator=(const BasicCompactText& other) {
    if (this != &other) *this = BasicCompactText(other);
    return *this;
  }
  BasicCompactText& operator=(BasicCompactText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.clear_bytes();
    }
    return *this;
  }
  BasicCompactText& operator=(std::string_view text) { return *this = BasicCompactText(text); }
  ~BasicCompactText() { release(); }

  std::string_view view() const noexcept {
    if (!on_heap()) return {reinterpret_cast<const char*>(bytes_), bytes_[kTag]};
    return {heap_data(), heap_size()};
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return bytes_[kTag] == 0; }
  /// The text as a new string.
  std::string str() const { return std::string(view()); }

  friend bool operator==(const BasicCompactText& a, std::string_view b) noexcept { return a.view() == b; }

  /// A text to compare with many compact texts: made once, it holds a short
  /// text in the layout a compact text gives it, so each compare is of whole
  /// words; a long one is compared as a view.
  class Probe {
   public:
    explicit Probe(std::string_view text) noexcept : text_(text) {
      if (text.size() <= kInline) {
        place_inline(bytes_, text);
      } else {
        std::memset(bytes_, 0, sizeof bytes_);
      }
    }
    /// The probe of a text already held compactly: a copy of its bytes.
    explicit Probe(const BasicCompactText& text) noexcept : text_(text.view()) {
      std::memcpy(bytes_, text.bytes_, sizeof bytes_);
    }
    /// The looked-up text.
    explicit operator std::string_view() const noexcept { return text_; }
    /// Whether the text is held in place, so that `word` gives all of it.
    bool in_place() const noexcept { return text_.size() <= kInline; }
    /// Word `i` (below Size / 8) of the text's layout in place: two texts held
    /// in place are equal exactly when all their words are.
    std::uint64_t word(std::size_t i) const noexcept {
      std::uint64_t w;
      std::memcpy(&w, bytes_ + 8 * i, sizeof w);
      return w;
    }

   private:
    friend class BasicCompactText;
    alignas(8) unsigned char bytes_[Size];
    std::string_view text_;
  };

  /// The text `probe` was made of; one held in place is copied as the
  /// probe laid it out, not laid out again.
  explicit BasicCompactText(const Probe& probe) {
    if (probe.text_.size() <= kInline) {
      std::memcpy(bytes_, probe.bytes_, sizeof bytes_);
    } else {
      init(probe.text_);
    }
  }

  /// Whether this is the text of `probe`.
  bool matches(const Probe& probe) const noexcept {
    if (probe.text_.size() <= kInline) return std::memcmp(bytes_, probe.bytes_, Size) == 0;
    return on_heap() && heap_size() == probe.text_.size() &&
           std::memcmp(heap_data(), probe.text_.data(), probe.text_.size()) == 0;
  }

 private:
  static constexpr std::size_t kTag = Size - 1;  // the length in place, or kHeap
  static constexpr unsigned char kHeap = 0xFF;
  static_assert(kInline < kHeap);
  // A text on the heap keeps its pointer in the first eight bytes and its
  // length in the bytes between it and the tag (up to eight of them).
  static constexpr std::size_t kLengthBytes = Size - 1 - sizeof(char*) < 8 ? Size - 1 - sizeof(char*) : 8;

  void clear_bytes() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  bool on_heap() const noexcept { return bytes_[kTag] == kHeap; }
  const char* heap_data() const noexcept {
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
      n |= static_cast<std::uint64_t>(bytes_[sizeof(char*) + i]) << (8 * i);
    }
    return static_cast<std::size_t>(n);
  }
  /// Writes `text` (at most kInline bytes) into `bytes` as a text held in
  /// place: the text, zeros, and its length in the tag. Sixteen or 24 bytes
  /// are built in two or three words from at most four loads, with no call.
  static void place_inline(unsigned char* bytes, std::string_view text) noexcept {
    const std::size_t n = text.size();
    if constexpr ((Size == 16 || Size == 24) && std::endian::native == std::endian::little) {
      const char* p = text.data();
      const auto load8 = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
      };
      const auto load4 = [](const char* at) {
        std::uint32_t w;
        std::memcpy(&w, at, sizeof w);
        return static_cast<std::uint64_t>(w);
      };
      // `lo` and `hi` hold the first sixteen bytes, `rest` the others of a
      // 24-byte text; the last word ends in the tag.
      std::uint64_t lo = 0;
      std::uint64_t hi = 0;
      std::uint64_t rest = 0;
      if (Size == 24 && n > 16) {
        lo = load8(p);
        hi = load8(p + 8);
        rest = load8(p + n - 8) >> (8 * (24 - n));
      } else if (n > 8) {
        lo = load8(p);
        hi = load8(p + n - 8) >> (8 * (16 - n));
      } else if (n == 8) {
        lo = load8(p);
      } else if (n >= 4) {
        lo = load4(p) | (load4(p + n - 4) << (8 * (n - 4)));
      } else if (n > 0) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
        lo = byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
      }
      const std::uint64_t tag = static_cast<std::uint64_t>(n) << 56;
      std::memcpy(bytes, &lo, sizeof lo);
      if constexpr (Size == 16) {
        hi |= tag;
        std::memcpy(bytes + 8, &hi, sizeof hi);
      } else {
        rest |= tag;
        std::memcpy(bytes + 8, &hi, sizeof hi);
        std::memcpy(bytes + 16, &rest, sizeof rest);
      }
    } else {
      std::memset(bytes, 0, Size);
      if (n != 0) std::memcpy(bytes, text.data(), n);
      bytes[kTag] = static_cast<unsigned char>(n);
    }
  }
  void init(std::string_view text) {
    if (text.size() <= kInline) {
      place_inline(bytes_, text);
      return;
    }
    clear_bytes();
    // The length fits the bytes kept for it: seven bytes count beyond any
    // size that can be allocated.
    char* p = new char[text.size()];
    std::memcpy(p, text.data(), text.size());
    const auto n = static_cast<std::uint64_t>(text.size());
    std::memcpy(bytes_, &p, sizeof p);
    for (std::size_t i = 0; i < kLengthBytes; ++i) bytes_[sizeof(char*) + i] = static_cast<unsigned char>(n >> (8 * i));
    bytes_[kTag] = kHeap;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_data();
  }

  alignas(8) unsigned char bytes_[Size];
};

/// The names and literal texts of syntax trees.
using CompactText = BasicCompactText<24>;
/// The names of a type's vars.
using NameText = BasicCompactText<16>;

static_assert(sizeof(CompactText) == 24);
static_assert(sizeof(NameText) == 16);

}  // namespace tarnwick
