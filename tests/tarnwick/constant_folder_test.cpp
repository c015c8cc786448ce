/*
 * Checks the folding of DM expressions into constants. Expression trees are built by small
 * helpers, run through a ConstantFolder, and the outcome, a constant or an error, is turned into
 * text by `describe` and compared with an expected string. A folder made without arguments has
 * neither object tree nor macro table, and tests that need names, relative paths or `defined`
 * supply these first. The last group starts from source text instead, so evaluate_str takes it
 * through the lexer and parser before it is folded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tarnwick/constants.h"
#include "tarnwick/objtree.h"
#include "tarnwick/preprocessor.h"
#include "tarnwick/fold_helpers.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using ast::BinaryOp;
using ast::UnaryOp;
using constants::ConstantFolder;
using constants::Folded;

// The ends of the 32-bit range, where arithmetic wraps or has no result.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Folding takes the expression over, so tests that keep theirs in a table pass a clone. The
// default folder knows no tree and no macros.
std::string fold(Expression e, ConstantFolder folder = {}) { return describe(folder.expr(std::move(e))); }

// These three make constants that are already folded, for calling the operator step directly.
// Expressions still to be folded come from `lit`, `flit` and `str`.
Constant I(std::int32_t v) { return Constant::make_int(v); }
Constant F(float v) { return Constant::make_float(v); }
Constant S(std::string s) { return Constant::make_string(std::move(s)); }

// One application of an operator to two constants. `expected` is the text from `describe`, which
// names the kind, so Int(3) and Float(3.0) count as different results.
struct BinaryCase {
  Constant lhs;
  BinaryOp op;
  Constant rhs;
  std::string expected;
};

// Every operator against the kind pairs that decide it. Operands are shown
// through a display that does not depend on number formatting.
TEST(ConstantFolderBinary, OperatorTable) {
  // A resource can be compared for equality and can be the result of `||`, but has no arithmetic.
  // Failure texts show operands as source would, so the float 1.0 appears there as plain 1.
  const Constant res = Constant::make_resource("a.dmi");
  const Constant nul = Constant::null();
  // Integer results keep the low 32 bits: 65536 * 65536 is 2 to the 32nd and leaves 0. An integer
  // meeting a float becomes an f32 first, so 16777217, one past 2 to the 24th, turns into
  // 16777216. A power that does not fit becomes a float: (-2) ** 31 is still an integer, 2 ** 31
  // is not. Shift counts use their low five bits, so 33 shifts by 1 and -1 by 31. NaN equals NaN
  // under `==`, yet every ordering with it gives 0.
  const std::vector<BinaryCase> cases = {
      // + wraps, joins texts, meets floats through f32
      {I(1), BinaryOp::Add, I(2), "Int(3)"},
      {I(kMax), BinaryOp::Add, I(1), "Int(-2147483648)"},
      {I(1), BinaryOp::Add, F(2.5f), "Float(3.5)"},
      {F(2.5f), BinaryOp::Add, I(1), "Float(3.5)"},
      {F(1.5f), BinaryOp::Add, F(1.5f), "Float(3.0)"},
      {I(16777217), BinaryOp::Add, F(0.0f), "Float(16777216.0)"},
      {S("ab"), BinaryOp::Add, S("cd"), "String(\"abcd\")"},
      {S(""), BinaryOp::Add, S(""), "String(\"\")"},
      {S("a"), BinaryOp::Add, I(1), "error: non-constant Add: \"a\" + 1"},
      {nul, BinaryOp::Add, I(1), "error: non-constant Add: null + 1"},
      {res, BinaryOp::Add, res, "error: non-constant Add: 'a.dmi' + 'a.dmi'"},
      // - and * wrap
      {I(5), BinaryOp::Sub, I(7), "Int(-2)"},
      {I(kMin), BinaryOp::Sub, I(1), "Int(2147483647)"},
      {I(1), BinaryOp::Sub, F(0.25f), "Float(0.75)"},
      {S("a"), BinaryOp::Sub, I(1), "error: non-constant Sub: \"a\" - 1"},
      {I(65536), BinaryOp::Mul, I(65536), "Int(0)"},
      {I(kMin), BinaryOp::Mul, I(-1), "Int(-2147483648)"},
      {I(3), BinaryOp::Mul, F(1.5f), "Float(4.5)"},
      {S("a"), BinaryOp::Mul, S("b"), "error: non-constant Mul: \"a\" * \"b\""},
      // / truncates; no integer result means no fold
      {I(7), BinaryOp::Div, I(2), "Int(3)"},
      {I(-7), BinaryOp::Div, I(2), "Int(-3)"},
      {I(1), BinaryOp::Div, I(0), "error: non-constant Div: 1 / 0"},
      {I(7), BinaryOp::Div, F(2.0f), "Float(3.5)"},
      {F(1.0f), BinaryOp::Div, F(0.0f), "Float(inf)"},
      {F(-1.0f), BinaryOp::Div, I(0), "Float(-inf)"},
      {F(0.0f), BinaryOp::Div, F(0.0f), "Float(NaN)"},
      // % keeps the sign of the left operand
      {I(-7), BinaryOp::Mod, I(2), "Int(-1)"},
      {I(7), BinaryOp::Mod, I(-2), "Int(1)"},
      {I(3), BinaryOp::Mod, I(0), "error: non-constant Mod: 3 % 0"},
      {F(7.0f), BinaryOp::Mod, I(2), "Float(1.0)"},
      {F(-7.5f), BinaryOp::Mod, F(2.0f), "Float(-1.5)"},
      {F(1.0f), BinaryOp::Mod, F(0.0f), "Float(NaN)"},
      {S("a"), BinaryOp::Mod, I(2), "error: non-constant Mod: \"a\" % 2"},
      // **
      {I(2), BinaryOp::Pow, I(10), "Int(1024)"},
      {I(0), BinaryOp::Pow, I(0), "Int(1)"},
      {I(-5), BinaryOp::Pow, I(0), "Int(1)"},
      {I(-2), BinaryOp::Pow, I(3), "Int(-8)"},
      {I(-2), BinaryOp::Pow, I(31), "Int(-2147483648)"},
      {I(2), BinaryOp::Pow, I(31), "Float(2147483600.0)"},
      {I(2), BinaryOp::Pow, I(-1), "Float(0.5)"},
      {I(1), BinaryOp::Pow, I(kMin), "Float(1.0)"},
      {F(2.0f), BinaryOp::Pow, I(3), "Float(8.0)"},
      {F(2.0f), BinaryOp::Pow, I(-2), "Float(0.25)"},
      {F(1.0f), BinaryOp::Pow, I(kMin), "Float(1.0)"},
      {I(4), BinaryOp::Pow, F(0.5f), "Float(2.0)"},
      {F(9.0f), BinaryOp::Pow, F(0.5f), "Float(3.0)"},
      {S("a"), BinaryOp::Pow, I(2), "error: non-constant Pow: \"a\" ** 2"},
      // comparisons
      {I(1), BinaryOp::Less, I(2), "Int(1)"},
      {I(2), BinaryOp::Less, I(1), "Int(0)"},
      {I(-1), BinaryOp::Greater, I(1), "Int(0)"},
      {I(1), BinaryOp::LessEq, I(1), "Int(1)"},
      {I(1), BinaryOp::GreaterEq, F(1.5f), "Int(0)"},
      {F(1.5f), BinaryOp::Greater, I(1), "Int(1)"},
      {F(kNaN), BinaryOp::Less, I(1), "Int(0)"},
      {F(kNaN), BinaryOp::GreaterEq, F(kNaN), "Int(0)"},
      {S("a"), BinaryOp::Less, S("b"), "error: non-constant Less: \"a\" < \"b\""},
      {nul, BinaryOp::GreaterEq, I(0), "error: non-constant GreaterEq: null >= 0"},
      // equality of any kinds
      {I(1), BinaryOp::Eq, F(1.0f), "Int(1)"},
      {S("x"), BinaryOp::Eq, S("x"), "Int(1)"},
      {S("0"), BinaryOp::Eq, I(0), "Int(0)"},
      {nul, BinaryOp::Eq, I(0), "Int(0)"},
      {F(kNaN), BinaryOp::Eq, F(kNaN), "Int(1)"},
      {I(1), BinaryOp::NotEq, I(2), "Int(1)"},
      {res, BinaryOp::NotEq, res, "Int(0)"},
      // a var declared with a type and no value is plain null to DM
      {Constant::make_typed_null({"obj", "item"}), BinaryOp::Eq, nul, "Int(1)"},
      {nul, BinaryOp::Eq, Constant::make_typed_null({"obj"}), "Int(1)"},
      {Constant::make_typed_null({"obj"}), BinaryOp::NotEq, Constant::make_typed_null({"mob"}), "Int(0)"},
      {Constant::make_typed_null({"obj"}), BinaryOp::NotEq, I(0), "Int(1)"},
      // bits and shifts: integers only
      {I(6), BinaryOp::BitAnd, I(3), "Int(2)"},
      {I(6), BinaryOp::BitXor, I(3), "Int(5)"},
      {I(6), BinaryOp::BitOr, I(3), "Int(7)"},
      {F(1.0f), BinaryOp::BitAnd, I(1), "error: non-constant BitAnd: 1 & 1"},
      {I(1), BinaryOp::BitOr, S("a"), "error: non-constant BitOr: 1 | \"a\""},
      {I(1), BinaryOp::LShift, I(33), "Int(2)"},
      {I(1), BinaryOp::LShift, I(-1), "Int(-2147483648)"},
      {I(1), BinaryOp::LShift, I(31), "Int(-2147483648)"},
      {I(-8), BinaryOp::RShift, I(1), "Int(-4)"},
      {I(kMin), BinaryOp::RShift, I(31), "Int(-1)"},
      {I(1), BinaryOp::RShift, F(1.0f), "error: non-constant RShift: 1 >> 1"},
      // && and || hand back one operand unchanged
      {I(2), BinaryOp::And, I(3), "Int(3)"},
      {I(0), BinaryOp::And, I(3), "Int(0)"},
      {nul, BinaryOp::And, I(1), "Null(None)"},
      {S(""), BinaryOp::And, I(1), "String(\"\")"},
      {I(0), BinaryOp::Or, S("x"), "String(\"x\")"},
      {S(""), BinaryOp::Or, I(0), "Int(0)"},
      {F(kNaN), BinaryOp::Or, I(1), "Float(NaN)"},
      {F(-0.0f), BinaryOp::Or, res, "Resource(\"a.dmi\")"},
      // never folded
      {I(1), BinaryOp::Equiv, I(1), "error: non-constant Equiv: 1 ~= 1"},
      {I(1), BinaryOp::NotEquiv, I(1), "error: non-constant NotEquiv: 1 ~! 1"},
      {I(1), BinaryOp::In, I(1), "error: non-constant In: 1 in 1"},
      {I(1), BinaryOp::To, I(2), "error: non-constant To: 1 to 2"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row. The operands are cloned because `binary` takes them over, while
    // the originals are still needed for the text printed on a mismatch.
    ConstantFolder folder;
    EXPECT_EQ(describe(folder.binary(c.lhs.clone(), c.rhs.clone(), c.op)), c.expected)
        << c.lhs.debug_text() << " " << ast::debug_text(c.op) << " " << c.rhs.debug_text();
  }
}

// The quotient would be 2147483648, one more than the type holds. The remainder would be 0, but
// C++ leaves this `%` undefined as well, so both must be caught before the operation is carried
// out.
TEST(ConstantFolderBinary, IntegerDivisionWithoutResultFailsLikeUnsupported) {
  ConstantFolder folder;
  // Taken from display() so the test does not depend on how a long integer is written in messages.
  std::string min = Constant::make_int(kMin).display();
  EXPECT_EQ(describe(folder.binary(I(kMin), I(-1), BinaryOp::Div)), "error: non-constant Div: " + min + " / -1");
  EXPECT_EQ(describe(folder.binary(I(kMin), I(-1), BinaryOp::Mod)), "error: non-constant Mod: " + min + " % -1");
}

// Constants carry no position, so a failure in `binary` can only be placed where the folder's
// `location` says. The values 4, 7 and 9 differ so that a mix-up of file, line and column would
// show.
TEST(ConstantFolderBinary, FailureIsAtFolderLocationWithoutNotes) {
  ConstantFolder folder;
  folder.location = error::Location(4, 7, 9);
  Folded r = folder.binary(I(1), I(0), BinaryOp::Div);
  const auto& err = std::get<error::DMError>(r);
  EXPECT_EQ(err.location, error::Location(4, 7, 9));
  EXPECT_EQ(err.severity, error::Severity::Error);
  EXPECT_TRUE(err.notes.empty());
  EXPECT_TRUE(err.errortype.empty());
}

TEST(ConstantFolderExpr, OperandsAreFoldedBeforeTheOperator) {
  // && does not skip its right side: a failure there is the result.
  EXPECT_EQ(fold(bin(BinaryOp::And, lit(0), paren(bin(BinaryOp::Div, lit(1), lit(0))))),
            "error: non-constant Div: 1 / 0");
  // The left operand's failure wins over the right one's.
  EXPECT_EQ(fold(bin(BinaryOp::Add, bin(BinaryOp::Sub, str("a"), lit(1)), bin(BinaryOp::Div, lit(1), lit(0)))),
            "error: non-constant Sub: \"a\" - 1");
  // No parentheses are needed, as the shape of the tree is the grouping. The second case is 10 -
  // (4 - 1), which is 7; grouping from the left would give 5.
  EXPECT_EQ(fold(bin(BinaryOp::Mul, bin(BinaryOp::Add, lit(1), lit(2)), lit(4))), "Int(12)");
  EXPECT_EQ(fold(bin(BinaryOp::Sub, lit(10), bin(BinaryOp::Sub, lit(4), lit(1)))), "Int(7)");
}

// The tree leans left 20000 steps deep and still folds, so left operands do not count as nesting.
// Calls nested 5000 deep are refused further down.
TEST(ConstantFolderExpr, LongLeftChainsFoldWithoutDeepRecursion) {
  Expression e = lit(0);
  for (int i = 0; i < 20000; ++i) e = bin(BinaryOp::Add, std::move(e), lit(1));
  EXPECT_EQ(fold(std::move(e)), "Int(20000)");
}

// Chains of every length around the few steps held without allocation: the
// steps apply from the innermost out, and the first failure ends the fold.
TEST(ConstantFolderExpr, ChainsApplyInOrderAcrossTheirWholeLength) {
  // Two chains grow together. The joined text shows the order of the steps, and the difference
  // shows that the running value stays on the left: length 2 must give "ab" and 1000 - 1 - 2 =
  // 997.
  for (int length : {1, 2, 15, 16, 17, 18, 40}) {
    Expression text = str("");
    Expression diff = lit(1000);
    std::string expected;
    int remaining = 1000;
    for (int i = 0; i < length; ++i) {
      const std::string piece(1, static_cast<char>('a' + i % 26));
      text = bin(BinaryOp::Add, std::move(text), str(piece));
      expected += piece;
      diff = bin(BinaryOp::Sub, std::move(diff), lit(i + 1));
      remaining -= i + 1;
    }
    EXPECT_EQ(fold(std::move(text)), "String(\"" + expected + "\")") << length;
    EXPECT_EQ(fold(std::move(diff)), "Int(" + std::to_string(remaining) + ")") << length;
    // A bad step at each end of the chain: the innermost one is reported.
    for (int bad : {0, length - 1}) {
      Expression e = lit(0);
      for (int i = 0; i < length; ++i) {
        // Every step before the bad one adds 1 to the starting 0, so the left operand in the
        // message tells how many steps ran. With length 16 and the bad step last, the message must
        // read 15 - "x15".
        e = i == bad ? bin(BinaryOp::Sub, std::move(e), str("x" + std::to_string(i)))
                     : bin(BinaryOp::Add, std::move(e), lit(1));
      }
      EXPECT_EQ(fold(std::move(e)), "error: non-constant Sub: " + std::to_string(bad) + " - \"x" +
                                        std::to_string(bad) + "\"")
          << length << " " << bad;
    }
  }
}

TEST(ConstantFolderExpr, DeepNestingIsADiagnostic) {
  // Builds -(-(...5)) with one minus and one parenthesis per level. As the minus adds no level of
  // its own, `levels` is also the number of parentheses counted.
  auto nested = [](int levels) {
    Expression e = lit(5);
    for (int i = 0; i < levels; ++i) e = unary({UnaryOp::Neg}, paren(std::move(e)));
    return e;
  };
  // The outermost expression and each parenthesis are one level each.
  const int deepest = constants::kMaxFoldDepth - 1;
  // Each level flips the sign once, so an odd number gives -5 and an even one 5. This is the
  // deepest tree that still folds, and the next check adds a single level.
  EXPECT_EQ(fold(nested(deepest)), deepest % 2 ? "Int(-5)" : "Int(5)");
  std::string limit = std::to_string(constants::kMaxFoldDepth);
  EXPECT_EQ(fold(nested(deepest + 1)), "error: expression nested more than " + limit + " levels deep");
  // Far past the limit, the tree must also be built, handed over and destroyed without running out
  // of stack.
  EXPECT_EQ(fold(nested(100000)), "error: expression nested more than " + limit + " levels deep");
  // Lists and calls nest through their arguments.
  Expression lists = lit(1);
  // Each list costs one level, and with the outermost expression these just fit. Only the first 11
  // characters are compared, "List([(List", because the full text repeats once per level.
  for (int i = 0; i < deepest; ++i) lists = list(args(std::move(lists)));
  EXPECT_EQ(fold(std::move(lists)).substr(0, 11), "List([(List");
  Expression calls = lit(1);
  for (int i = 0; i < 5000; ++i) calls = call("icon", args(std::move(calls)));
  EXPECT_EQ(fold(std::move(calls)), "error: expression nested more than " + limit + " levels deep");
  // Right-nested operators count too.
  Expression right = lit(1);
  // A right operand is folded as an expression inside the current one, so 1 + (1 + (...)) uses up
  // a level at each step, unlike the long left chain above.
  for (int i = 0; i < 10000; ++i) right = bin(BinaryOp::Add, lit(1), std::move(right));
  EXPECT_EQ(fold(std::move(right)), "error: expression nested more than " + limit + " levels deep");
}

TEST(ConstantFolderExpr, TernaryFoldsOnlyTheBranchTaken) {
  // An expression that cannot fold. Placed in the branch not taken it must leave no trace, and
  // placed in the condition it must be the result.
  auto div0 = [] { return bin(BinaryOp::Div, lit(1), lit(0)); };
  EXPECT_EQ(fold(ternary(lit(1), lit(2), div0())), "Int(2)");
  EXPECT_EQ(fold(ternary(str(""), div0(), lit(3))), "Int(3)");
  // NaN counts as true in a condition, as it does for the left side of `||`.
  EXPECT_EQ(fold(ternary(flit(kNaN), str("nan is true"), lit(0))), "String(\"nan is true\")");
  EXPECT_EQ(fold(ternary(div0(), lit(1), lit(2))), "error: non-constant Div: 1 / 0");
  // Chains of ternaries nested in the else branch.
  Expression chain = lit(99);
  // Else branches do not use up levels: 5000 of them fold to the final 99, where 5000 nested calls
  // are refused.
  for (int i = 0; i < 5000; ++i) chain = ternary(lit(0), div0(), std::move(chain));
  EXPECT_EQ(fold(std::move(chain)), "Int(99)");
}

// Even with two literals there is no fold. The one place where a plain `=` is accepted is an
// argument of `list`, where it joins a key to its value.
TEST(ConstantFolderExpr, AssignmentIsNotConstant) {
  EXPECT_EQ(fold(assign(ast::AssignOp::Assign, ident("a"), lit(1))), "error: non-constant assignment");
  EXPECT_EQ(fold(assign(ast::AssignOp::AddAssign, lit(1), lit(1))), "error: non-constant assignment");
}

TEST(ConstantFolderExpr, UnaryOperators) {
  // Negating the smallest integer wraps back to itself, and negating 0.0 keeps the sign as -0.0.
  // `!` folds integers only: a float, an empty string and null are refused here, although `&&`,
  // `||` and the ternary do judge such values as true or false.
  const struct {
    std::vector<UnaryOp> ops;
    Expression operand;
    std::string expected;
  } cases[] = {
      {{UnaryOp::Neg}, lit(5), "Int(-5)"},
      {{UnaryOp::Neg}, lit(kMin), "Int(-2147483648)"},
      {{UnaryOp::Neg}, flit(1.5f), "Float(-1.5)"},
      {{UnaryOp::Neg}, flit(0.0f), "Float(-0.0)"},
      {{UnaryOp::Not}, lit(0), "Int(1)"},
      {{UnaryOp::Not}, lit(2), "Int(0)"},
      {{UnaryOp::Not}, flit(1.5f), "error: non-constant unary operation: !1.5"},
      {{UnaryOp::Not}, str(""), "error: non-constant unary operation: !\"\""},
      {{UnaryOp::Not}, null_expr(), "error: non-constant unary operation: !null"},
      {{UnaryOp::BitNot}, lit(0), "Int(-1)"},
      {{UnaryOp::BitNot}, flit(1.0f), "error: non-constant unary operation: ~1"},
      {{UnaryOp::Neg}, str("a"), "error: non-constant unary operation: -\"a\""},
      {{UnaryOp::PreIncr}, lit(1), "error: non-constant unary operation: ++1"},
      {{UnaryOp::PostIncr}, lit(1), "error: non-constant unary operation: 1++"},
      {{UnaryOp::PreDecr}, lit(1), "error: non-constant unary operation: --1"},
      {{UnaryOp::PostDecr}, lit(1), "error: non-constant unary operation: 1--"},
      // applied from the innermost (last) outwards: -(!0), ~(-1)
      {{UnaryOp::Neg, UnaryOp::Not}, lit(0), "Int(-1)"},
      {{UnaryOp::BitNot, UnaryOp::Neg}, lit(1), "Int(0)"},
      {{UnaryOp::Not, UnaryOp::Neg}, flit(2.0f), "error: non-constant unary operation: !-2"},
  };
  // The rows are const and `unary` takes its operand over, hence the clone.
  for (const auto& c : cases) EXPECT_EQ(fold(unary(c.ops, c.operand.clone())), c.expected);
}

TEST(ConstantFolderExpr, TypeHintReachesOnlyABareNull) {
  // The hint is passed by pointer and must outlive the fold. It gives a bare null its type, and it
  // passes through parentheses and the chosen branch of a ternary, since the null is then still
  // the whole value.
  ast::TreePath hint{"obj", "item"};
  auto with_hint = [&](Expression e) { return describe(ConstantFolder{}.expr(std::move(e), &hint)); };
  EXPECT_EQ(with_hint(null_expr()), "Null(Some([\"obj\", \"item\"]))");
  EXPECT_EQ(with_hint(paren(paren(null_expr()))), "Null(Some([\"obj\", \"item\"]))");
  EXPECT_EQ(with_hint(ternary(lit(1), null_expr(), lit(0))), "Null(Some([\"obj\", \"item\"]))");
  EXPECT_EQ(with_hint(list(args(null_expr()))), "List([(Null(None), None)])");
  EXPECT_EQ(with_hint(bin(BinaryOp::Or, null_expr(), null_expr())), "Null(None)");
  // A follow takes the hint away from the term, so the null is plain.
  EXPECT_EQ(with_hint(field(paren(null_expr()), "x")), "error: non-constant expression follower: null Field(Dot, \"x\")");
  // On a value that is not a typed null the follow cannot be resolved. The message names the
  // access kind, so `.` and the safe forms can be told apart.
  EXPECT_EQ(fold(field(lit(1), "x", ast::FieldAccessKind::SafeColon)),
            "error: non-constant expression follower: 1 Field(SafeColon, \"x\")");
}

// A tree with /obj holding a const and a plain var, and root vars declared
// with a type but no value, whose cached value is a typed null.
class TypedNullFieldTest : public ::testing::Test {
 protected:
  // `k` carries the CONST flag and `v` does not, which is the only difference that matters between
  // them. `w` is declared with type /obj and `missing` with /obj/nothing, a type the tree does not
  // hold. Declaring it is no error; only following it is.
  void SetUp() override {
    tree = objtree::ObjectTree::make_default();
    obj = tree.subtype_or_add(error::Location::builtins(), objtree::kRoot, "obj", 1);
    tree.node(obj).parent_type = objtree::kRoot;
    ast::VarType const_type;
    const_type.flags.bits = ast::VarTypeFlags::CONST;
    declare(obj, "k", lit(7), const_type);
    declare(obj, "v", lit(8), ast::VarType{});
    declare(objtree::kRoot, "w", std::nullopt, ast::VarType{{}, {"obj"}});
    declare(objtree::kRoot, "missing", std::nullopt, ast::VarType{{}, {"obj", "nothing"}});
  }
  // Adds one var to `type` as both its value and its declaration, at one shared location, with a
  // fresh declaration id from the tree. An empty `value` stands for a var declared without an
  // initial value.
  void declare(objtree::NodeIndex type, const char* name, std::optional<Expression> value, ast::VarType var_type) {
    error::Location at(1, 2, 3);
    tree.insert_var(type, name, objtree::VarInit{std::move(value), {}, {}, at, false},
                    objtree::VarDecl{std::move(var_type), at, tree.take_decl_id()});
  }
  // Folds with the tree but without a scope type, so plain names such as `w` are found among the
  // root vars.
  std::string fold_here(Expression e) { return describe(ConstantFolder{&tree}.expr(std::move(e))); }
  objtree::ObjectTree tree;
  objtree::NodeIndex obj = 0;
};

// Reading `w.k` folds `w` to a typed null, takes /obj from it and looks `k` up there. The four
// access kinds give the same 7, the safe ones included, although the value on the left is a null.
TEST_F(TypedNullFieldTest, ReadsConstVarsOfTheNullsType) {
  for (auto kind : {ast::FieldAccessKind::Dot, ast::FieldAccessKind::Colon, ast::FieldAccessKind::SafeDot,
                    ast::FieldAccessKind::SafeColon})
    EXPECT_EQ(fold_here(field(ident("w"), "k", kind)), "Int(7)");
  // Three failures, each with its own message: the var exists but is not const, the type has no
  // such var, or the type itself is not in the tree.
  EXPECT_EQ(fold_here(field(ident("w"), "v")), "error: non-const variable: v");
  EXPECT_EQ(fold_here(field(ident("w"), "nope")), "error: unknown variable: nope");
  EXPECT_EQ(fold_here(field(ident("missing"), "k")), "error: unknown typepath /obj/nothing");
  // Follows bind tighter than unary operators: -(w.k).
  EXPECT_EQ(fold_here(unary({UnaryOp::Neg}, field(ident("w"), "k"))), "Int(-7)");
  // DM has one null: the typed null of w equals null.
  EXPECT_EQ(fold_here(bin(BinaryOp::Eq, ident("w"), null_expr())), "Int(1)");
  // Tried from the other side too, as the typed null may stand on either side of the operator.
  EXPECT_EQ(fold_here(bin(BinaryOp::NotEq, null_expr(), ident("w"))), "Int(0)");
}

// ------------------------------------------------------------------ terms

TEST(ConstantFolderTerm, Literals) {
  EXPECT_EQ(fold(lit(-3)), "Int(-3)");
  EXPECT_EQ(fold(flit(0.5f)), "Float(0.5)");
  // `describe` escapes the quote inside the string, so the expected text has a backslash before
  // it.
  EXPECT_EQ(fold(str("a\"b")), "String(\"a\\\"b\")");
  EXPECT_EQ(fold(res("icons/a.dmi")), "Resource(\"icons/a.dmi\")");
  EXPECT_EQ(fold(null_expr()), "Null(None)");
}

// These term kinds have no constant value whatever they contain, and the shared message does not
// say which kind it was.
TEST(ConstantFolderTerm, NonConstantTerms) {
  std::vector<Term> terms;
  terms.push_back(Term{Term::As{}});
  terms.push_back(Term{Term::InterpString{"a", {}}});
  terms.push_back(Term{Term::SelfCall{}});
  terms.push_back(Term{Term::ParentCall{}});
  terms.push_back(Term{Term::Input{}});
  terms.push_back(Term{Term::Locate{}});
  terms.push_back(Term{Term::Pick{}});
  terms.push_back(Term{Term::DynamicCall{}});
  for (auto& t : terms) EXPECT_EQ(fold(term_expr(std::move(t))), "error: non-constant expression");
}

// Without a tree the name is not looked up at all, so the message leaves it out.
TEST(ConstantFolderTerm, IdentifiersNeedATree) {
  EXPECT_EQ(fold(ident("x")), "error: cannot reference variables in this context");
}

// Angles are in degrees, for arguments and for the results of the inverse functions. The result is
// a float even for an integer argument.
TEST(ConstantFolderTerm, Trigonometry) {
  // An argument outside the domain is no failure: arcsin(2) folds to NaN. An argument that cannot
  // be folded reports its own error, not the one about numeric arguments.
  const struct {
    const char* fn;
    Expression arg;
    std::string expected;
  } cases[] = {
      {"sin", lit(0), "Float(0.0)"},     {"sin", lit(90), "Float(1.0)"},       {"cos", lit(0), "Float(1.0)"},
      {"cos", flit(180.0f), "Float(-1.0)"}, {"arcsin", lit(1), "Float(90.0)"}, {"arccos", lit(0), "Float(90.0)"},
      {"arccos", lit(1), "Float(0.0)"},  {"arcsin", lit(2), "Float(NaN)"},
      {"sin", str("a"), "error: trig function requires numeric argument"},
      {"cos", null_expr(), "error: trig function requires numeric argument"},
      {"sin", bin(BinaryOp::Div, lit(1), lit(0)), "error: non-constant Div: 1 / 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(call(c.fn, args(c.arg.clone()))), c.expected) << c.fn;
  // The count is part of the message, and none is as wrong as two.
  EXPECT_EQ(fold(call("sin", {})), "error: trig function requires exactly 1 argument, instead found 0");
  EXPECT_EQ(fold(call("arccos", args(lit(1), lit(2)))),
            "error: trig function requires exactly 1 argument, instead found 2");
  // Names are case-sensitive.
  EXPECT_EQ(fold(call("Sin", args(lit(0)))), "error: non-constant function call: Sin");
}

// Each channel becomes two lowercase hex digits, so 255, 0 and 128 give ff, 00 and 80. A fourth
// argument adds two more digits.
TEST(ConstantFolderTerm, Rgb) {
  EXPECT_EQ(fold(call("rgb", args(lit(255), lit(0), lit(128)))), "String(\"#ff0080\")");
  // Channels are limited to 0 through 255 and fractions are cut off: 300 becomes ff, -5 becomes
  // 00, and 1.9 becomes 01.
  EXPECT_EQ(fold(call("rgb", args(lit(300), lit(-5), flit(1.9f)))), "String(\"#ff0001\")");
  EXPECT_EQ(fold(call("rgb", args(lit(1), lit(2), lit(3), lit(4)))), "String(\"#01020304\")");
  // In C++, converting a NaN or a float beyond the integer range to an integer is undefined, so
  // these values need care before the conversion. The expected channels are ff for 1e10, and 00
  // for NaN and for -1e10.
  EXPECT_EQ(fold(call("rgb", args(flit(1e10f), flit(kNaN), flit(-1e10f)))), "String(\"#ff0000\")");
  // Arguments are folded first: 10 + 5 is 15 and gives 0f, then 16 gives 10 and 171 gives ab.
  EXPECT_EQ(fold(call("rgb", args(bin(BinaryOp::Add, lit(10), lit(5)), lit(16), lit(171)))), "String(\"#0f10ab\")");
  EXPECT_EQ(fold(call("rgb", args(lit(1), lit(2)))),
            "error: malformed rgb() call, must have 3 or 4 arguments and instead has 2");
  // The count is checked before any argument is folded.
  EXPECT_EQ(fold(call("rgb", args(str("a"), lit(1), lit(2), lit(3), lit(4)))),
            "error: malformed rgb() call, must have 3 or 4 arguments and instead has 5");
  // Floats are accepted, as 1.9 was above; it is the string that is refused. In the next check the
  // argument does not fold at all, and its own error is passed on.
  EXPECT_EQ(fold(call("rgb", args(lit(1), str("a"), lit(3)))), "error: malformed rgb() call, argument wasn't an int");
  EXPECT_EQ(fold(call("rgb", args(lit(1), ident("x"), lit(3)))), "error: cannot reference variables in this context");
}

// The argument is taken as a name and not folded. That is why FOO needs no object tree here, while
// a string, a parenthesised name or a negated one is refused.
TEST(ConstantFolderTerm, DefinedNeedsAMacroTable) {
  preprocessor::DefineMap defines;
  defines.insert("FOO", error::Location::builtins(), preprocessor::Define{preprocessor::Define::ObjectLike{}});
  ConstantFolder folder;
  // The folder holds only a pointer, so `defines` must outlive it. The folder is copied into each
  // call of `fold`, but the copies look at this same table.
  folder.defines = &defines;
  EXPECT_EQ(fold(call("defined", args(ident("FOO"))), folder), "Int(1)");
  EXPECT_EQ(fold(call("defined", args(ident("BAR"))), folder), "Int(0)");
  EXPECT_EQ(fold(call("defined", args(ident("FOO"), ident("BAR"))), folder),
            "error: malformed defined() call, must have 1 argument and instead has 2");
  EXPECT_EQ(fold(call("defined", {}), folder),
            "error: malformed defined() call, must have 1 argument and instead has 0");
  EXPECT_EQ(fold(call("defined", args(str("FOO"))), folder),
            "error: malformed defined() call, argument given isn't an Ident.");
  EXPECT_EQ(fold(call("defined", args(paren(ident("FOO")))), folder),
            "error: malformed defined() call, argument given isn't an Ident.");
  EXPECT_EQ(fold(call("defined", args(unary({UnaryOp::Not}, ident("FOO")))), folder),
            "error: malformed defined() call, argument given isn't an Ident.");
  // Removing the macro shows at once in the next fold, because the table is consulted at the time
  // of the call.
  defines.pop("FOO");
  EXPECT_EQ(fold(call("defined", args(ident("FOO"))), folder), "Int(0)");
  // Without a macro table, defined is an ordinary unknown call.
  EXPECT_EQ(fold(call("defined", args(ident("FOO")))), "error: non-constant function call: defined");
}

// Arguments are printed as pairs of a value and an optional associated value, so a plain argument
// ends in None and `"a" = 1` in a list ends in Some(Int(1)).
TEST(ConstantFolderTerm, ConstructorCallsAndLists) {
  EXPECT_EQ(fold(call("icon", args(str("a.dmi")))), "Call(Icon, [(String(\"a.dmi\"), None)])");
  // Some calls are kept as constants with their folded arguments instead of being computed. No
  // argument count is asked for here, so an empty `matrix()` is accepted, while `filter` is
  // treated like any unknown function.
  EXPECT_EQ(fold(call("matrix", {})), "Call(Matrix, [])");
  EXPECT_EQ(fold(call("newlist", args(prefab_expr("/obj")))),
            "Call(Newlist, [(Prefab(Pop { path: [\"obj\"], vars: {} }), None)])");
  EXPECT_EQ(fold(call("sound", args(res("a.ogg"), lit(1)))), "Call(Sound, [(Resource(\"a.ogg\"), None), (Int(1), None)])");
  EXPECT_EQ(fold(call("file", args(str("x")))), "Call(File, [(String(\"x\"), None)])");
  EXPECT_EQ(fold(call("filter", args(str("type"), lit(1)))), "error: non-constant function call: filter");
  EXPECT_EQ(fold(call("foo", {})), "error: non-constant function call: foo");

  // A bare name before `=` becomes a string key. It is not looked up as a variable, so `b` works
  // without an object tree.
  EXPECT_EQ(fold(list(args(assign(ast::AssignOp::Assign, str("a"), lit(1)), assign(ast::AssignOp::Assign, ident("b"), lit(2)),
                           lit(3)))),
            "List([(String(\"a\"), Some(Int(1))), (String(\"b\"), Some(Int(2))), (Int(3), None)])");
  // A key in parentheses is still a name; a key expression is folded.
  EXPECT_EQ(fold(list(args(assign(ast::AssignOp::Assign, paren(paren(ident("k"))), lit(1)),
                           assign(ast::AssignOp::Assign, bin(BinaryOp::Add, lit(1), lit(2)), lit(4))))),
            "List([(String(\"k\"), Some(Int(1))), (Int(3), Some(Int(4)))])");
  // Parentheses come off any key; what is left folds as a term or an expression.
  EXPECT_EQ(fold(list(args(assign(ast::AssignOp::Assign, paren(lit(5)), lit(1)),
                           assign(ast::AssignOp::Assign, paren(unary({UnaryOp::Neg}, paren(lit(2)))), lit(2)),
                           assign(ast::AssignOp::Assign, unary({UnaryOp::Neg}, ident("k")), lit(3))))),
            "error: cannot reference variables in this context");
  // The same two keys without the failing third one. (5) gives Int(5) and (-(2)) gives Int(-2),
  // which the list above could not show because one bad key fails the whole list.
  EXPECT_EQ(fold(list(args(assign(ast::AssignOp::Assign, paren(lit(5)), lit(1)),
                           assign(ast::AssignOp::Assign, paren(unary({UnaryOp::Neg}, paren(lit(2)))), lit(2))))),
            "List([(Int(5), Some(Int(1))), (Int(-2), Some(Int(2)))])");
  // Only a plain `=` joins a key to a value. With `+=` the argument is folded as an ordinary
  // assignment, which has no constant value.
  EXPECT_EQ(fold(list(args(assign(ast::AssignOp::AddAssign, ident("a"), lit(1))))), "error: non-constant assignment");
  EXPECT_EQ(fold(list(args(lit(1), bin(BinaryOp::Div, lit(1), lit(0))))), "error: non-constant Div: 1 / 0");
  EXPECT_EQ(fold(list({})), "List([])");
}

// `new` is kept as a constant description of the call, not carried out. An implicit type is shown
// as None, and missing arguments as None too, apart from a list of arguments, which is wrapped in
// Some.
TEST(ConstantFolderTerm, New) {
  EXPECT_EQ(fold(term_expr(Term{Term::New{ast::NewType{ast::NewType::Prefab{prefab("/obj/item")}}, std::nullopt}})),
            "New { type_: Some(Pop { path: [\"obj\", \"item\"], vars: {} }), args: None }");
  EXPECT_EQ(fold(term_expr(Term{Term::New{ast::NewType{ast::NewType::Implicit{}}, std::nullopt}})),
            "New { type_: None, args: None }");
  EXPECT_EQ(fold(term_expr(Term{Term::New{ast::NewType{ast::NewType::Implicit{}}, args(lit(1), lit(2))}})),
            "New { type_: None, args: Some([(Int(1), None), (Int(2), None)]) }");
  // A type that comes from an expression is not known while folding, so the whole `new` is
  // refused.
  EXPECT_EQ(fold(term_expr(Term{Term::New{ast::NewType{ast::NewType::MiniExpr{"x", {}}}, std::nullopt}})),
            "error: non-constant new expression");
  // The type part fails before the arguments are looked at.
  EXPECT_EQ(fold(term_expr(Term{Term::New{ast::NewType{ast::NewType::Prefab{prefab(".x")}},
                                          args(bin(BinaryOp::Div, lit(1), lit(0)))}})),
            "error: cannot resolve relative type path without an object tree: .x");
}

// An absolute path is taken as written, with no check that the type exists: /obj/nothing folds
// even though no tree is present, and the empty path gives an empty list.
TEST(ConstantFolderPrefab, AbsolutePathsFoldWithoutLookup) {
  std::vector<std::pair<std::string, Expression>> vars;
  vars.emplace_back("name", str("x"));
  // Override values are expressions and are folded in turn: 1 + 1 is stored as 2.
  vars.emplace_back("w", bin(BinaryOp::Add, lit(1), lit(1)));
  EXPECT_EQ(fold(prefab_expr("/obj/item", std::move(vars))),
            "Prefab(Pop { path: [\"obj\", \"item\"], vars: {\"name\": String(\"x\"), \"w\": Int(2)} })");
  EXPECT_EQ(fold(prefab_expr("/obj/nothing")), "Prefab(Pop { path: [\"obj\", \"nothing\"], vars: {} })");
  EXPECT_EQ(fold(prefab_expr("")), "Prefab(Pop { path: [], vars: {} })");
  // Overrides are folded before the path is resolved.
  std::vector<std::pair<std::string, Expression>> bad;
  bad.emplace_back("a", bin(BinaryOp::Div, lit(1), lit(0)));
  EXPECT_EQ(fold(prefab_expr(".x", std::move(bad))), "error: non-constant Div: 1 / 0");
}

class RelativePrefabTest : public ::testing::Test {
 protected:
  // Builds /obj/item/gun and /mob. The parent type of every node is set by hand to match its path,
  // because the search for a proc follows those links while a plain `.name` climbs the path. The
  // two are separate, which the cycle test relies on.
  void SetUp() override {
    tree = objtree::ObjectTree::make_default();
    auto at = error::Location::builtins();
    obj = tree.subtype_or_add(at, objtree::kRoot, "obj", 2);
    item = tree.subtype_or_add(at, obj, "item", 2);
    gun = tree.subtype_or_add(at, item, "gun", 3);
    mob = tree.subtype_or_add(at, objtree::kRoot, "mob", 2);
    tree.node(obj).parent_type = objtree::kRoot;
    tree.node(item).parent_type = obj;
    tree.node(gun).parent_type = item;
    tree.node(mob).parent_type = objtree::kRoot;
    error::Context ctx;
    // `fire` is registered on /obj/item alone, so /obj/item/gun can find it only through its
    // parent. Its code is disabled, as only the name is looked up.
    tree.register_proc(ctx, at, item, "fire", ast::ProcDeclKind::Proc, {}, objtree::ProcCode::disabled());
  }
  // Folds a path as if it were written inside the type `scope`, from which a leading `.` or `:`
  // starts.
  std::string fold_in(objtree::NodeIndex scope, std::string_view path) {
    ConstantFolder folder{&tree};
    folder.scope_type = scope;
    return describe(folder.expr(prefab_expr(path)));
  }
  objtree::ObjectTree tree;
  objtree::NodeIndex obj = 0, item = 0, gun = 0, mob = 0;
};

TEST_F(RelativePrefabTest, ResolvesAgainstScopeType) {
  // `.` looks for a child and then climbs, so `.mob` written in gun is found at the root. `:`
  // searches downwards, so `:gun` in /obj finds gun two levels below. After `.proc` or `.verb` the
  // next part must name a known proc, and the result is the path of the type that registered it.
  // The word is kept as written and further parts are dropped, so `.verb/fire/ignored` ends at
  // `fire`.
  const struct {
    objtree::NodeIndex* scope;
    const char* path;
    const char* expected;
  } cases[] = {
      {&item, ".gun", "[\"obj\", \"item\", \"gun\"]"},
      {&gun, ".mob", "[\"mob\"]"},           // "." climbs the path parents up to the root
      {&mob, "/obj:gun", "[\"obj\", \"item\", \"gun\"]"},  // "/" first: from the root
      {&obj, ":gun", "[\"obj\", \"item\", \"gun\"]"},
      {&gun, ".proc", "[\"obj\", \"item\", \"gun\", \"proc\"]"},
      {&gun, ".proc/fire", "[\"obj\", \"item\", \"proc\", \"fire\"]"},  // where the proc lives
      {&gun, ".verb/fire/ignored", "[\"obj\", \"item\", \"verb\", \"fire\"]"},
      {&item, "/obj.item.proc/fire", "[\"obj\", \"item\", \"proc\", \"fire\"]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fold_in(*c.scope, c.path), std::string("Prefab(Pop { path: ") + c.expected + ", vars: {} })") << c.path;
}

TEST_F(RelativePrefabTest, UnresolvedPaths) {
  // Both messages quote the path as written. The root type has no path to show and appears as
  // (global).
  EXPECT_EQ(fold_in(item, ".nothing"), "error: could not resolve .nothing relative to /obj/item");
  EXPECT_EQ(fold_in(objtree::kRoot, ".nothing"), "error: could not resolve .nothing relative to (global)");
  // The message names the scope type even when the walk began at the root.
  EXPECT_EQ(fold_in(gun, "/obj.nothing"), "error: could not resolve /obj.nothing relative to /obj/item/gun");
  EXPECT_EQ(fold_in(gun, ".proc/missing"), "error: could not resolve .proc/missing relative to /obj/item/gun");
  // `fire` belongs to /obj/item, which is not among the ancestors of /mob.
  EXPECT_EQ(fold_in(mob, ".proc/fire"), "error: could not resolve .proc/fire relative to /mob");
  // With no tree at all the failure is a different one, so it gets its own wording and names no
  // scope.
  EXPECT_EQ(describe(ConstantFolder{}.expr(prefab_expr(".gun"))),
            "error: cannot resolve relative type path without an object tree: .gun");
}

TEST_F(RelativePrefabTest, ProcSearchEndsOnParentTypeCycles) {
  tree.node(obj).parent_type = gun;  // a cycle obj -> gun -> item -> obj
  // A name that exists nowhere makes the search visit every type on the ring. Asking for `fire`
  // would stop at item and never meet the cycle.
  EXPECT_EQ(fold_in(gun, ".proc/missing"), "error: could not resolve .proc/missing relative to /obj/item/gun");
}

// ----------------------------------------------------------- evaluate_str

std::string eval(std::string_view text) { return describe(constants::evaluate_str(error::Location(9, 1, 1), text)); }

TEST(EvaluateStr, FoldsOneExpressionOfSourceText) {
  // Beyond the folding itself, these rows check how the text is parsed. 7 / 2 * 2 goes from the
  // left, so it is 3 * 2 = 6. `!` binds tighter than `&&`, so !0 && 5 is 1 && 5 and gives 5. The 1
  // / 0 in the branch not taken does no harm.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"\"hello\"", "String(\"hello\")"},
      {"1 + 2.5", "Float(3.5)"},
      {"-7 % 2", "Int(-1)"},
      {"2 ** 10", "Int(1024)"},
      {"1 << 33", "Int(2)"},
      {"7 / 2 * 2", "Int(6)"},
      {"(1 + 2) * 3", "Int(9)"},
      {"!0 && 5", "Int(5)"},
      {"0 ? 1 / 0 : 3", "Int(3)"},
      {"'icons/a.dmi'", "Resource(\"icons/a.dmi\")"},
      {"null", "Null(None)"},
      {"rgb(255, 0, 128)", "String(\"#ff0080\")"},
      {"sin(90)", "Float(1.0)"},
      {"list(\"a\" = 1, b = 2, 3)", "List([(String(\"a\"), Some(Int(1))), (String(\"b\"), Some(Int(2))), (Int(3), None)])"},
      {"/obj/item{name = \"x\"; w = 1 + 1}",
       "Prefab(Pop { path: [\"obj\", \"item\"], vars: {\"name\": String(\"x\"), \"w\": Int(2)} })"},
      {"new /obj/item(1, 2)", "New { type_: Some(Pop { path: [\"obj\", \"item\"], vars: {} }), args: Some([(Int(1), None), (Int(2), None)]) }"},
      {"icon('a.dmi', \"on\")", "Call(Icon, [(Resource(\"a.dmi\"), None), (String(\"on\"), None)])"},
      {"\"a\" - 1", "error: non-constant Sub: \"a\" - 1"},
      {"1 / 0", "error: non-constant Div: 1 / 0"},
      {"x", "error: cannot reference variables in this context"},
      {".gun", "error: cannot resolve relative type path without an object tree: .gun"},
      {"defined(X)", "error: non-constant function call: defined"},
      {"a = 1", "error: non-constant assignment"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.expected) << c.text;
}

TEST(EvaluateStr, LeftoverText) {
  // The parser reads one token past the expression and drops it; the count
  // is what the lexer had not read.
  EXPECT_EQ(eval("1 2 3"), "error: leftover: \"1 2 3\" 2");
  // The same text at another position: the diagnostic carries the location that was passed in, not
  // one worked out from where the leftover text begins.
  const auto r = constants::evaluate_str(error::Location(9, 4, 2), "1 2 3");
  const auto& err = std::get<error::DMError>(r);
  EXPECT_EQ(err.location, error::Location(9, 4, 2));
  EXPECT_EQ(err.severity, error::Severity::Error);
}

TEST(EvaluateStr, LeftoverEscapesTheWholeInput) {
  // Invalid UTF-8 is read as Latin-1 in the message.
  std::string latin = "1\t\xe9 2 3";
  // In the message the tab is written as an escape, and the single byte e9 becomes the two UTF-8
  // bytes c3 a9. Only the start of the message is compared, so the count after it is left open.
  std::string r = eval(latin);
  EXPECT_EQ(r.rfind("error: leftover: \"1\\t\xc3\xa9 2 3\" ", 0), 0u) << r;
}

// The wording comes from the parser, so the test asks only that it contain "expected".
TEST(EvaluateStr, NothingToParseIsTheParsersDiagnostic) {
  const auto r = constants::evaluate_str(error::Location(9, 1, 1), "");
  ASSERT_TRUE(std::holds_alternative<error::DMError>(r));
  EXPECT_NE(std::get<error::DMError>(r).description.find("expected"), std::string::npos);
}

TEST(EvaluateStr, DeeplyNestedValuesAreDiagnosedNotFatal) {
  // Map values are outside input: nesting far past every limit must come
  // back as a diagnostic.
  for (const std::string& open : {std::string("("), std::string("list("), std::string("-("), std::string("icon(")}) {
    // Each opener holds exactly one parenthesis, so 20000 closing ones balance the text and depth
    // is the only thing wrong with it.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += open;
    text += "1";
    text += std::string(20000, ')');
    // Compares the beginning only, so it does not matter which limit stops the text first. What
    // counts is that the call returns an error instead of exhausting the stack.
    EXPECT_EQ(eval(text).rfind("error: ", 0), 0u) << open;
  }
}

}  // namespace
}  // namespace tarnwick
