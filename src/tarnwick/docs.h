// Doc comments: "///" and "/**" document the item that follows them, "//!" and
// "/*!" the item that encloses them. The lexer makes one record per comment;
// the preprocessor and parser gather them per documented item in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::docs {

/// How a doc comment is written: "/** */" or "/*! */" versus "///" or "//!".
enum class CommentKind : std::uint8_t { Block = 0, Line = 1 };

/// Which item a doc comment documents.
enum class DocTarget : std::uint8_t { FollowingItem = 0, EnclosingItem = 1 };

/// "Block" or "Line".
std::string_view debug_name(CommentKind kind);
/// "FollowingItem" or "EnclosingItem".
std::string_view debug_name(DocTarget target);

/// One doc comment: its markers (kind and target) and its text without them.
struct DocComment {
  CommentKind kind = CommentKind::Line;
  DocTarget target = DocTarget::FollowingItem;
  std::string text;

  DocComment() = default;
  DocComment(CommentKind k, DocTarget t, std::string txt = {})
      : kind(k), target(t), text(std::move(txt)) {}

  /// The source form: markers around the text.
  std::string display() const;
  /// Appends the source form to `out`.
  void display_to(std::string& out) const;
  /// `DocComment { kind: Line, target: FollowingItem, text: " Hello" }`
  std::string debug_text() const;

  friend bool operator==(const DocComment&, const DocComment&) = default;
};

/// The doc comments of one documented item, in the order they were read.
/// Most items have none, so the list sits behind one pointer that stays null
/// until the first comment: an empty collection costs eight bytes.
class DocCollection {
 public:
  DocCollection() = default;
  DocCollection(const DocCollection& other)
      : elems_(other.elems_ ? new std::vector<DocComment>(*other.elems_) : nullptr) {}
  DocCollection(DocCollection&&) noexcept = default;
  DocCollection& operator=(const DocCollection& other) {
    if (this != &other) *this = DocCollection(other);
    return *this;
  }
  DocCollection& operator=(DocCollection&&) noexcept = default;

  /// Appends one comment.
  void push(DocComment comment) {
    if (!elems_) elems_.reset(new std::vector<DocComment>());
    elems_->push_back(std::move(comment));
  }

  bool empty() const { return !elems_ || elems_->empty(); }
  std::size_t size() const { return elems_ ? elems_->size() : 0; }
  const DocComment& operator[](std::size_t i) const { return (*elems_)[i]; }
  // Plain pointers, so walking an empty collection (the common case) neither
  // calls out nor touches the shared empty list.
  const DocComment* begin() const { return elems_ ? elems_->data() : nullptr; }
  const DocComment* end() const { return elems_ ? elems_->data() + elems_->size() : nullptr; }
  /// The comments in reading order.
  const std::vector<DocComment>& elems() const { return elems_ ? *elems_ : no_comments(); }

  friend bool operator==(const DocCollection& a, const DocCollection& b) { return a.elems() == b.elems(); }

 private:
  /// The shared empty list that an item without comments reports.
  static const std::vector<DocComment>& no_comments();

  // Frees a list out of line, so that destroying or replacing a collection
  // (once or more per declaration, nearly always an empty one) is an inline
  // test of the pointer rather than a call.
  struct DropList {
    void operator()(std::vector<DocComment>* list) const noexcept;
  };
  std::unique_ptr<std::vector<DocComment>, DropList> elems_;
};

}  // namespace tarnwick::docs
