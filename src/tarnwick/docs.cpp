/*
 * Writes doc comments back as source or debug text, and holds the out-of-line parts of
 * `DocCollection`: the shared empty list and the deletion of an allocated one.
 */
#include "tarnwick/docs.h"

#include "tarnwick/lexer.h"

namespace tarnwick::docs {

const std::vector<DocComment>& DocCollection::no_comments() {
  // Lives until the program ends, so `elems()` can return a reference even when no list was
  // allocated.
  static const std::vector<DocComment> none;
  return none;
}

void DocCollection::DropList::operator()(std::vector<DocComment>* list) const noexcept { delete list; }

std::string_view debug_name(CommentKind kind) {
  return kind == CommentKind::Block ? "Block" : "Line";
}

std::string_view debug_name(DocTarget target) {
  return target == DocTarget::FollowingItem ? "FollowingItem" : "EnclosingItem";
}

// The target picks the opening marker and the kind decides whether a closing one follows; no
// newline is added after a line comment.
void DocComment::display_to(std::string& out) const {
  const bool following = target == DocTarget::FollowingItem;
  if (kind == CommentKind::Line) {
    out += following ? "///" : "//!";
    out += text;
  } else {
    out += following ? "/**" : "/*!";
    out += text;
    out += "*/";
  }
}

std::string DocComment::display() const {
  std::string out;
  display_to(out);
  return out;
}

std::string DocComment::debug_text() const {
  std::string out = "DocComment { kind: ";
  out += debug_name(kind);
  out += ", target: ";
  out += debug_name(target);
  out += ", text: ";
  out += lexer::debug_quote(text);
  out += " }";
  return out;
}

}  // namespace tarnwick::docs
