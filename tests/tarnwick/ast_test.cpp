/*
 * Builds small syntax trees by hand and pins how they print, copy, convert and move. The helpers
 * int_at, ident, paren and make place terms at one fixed location, and base_text gives the
 * matching expected text, so a change to the debug format touches that helper as well as the
 * literal strings. The AstDeep tests nest 100000 levels, where recursion once per level could
 * exhaust the stack. Trees are compared through their text, which is taken before a move consumes
 * the tree.
 */
#include "tarnwick/ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::ast {
namespace {

// The default location is the one spelled out in kLoc, so int_at(1) prints as base_text("Int(1)").
// A tree at another location needs its expected text written in full, as in
// FollowCallWithArgument.
Expression int_at(std::int32_t v, Location loc = {1, 1, 1}) {
  return Expression::from_term(loc, Term{Term::Int{v}});
}
Expression ident(std::string name) {
  return Expression::from_term({1, 1, 1}, Term{Term::Ident{std::move(name)}});
}
Expression paren(Expression inner) {
  return Expression::from_term({1, 1, 1}, Term{Term::Expr{Box<Expression>(std::move(inner))}});
}
const char* kLoc = "Location { file: FileId(1), line: 1, column: 1 }";
std::string base_text(const std::string& elem) {
  return "Base { unary: [], term: Spanned { location: " + std::string(kLoc) + ", elem: " + elem +
         " }, follow: [] }";
}

TEST(AstDebug, FollowCallWithArgument) {
  Follow f{Follow::Call{FieldAccessKind::Dot, "icon", {}}};
  std::get<Follow::Call>(f.v).args.push_back(int_at(1, {1, 3, 12}));
  EXPECT_EQ(f.debug_text(),
            "Call(Dot, \"icon\", [Base { unary: [], term: Spanned { location: Location { file: "
            "FileId(1), line: 3, column: 12 }, elem: Int(1) }, follow: [] }])");
}

TEST(AstDebug, Scalars) {
  struct Row {
    Term term;
    const char* text;
  };
  const Row rows[] = {
      {Term{Term::Float{1e20f}}, "Float(100000000000000000000.0)"},
      {Term{Term::Float{0.5f}}, "Float(0.5)"},
      {Term{Term::Float{3.0f}}, "Float(3.0)"},
      {Term{Term::Float{-0.0f}}, "Float(-0.0)"},
      {Term{Term::Float{0.1f}}, "Float(0.1)"},
      {Term{Term::Float{1.5e-7f}}, "Float(0.00000015)"},
      {Term{Term::Float{-123.25f}}, "Float(-123.25)"},
      {Term{Term::Float{0.0f}}, "Float(0.0)"},
      {Term{Term::Float{std::numeric_limits<float>::quiet_NaN()}}, "Float(NaN)"},
      {Term{Term::Float{-std::numeric_limits<float>::infinity()}}, "Float(-inf)"},
      {Term{Term::Int{-7}}, "Int(-7)"},
      {Term{Term::Null{}}, "Null"},
      {Term{Term::String{"a\"b"}}, "String(\"a\\\"b\")"},
      {Term{Term::String{"it's\t\r\n\\"}}, "String(\"it\\'s\\t\\r\\n\\\\\")"},
      {Term{Term::String{std::string("\x01\x7f", 2)}}, "String(\"\\u{1}\\u{7f}\")"},
      {Term{Term::String{"caf\xc3\xa9 e\xcc\x81"}}, "String(\"caf\xc3\xa9 e\\u{301}\")"},
      {Term{Term::Resource{"icon.dmi"}}, "Resource(\"icon.dmi\")"},
      {Term{Term::As{InputType{0x3}}}, "As(MOB | OBJ)"},
      {Term{Term::New{NewType{NewType::Implicit{}}, std::nullopt}},
       "New { type_: Implicit, args: None }"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.term.debug_text(), row.text);
}

TEST(AstDebug, InputTypeNames) {
  EXPECT_EQ(InputType{0x3}.debug_text(), "MOB | OBJ");
  // 0x2080 is 0x80, which prints as NULL, plus 0x2000, which has no name. Unnamed bits are
  // gathered into one hex number after the names, so 0x6000 and 0x40000 below come out as 0x46000.
  EXPECT_EQ(InputType{0x2080}.debug_text(), "NULL | 0x2000");
  EXPECT_EQ(InputType{0}.debug_text(), "(empty)");
  EXPECT_EQ(InputType{0x6000 | 0x40000 | InputType::COLOR}.debug_text(), "COLOR | 0x46000");
}

TEST(AstDebug, PrefabAndStructuredTerms) {
  Prefab p{{{PathOp::Slash, "obj"}, {PathOp::Colon, "x"}}, {}};
  EXPECT_EQ(p.debug_text(), "Prefab { path: [(Slash, \"obj\"), (Colon, \"x\")], vars: {} }");
  p.vars.insert_at_end("a", int_at(1));
  EXPECT_EQ(p.debug_text(), "Prefab { path: [(Slash, \"obj\"), (Colon, \"x\")], vars: {\"a\": " +
                                base_text("Int(1)") + "} }");

  Term::Input input;
  input.args.push_back(ident("x"));
  input.input_type = InputType{InputType::TEXT};
  input.in_list = Box<Expression>(ident("L"));
  EXPECT_EQ(Term{std::move(input)}.debug_text(),
            "Input { args: [" + base_text("Ident(\"x\")") + "], input_type: TEXT, in_list: Some(" +
                base_text("Ident(\"L\")") + ") }");

  Term::Pick pick;
  pick.entries.push_back({int_at(50), ident("a")});
  pick.entries.push_back({std::nullopt, ident("b")});
  EXPECT_EQ(Term{std::move(pick)}.debug_text(),
            "Pick([(Some(" + base_text("Int(50)") + "), " + base_text("Ident(\"a\")") +
                "), (None, " + base_text("Ident(\"b\")") + ")])");

  NewType mini{NewType::MiniExpr{"a", {}}};
  auto& fields = std::get<NewType::MiniExpr>(mini.v).fields;
  fields.push_back({MiniFollow::Field{FieldAccessKind::Dot, "b"}});
  fields.push_back({MiniFollow::Index{Box<Expression>(int_at(1))}});
  EXPECT_EQ(mini.debug_text(), "MiniExpr { ident: \"a\", fields: [Field(Dot, \"b\"), Index(" +
                                   base_text("Int(1)") + ")] }");

  Expression bin = Expression::binary(BinaryOp::Add, int_at(1), int_at(2));
  EXPECT_EQ(bin.debug_text(),
            "BinaryOp { op: Add, lhs: " + base_text("Int(1)") + ", rhs: " + base_text("Int(2)") +
                " }");
  EXPECT_EQ(debug_text(Spanned<Term>{{1, 1, 1}, Term{Term::Null{}}}),
            std::string("Spanned { location: ") + kLoc + ", elem: Null }");
}

TEST(AstDisplay, PathsVarsAndOperators) {
  EXPECT_EQ(format_tree_path({"obj", "item"}), "/obj/item");
  EXPECT_EQ(format_tree_path({}), "");
  EXPECT_EQ(format_type_path({{PathOp::Slash, "obj"}, {PathOp::Dot, "a"}, {PathOp::Colon, "b"}}),
            "/obj.a:b");
  // Each segment of a type path brings its own separator, the first one too, so a path that starts
  // with a colon gets no leading slash.
  EXPECT_EQ(format_type_path({{PathOp::Colon, "x"}}), ":x");

  OrderedMap<int> vars;
  auto show = [](std::string& out, int v) { out += std::to_string(v); };
  std::string out;
  // An empty map must write nothing at all, not even braces. With entries, the space in front of
  // the brace is part of the output.
  format_vars(out, vars, show);
  EXPECT_EQ(out, "");
  vars.insert_at_end("a", 1);
  vars.insert_at_end("b", 2);
  format_vars(out, vars, show);
  EXPECT_EQ(out, " {a = 1; b = 2}");

  EXPECT_EQ((Around{UnaryOp::PostDecr, "5"}.display()), "5--");
  EXPECT_EQ((Around{UnaryOp::Neg, "x"}.display()), "-x");
  EXPECT_EQ((Around{UnaryOp::PostIncr, "x"}.display()), "x++");
  EXPECT_EQ(display(BinaryOp::NotEq), "!=");
  EXPECT_EQ(display(BinaryOp::To), "to");
  EXPECT_EQ(debug_text(BinaryOp::GreaterEq), "GreaterEq");
  EXPECT_EQ(debug_text(AssignOp::RShiftAssign), "RShiftAssign");
  EXPECT_EQ(display(ProcDeclKind::Verb), "verb");
}

TEST(AstFlags, WordsAndSplitting) {
  // The words global and static set the same bit 0x01, so the flags cannot tell them apart later.
  // Words match by exact spelling: Global with a capital gives nullopt.
  EXPECT_EQ(VarTypeFlags::from_name("global"), VarTypeFlags{0x01});
  EXPECT_EQ(VarTypeFlags::from_name("static"), VarTypeFlags{0x01});
  EXPECT_EQ(VarTypeFlags::from_name("Vondrel_protected"), VarTypeFlags{0x40});
  EXPECT_EQ(VarTypeFlags::from_name("Global"), std::nullopt);
  EXPECT_EQ(VarTypeFlags::from_name(""), std::nullopt);

  VarTypeFlags flags;
  // Only leading flag words are taken off. The first other word ends the scan and starts the type
  // path, which is why the global behind list in the next case stays a segment and sets no bit.
  EXPECT_EQ(split_var_flags({"global", "const", "list"}, flags), TreePath{"list"});
  EXPECT_EQ(flags.bits, VarTypeFlags::STATIC | VarTypeFlags::CONST);
  flags = {};
  EXPECT_EQ(split_var_flags({"list", "global"}, flags), (TreePath{"list", "global"}));
  EXPECT_EQ(flags.bits, 0);
  // static and global fall on the same bit, so bits equals STATIC alone. The tmp behind obj is
  // past the end of the scan and stays in the path.
  EXPECT_EQ(split_var_flags({"static", "global", "obj", "tmp"}, flags), (TreePath{"obj", "tmp"}));
  EXPECT_EQ(flags.bits, VarTypeFlags::STATIC);
  flags = {};
  EXPECT_EQ(split_var_flags({"tmp"}, flags), TreePath{});
  EXPECT_EQ(flags.bits, VarTypeFlags::TMP);

  EXPECT_EQ(InputType::from_str("command_text"), InputType{0x10000});
  EXPECT_EQ(InputType::from_str("Command_Text"), std::nullopt);
  EXPECT_EQ(InputType::from_str("null"), InputType{0x80});
}

TEST(AstConversions, TermFromExpressionAndIntoTerm) {
  EXPECT_EQ(Term::from_expression(paren(paren(ident("x")))).debug_text(), "Ident(\"x\")");
  EXPECT_EQ(Term::from_expression(paren(int_at(1))).debug_text(), "Int(1)");
  Expression neg = ident("x");
  neg.get<Expression::Base>()->steps.unary_list().push_back(UnaryOp::Neg);
  // The text is taken first because from_expression consumes neg. An expression with a unary
  // operator is no bare term, so it is wrapped whole in Term::Expr, operator included; the sum
  // below is treated the same way.
  std::string neg_text = neg.debug_text();
  EXPECT_EQ(Term::from_expression(std::move(neg)).debug_text(), "Expr(" + neg_text + ")");
  Expression sum = Expression::binary(BinaryOp::Add, ident("a"), ident("b"));
  std::string sum_text = sum.debug_text();
  EXPECT_EQ(Term::from_expression(std::move(sum)).debug_text(), "Expr(" + sum_text + ")");

  // into_term succeeds only for a term with nothing applied to it. Unlike from_expression it keeps
  // parentheses, so paren(x) gives a Term::Expr. A follow or a unary operator makes it return
  // empty instead of silently dropping that step.
  EXPECT_EQ(ident("x").into_term()->debug_text(), "Ident(\"x\")");
  EXPECT_TRUE(paren(ident("x")).into_term()->is<Term::Expr>());
  Expression indexed = ident("x");
  indexed.get<Expression::Base>()->steps.follow_list().push_back(
      {{1, 1, 2}, Follow{Follow::Index{Box<Expression>(int_at(1))}}});
  EXPECT_FALSE(std::move(indexed).into_term());
  Expression not_x = ident("x");
  not_x.get<Expression::Base>()->steps.unary_list().push_back(UnaryOp::Not);
  EXPECT_FALSE(std::move(not_x).into_term());
}

TEST(AstConversions, SuffixInitializer) {
  VarSuffix empty{};
  empty.dimensions.resize(2);
  EXPECT_FALSE(std::move(empty).into_initializer());

  VarSuffix dims;
  dims.dimensions.emplace_back();
  dims.dimensions.emplace_back(int_at(5));
  auto init = std::move(dims).into_initializer();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->debug_text(),
            "Base { unary: [], term: Spanned { location: Location { file: FileId(65535), line: 0, "
            "column: 0 }, elem: New { type_: Prefab(Prefab { path: [(Slash, \"list\")], vars: {} "
            "}), args: Some([" +
                base_text("Int(5)") + "]) } }, follow: [] }");
}

TEST(AstCopy, CloneIsDeepAndIndependent) {
  Prefab p{{{PathOp::Slash, "obj"}}, {}};
  p.vars.insert_at_end("b", int_at(2));
  p.vars.insert_at_end("a", Expression::ternary(ident("c"), int_at(1), paren(int_at(3))));
  Term::Call call{"f", {}};
  call.args().push_back(Expression::from_term({2, 2, 2}, Term{Term::Prefab{std::move(p)}}));
  Expression original = Expression::assign(AssignOp::AddAssign, ident("x"),
                                           Expression::from_term({1, 1, 1}, Term{std::move(call)}));
  std::string text = original.debug_text();

  Expression copy = original.clone();
  EXPECT_EQ(copy.debug_text(), text);
  Expression copied_again = copy;  // copy construction is deep as well
  // Only the first copy is changed. If the left side were shared, the 9 would turn up in the
  // original or in copied_again, which was made from this same copy.
  copy.get<Expression::AssignOp>()->lhs() = int_at(9);
  EXPECT_EQ(original.debug_text(), text);
  EXPECT_EQ(copied_again.debug_text(), text);
}

TEST(AstCopy, MoveAssignFromOwnChild) {
  Expression e = Expression::binary(BinaryOp::Sub, ident("a"), ident("b"));
  // lhs refers to a node inside e. The assignment has to take the child out before it releases the
  // old contents of e, or it would read a destroyed node.
  Expression& lhs = e.get<Expression::BinaryOp>()->lhs();
  e = std::move(lhs);
  EXPECT_EQ(e.debug_text(), base_text("Ident(\"a\")"));
}

// Depth beyond any stack: a left-deep chain and a tower of parentheses are
// built, copied, printed and destroyed.
TEST(AstDeep, ChainAndTowerCostNoStack) {
  constexpr int kDepth = 100000;
  Expression chain = ident("a");
  // Each round makes the old chain the left operand of a new root, so a + 0 ends up deepest and
  // the last Add on top.
  for (int i = 0; i < kDepth; ++i)
    chain = Expression::binary(BinaryOp::Add, std::move(chain), int_at(i));
  Expression tower = ident("x");
  for (int i = 0; i < kDepth; ++i) tower = paren(std::move(tower));

  Expression chain_copy = chain.clone();
  Expression tower_copy = tower;
  std::string text = chain_copy.debug_text();
  // Comparing lengths keeps a failed check readable, because EXPECT_EQ prints both values and
  // these texts run to many megabytes.
  EXPECT_EQ(text.size(), chain.debug_text().size());
  EXPECT_EQ(text.rfind("BinaryOp { op: Add, lhs: BinaryOp", 0), 0u);
  EXPECT_EQ(tower_copy.debug_text().size(), tower.debug_text().size());
  EXPECT_EQ(Term::from_expression(std::move(tower_copy)).debug_text(), "Ident(\"x\")");
}

// follow_list is touched only when there is something to store, so a plain term leaves its steps
// as they were made.
Expression make(Term term, std::vector<Spanned<Follow>> follow = {}) {
  Expression::Base base{{{1, 1, 1}, std::move(term)}, {}};
  if (!follow.empty()) base.steps.follow_list() = std::move(follow);
  return Expression(std::move(base));
}

using Wrap = Expression (*)(Expression);
// wrap takes over the child and returns a new parent that owns it. It is a plain function pointer,
// so the lambdas in the table cannot capture anything.
struct HolderRow {
  const char* name;
  Wrap wrap;
};

// One row for every kind of place that holds a child expression.
std::span<const HolderRow> holder_rows() {
  // The array is static because the returned span only points at it. The first nine rows produce a
  // Base, the last two a TernaryOp and an AssignOp. A holder with another kind of root also needs
  // a place in the check at the end of TowersThroughEveryHolderAreReleasedWithoutStack.
  static const HolderRow rows[] = {
      {"call argument", [](Expression e) {
         std::vector<Expression> args;
         args.push_back(std::move(e));
         return make(Term{Term::Call{"f", std::move(args)}});
       }},
      {"list argument", [](Expression e) {
         std::vector<Expression> args;
         args.push_back(ident("x"));
         args.push_back(std::move(e));
         return make(Term{Term::List{std::move(args)}});
       }},
      {"override value", [](Expression e) {
         Prefab p{{{PathOp::Slash, "obj"}}, {}};
         p.vars.insert_or_assign("v", std::move(e));
         return make(Term{Term::Prefab{std::move(p)}});
       }},
      {"embedded in text", [](Expression e) {
         Term::InterpString s{"a", {}};
         s.parts().emplace_back(std::move(e), "b");
         return make(Term{std::move(s)});
       }},
      {"pick weight and value", [](Expression e) {
         Term::Pick p;
         // The child goes in as the weight of the first entry, so the tower grows through weights;
         // both values are plain integers.
         p.entries.emplace_back(std::optional<Expression>(std::move(e)), int_at(1));
         p.entries.emplace_back(std::nullopt, int_at(2));
         return make(Term{std::move(p)});
       }},
      {"new index and args", [](Expression e) {
         NewType::MiniExpr m{"t", {}};
         m.fields.push_back({MiniFollow::Index{Box<Expression>(std::move(e))}});
         std::vector<Expression> args;
         args.push_back(int_at(3));
         return make(Term{Term::New{NewType{std::move(m)}, std::move(args)}});
       }},
      {"input in-list", [](Expression e) {
         return make(Term{Term::Input{{}, InputType{}, Box<Expression>(std::move(e))}});
       }},
      {"follow index", [](Expression e) {
         std::vector<Spanned<Follow>> follow;
         follow.push_back({{1, 1, 2}, Follow{Follow::Index{Box<Expression>(std::move(e))}}});
         return make(Term{Term::Ident{"a"}}, std::move(follow));
       }},
      {"follow call", [](Expression e) {
         std::vector<Expression> args;
         args.push_back(std::move(e));
         std::vector<Spanned<Follow>> follow;
         follow.push_back({{1, 1, 2}, Follow{Follow::Call{FieldAccessKind::Dot, "f", std::move(args)}}});
         return make(Term{Term::Ident{"a"}}, std::move(follow));
       }},
      {"conditional arm", [](Expression e) {
         return Expression::ternary(ident("c"), int_at(1), std::move(e));
       }},
      {"assignment", [](Expression e) {
         return Expression::assign(AssignOp::Assign, ident("a"), std::move(e));
       }},
  };
  return rows;
}

// Every kind of place that holds a child expression, nested far beyond any
// stack: moving and destroying the tower must not recurse through that place.
TEST(AstDeep, TowersThroughEveryHolderAreReleasedWithoutStack) {
  constexpr int kDepth = 100000;
  for (const HolderRow& row : holder_rows()) {
    Expression tower = ident("leaf");
    for (int i = 0; i < kDepth; ++i) tower = row.wrap(std::move(tower));
    // Moving out and back covers move construction and then assignment onto a moved-from
    // expression. The tower itself is released when this round of the loop ends.
    Expression moved = std::move(tower);
    tower = std::move(moved);
    EXPECT_TRUE(tower.get<Expression::Base>() || tower.get<Expression::TernaryOp>() ||
                tower.get<Expression::AssignOp>())
        << row.name;
  }
}

// Destruction takes the common holders apart by recursion for a few levels
// and the others through a work list: towers that switch between every pair
// of holders, level by level, are released without stack and without a leak.
TEST(AstDeep, TowersMixingHoldersAreReleasedWithoutStack) {
  constexpr int kDepth = 100000;
  const std::span<const HolderRow> rows = holder_rows();
  for (std::size_t first = 0; first < rows.size(); ++first) {
    Expression tower = ident("leaf");
    for (int i = 0; i < kDepth; ++i) {
      // Even levels use the row first, odd levels step through all rows: with first at 0, levels
      // 1, 3 and 5 use rows 0, 1 and 2. With 11 rows the pattern repeats every 22 levels, so each
      // partner occurs many times, both above and below first.
      const std::size_t other = static_cast<std::size_t>(i / 2) % rows.size();
      tower = rows[i % 2 == 0 ? first : other].wrap(std::move(tower));
    }
    // Assigning a small expression releases the whole tower at this point, and the check that
    // follows shows the target still works.
    tower = ident("gone");
    EXPECT_EQ(tower.debug_text(), base_text("Ident(\"gone\")")) << rows[first].name;
  }
}

// Moving out of a term with a boxed part leaves an expression that can still
// be copied, printed and destroyed; the moved value prints as the original.
TEST(AstCopy, MovedFromBoxedTermsStayUsable) {
  auto prefab_with_var = [] {
    Prefab p{{{PathOp::Slash, "obj"}}, {}};
    p.vars.insert_or_assign("v", int_at(2));
    return p;
  };
  std::vector<Term> terms;
  terms.push_back(Term{Term::Prefab{prefab_with_var()}});
  terms.push_back(Term{Term::New{NewType{NewType::Prefab{prefab_with_var()}}, std::nullopt}});
  terms.push_back(Term{Term::New{NewType{NewType::MiniExpr{"t", {}}}, std::vector<Expression>{}}});
  std::vector<Expression> args;
  args.push_back(Expression::binary(BinaryOp::Add, ident("a"), int_at(1)));
  terms.push_back(Term{Term::Call{"f", std::move(args)}});
  Term::InterpString text_with_parts{"a", {}};
  text_with_parts.parts().emplace_back(ident("b"), "c");
  text_with_parts.parts().emplace_back(std::nullopt, "");
  terms.push_back(Term{std::move(text_with_parts)});
  for (Term& term : terms) {
    Expression e = make(std::move(term));
    const std::string text = e.debug_text();
    // From here on e is moved-from. What it prints is not pinned; a copy of it only has to print
    // the same.
    Expression taken = std::move(e);
    EXPECT_EQ(taken.debug_text(), text);
    Expression copy = e;
    EXPECT_EQ(copy.debug_text(), e.debug_text()) << text;
    Expression clone_of_taken = taken;
    EXPECT_EQ(clone_of_taken.debug_text(), text);
  }
}

}  // namespace
}  // namespace tarnwick::ast
