// Builders for syntax trees and constants used by the object-tree and folder
// tests, so that cases read as the DM they stand for.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/ast.h"
#include "tarnwick/constants.h"

namespace tarnwick::testing {

using ast::Expression;
using ast::Term;
using constants::Constant;

// All leaves share one fixed location, so positions in these trees say nothing about where a part
// stands.
inline Expression term_expr(Term t) { return Expression::from_term(error::Location(1, 1, 1), std::move(t)); }
inline Expression lit(std::int32_t v) { return term_expr(Term{Term::Int{v}}); }
inline Expression flit(float v) { return term_expr(Term{Term::Float{v}}); }
inline Expression str(std::string s) { return term_expr(Term{Term::String{std::move(s)}}); }
inline Expression res(std::string s) { return term_expr(Term{Term::Resource{std::move(s)}}); }
inline Expression null_expr() { return term_expr(Term{Term::Null{}}); }
inline Expression ident(std::string name) { return term_expr(Term{Term::Ident{std::move(name)}}); }
// The inner expression becomes a term of a new Base, so later unary or field steps apply to the
// whole group and not to its last operand.
inline Expression paren(Expression e) { return term_expr(Term{Term::Expr{ast::Box<Expression>(std::move(e))}}); }
inline Expression bin(ast::BinaryOp op, Expression a, Expression b) {
  return Expression::binary(op, std::move(a), std::move(b));
}
inline Expression assign(ast::AssignOp op, Expression a, Expression b) {
  return Expression::assign(op, std::move(a), std::move(b));
}
inline Expression ternary(Expression c, Expression a, Expression b) {
  return Expression::ternary(std::move(c), std::move(a), std::move(b));
}
/// `ops` applied to `e`, written left to right as in the source.
inline Expression unary(std::vector<ast::UnaryOp> ops, Expression e) {
  // The expression must hold a Base, as those from term_expr do; put a compound expression through
  // paren first.
  auto& base = *e.get<Expression::Base>();
  auto& list = base.steps.unary_list();
  // Inserting at the front keeps source order when calls nest, as the outer call's operators are
  // written first.
  list.insert(list.begin(), ops.begin(), ops.end());
  return e;
}
inline Expression field(Expression e, std::string name, ast::FieldAccessKind kind = ast::FieldAccessKind::Dot) {
  auto& base = *e.get<Expression::Base>();
  // Appending makes nested calls read left to right: field(field(a, "b"), "c") stands for a.b.c.
  base.steps.follow_list().push_back({error::Location(1, 1, 1), ast::Follow{ast::Follow::Field{kind, std::move(name)}}});
  return e;
}
template <class... A>
std::vector<Expression> args(A... a) {
  // Pushing one by one moves each expression, where an initializer list would copy it. No
  // arguments give an empty vector.
  std::vector<Expression> out;
  (out.push_back(std::move(a)), ...);
  return out;
}
inline Expression call(std::string name, std::vector<Expression> a) {
  return term_expr(Term{Term::Call{std::move(name), std::move(a)}});
}
inline Expression list(std::vector<Expression> a) { return term_expr(Term{Term::List{std::move(a)}}); }
/// A type path from text such as "/obj.item:gun".
inline ast::TypePath type_path(std::string_view text) {
  ast::TypePath out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Each pass starts on a separator, so the text must begin with one; any first character other
    // than "/" or "." is taken as a colon.
    ast::PathOp op = text[i] == '/' ? ast::PathOp::Slash : text[i] == '.' ? ast::PathOp::Dot : ast::PathOp::Colon;
    // For "/obj.item:gun" the separators are at 0, 4 and 9, which gives Slash obj, Dot item and
    // Colon gun. After the last name j becomes the text's length, which ends the loop.
    std::size_t j = text.find_first_of("/.:", i + 1);
    if (j == std::string_view::npos) j = text.size();
    out.emplace_back(op, std::string(text.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}
inline ast::Prefab prefab(std::string_view path, std::vector<std::pair<std::string, Expression>> vars = {}) {
  ast::Prefab p;
  p.path = type_path(path);
  // If a name is listed twice, the later value replaces the earlier one.
  for (auto& [k, v] : vars) p.vars.insert_or_assign(k, std::move(v));
  return p;
}
inline Expression prefab_expr(std::string_view path, std::vector<std::pair<std::string, Expression>> vars = {}) {
  return term_expr(Term{Term::Prefab{prefab(path, std::move(vars))}});
}

/// The debug form of a constant, or "error: " and the description.
inline std::string describe(const constants::Folded& r) {
  // The error case is tested first, so std::get can then take the constant without throwing.
  if (const auto* e = std::get_if<error::DMError>(&r)) return "error: " + e->description;
  return std::get<Constant>(r).debug_text();
}

}  // namespace tarnwick::testing
