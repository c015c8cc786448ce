// A text of 24 bytes for the names and literals that syntax trees keep in
// great numbers: up to 23 bytes sit in place, longer ones in one block of
// exactly their size. A std::string takes 32 bytes; the difference is what
// lets a term fit in 32 bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwick {

/// An immutable-length text with value semantics, read as a string view.
class CompactText {
 public:
  /// The longest text held in place.
  static constexpr std::size_t kInline = 23;

  CompactText() noexcept { bytes_[kTag] = 0; }
  CompactText(std::string_view text) { init(text); }
  CompactText(const std::string& text) : CompactText(std::string_view(text)) {}
  CompactText(const char* text) : CompactText(std::string_view(text)) {}
  CompactText(const CompactText& other) { init(other.view()); }
  CompactText(CompactText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[kTag] = 0;
  }
  CompactText& operator=(const CompactText& other) {
    if (this != &other) *this = CompactText(other);
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.bytes_[kTag] = 0;
    }
    return *this;
  }
  CompactText& operator=(std::string_view text) { return *this = CompactText(text); }
  ~CompactText() { release(); }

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

  friend bool operator==(const CompactText& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  static constexpr std::size_t kTag = 23;  // the length in place, or kHeap
  static constexpr unsigned char kHeap = 0xFF;

  bool on_heap() const noexcept { return bytes_[kTag] == kHeap; }
  const char* heap_data() const noexcept {
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::size_t n;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }
  void init(std::string_view text) {
    if (text.size() <= kInline) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      bytes_[kTag] = static_cast<unsigned char>(text.size());
      return;
    }
    char* p = new char[text.size()];
    std::memcpy(p, text.data(), text.size());
    const std::size_t n = text.size();
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
    bytes_[kTag] = kHeap;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_data();
  }

  alignas(8) unsigned char bytes_[24];
};

static_assert(sizeof(CompactText) == 24);

}  // namespace tarnwick
