// Expressions, terms, argument lists and prefabs, parsed from DM source text
// with the lexer as the token source.
#include <gtest/gtest.h>

#include <stdexcept>
#include <span>
#include <string>

#include "tarnwick/lexer.h"
#include "tarnwick/objtree.h"
#include "tarnwick/parser.h"

namespace tarnwick::parser {
namespace {

using ast::Expression;
using ast::Term;

// A compact form of an expression that shows its grouping:
// (op lhs rhs), (? c a b), {Neg PostIncr}x, x.y(1)[2], /obj{a=1}.
std::string shape(const Expression& e);

// The form `A` of `e`; any other form fails the test with an exception.
template <class A>
const A& form(const Expression& e) {
  // get<A>() yields null when the expression holds a different form, so the throw stops the test
  // before a null dereference. The returned reference points into e and is valid only while e
  // lives.
  const A* held = e.get<A>();
  if (held == nullptr) throw std::logic_error("the expression holds another form");
  return *held;
}

// Joins with a bare comma and no space, so the expected strings in the tables must be written the
// same way. An empty list gives an empty string, which is why a call without arguments prints as
// f().
std::string list_shape(std::span<const Expression> list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += shape(list[i]);
  }
  return out;
}

// The braces appear only when at least one override is held, so /obj{} and /obj{;;} both print as
// /obj. Overrides come out in the order at_index gives them, which lets a table row check the
// stored order as well as the values.
std::string prefab_shape(const ast::Prefab& p) {
  std::string out = ast::format_type_path(p.path);
  if (!p.vars.empty()) {
    out += "{";
    for (std::size_t i = 0; i < p.vars.size(); ++i) {
      if (i) out += ";";
      out += p.vars.at_index(i).first + "=" + shape(p.vars.at_index(i).second);
    }
    out += "}";
  }
  return out;
}

// Tries the term forms one after another and prints the first that fits. A parenthesised term is
// wrapped in angle brackets, so it can't be confused with the round brackets shape() puts around
// operators: ((1)) becomes <<1>>. Forms with no compact notation, such as New or Pick, fall
// through to debug_text().
std::string term_shape(const Term& t) {
  if (t.is<Term::Null>()) return "null";
  if (auto* x = t.get<Term::Int>()) return std::to_string(x->value);
  if (auto* x = t.get<Term::Ident>()) return x->name.str();
  if (auto* x = t.get<Term::String>()) return "\"" + x->text.str() + "\"";
  if (auto* x = t.get<Term::Expr>()) return "<" + shape(*x->expr) + ">";
  if (auto* x = t.get<Term::Prefab>()) return prefab_shape(x->prefab);
  if (auto* x = t.get<Term::Call>()) return x->name() + "(" + list_shape(x->args()) + ")";
  if (auto* x = t.get<Term::List>()) return "list(" + list_shape(x->args) + ")";
  return t.debug_text();
}

// Recurses through the whole tree, one C++ call or more per level, so it suits the small trees of
// the tables and not the very deep ones built in ParserDeep. Prefix and postfix operators are both
// in the unary list, hence x.y++ prints as {PostIncr}x.y, with the operator in front of the term.
std::string shape(const Expression& e) {
  if (auto* b = e.get<Expression::Base>()) {
    std::string out;
    if (!b->unary().empty()) {
      out += "{";
      for (std::size_t i = 0; i < b->unary().size(); ++i) {
        if (i) out += " ";
        out += ast::debug_text(b->unary()[i]);
      }
      out += "}";
    }
    out += term_shape(b->term.elem);
    // Follows are printed in stored order, directly after the term. The kind's display text
    // supplies the separator, so a.b, a?.b and a:b stay distinguishable in the result.
    for (const auto& f : b->follow()) {
      if (auto* i = f.elem.get<ast::Follow::Index>()) out += "[" + shape(*i->expr) + "]";
      if (auto* fl = f.elem.get<ast::Follow::Field>())
        out += std::string(ast::display(fl->kind)) + fl->name;
      if (auto* c = f.elem.get<ast::Follow::Call>())
        out += std::string(ast::display(c->kind)) + c->name + "(" + list_shape(c->args) + ")";
    }
    return out;
  }
  if (auto* b = e.get<Expression::BinaryOp>())
    return "(" + std::string(ast::display(b->op)) + " " + shape(b->lhs()) + " " + shape(b->rhs()) +
           ")";
  if (auto* a = e.get<Expression::AssignOp>())
    return "(" + std::string(ast::debug_text(a->op)) + " " + shape(a->lhs()) + " " +
           shape(a->rhs()) + ")";
  // The last of the four forms is fetched through form(), so an expression that is none of them
  // throws instead of printing something misleading.
  const auto& t = form<Expression::TernaryOp>(e);
  return "(? " + shape(*t.cond) + " " + shape(*t.if_) + " " + shape(*t.else_) + ")";
}

// One expression parsed from `source` (file 1), with what was registered and
// the token left after it.
struct Parsed {
  // Declared before the parser, so it is destroyed after it. The lexer and parser register their
  // errors in this object while they run, and diagnostics() reads them from here afterwards.
  error::Context context;
  std::optional<Parser> parser;
  ParseStatus<Expression> result = kNoMatch;

  explicit Parsed(std::string source) {
    // The source is moved into the lexer, which owns it from then on, so the text outlives this
    // constructor. File number 1 is the one used in the Location values the tests compare against.
    auto lexer = std::make_unique<lexer::Lexer>(lexer::Lexer::owning(context, 1, std::move(source)));
    parser.emplace(context, std::move(lexer), Location(1, 1, 1));
    // Parsing happens here, in the constructor, so a test can look at the result and the
    // diagnostics at once. The parser is kept because rest() goes on pulling tokens from the same
    // position.
    result = parser->expression_ex(false);
  }

  // Gives "-" for a failure as well as for no match, so a table row reports a readable mismatch
  // instead of asking for a value that isn't there. The qualified name is needed because this
  // member hides the free function shape().
  std::string shape() const { return result.matched() ? tarnwick::parser::shape(result.value()) : "-"; }
  const Expression& expr() const { return result.value(); }
  // Returns an empty string unless parsing failed. error_location() below makes no such check, so
  // it must be called only once the result is known to have failed.
  std::string error() const { return result.failed() ? result.error().description : ""; }
  Location error_location() const { return result.error().location; }
  /// The token after the expression, in display form ("\n" at the end).
  std::string rest() {
    // Takes the token out of the parser, so a second call would show the one after it. For input
    // that was parsed to its end this is the newline token.
    ParseStatus<Token> token = parser->next("");
    return token.matched() ? token.value().display() : "<fail>";
  }
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> out;
    // Each entry reads severity@column: description, for instance warning@8: and then the text.
    // The line number is dropped because the sources given to Parsed are single lines.
    for (const auto& d : context.errors) {
      std::string sev(error::display(d.severity));
      out.push_back(sev + "@" + std::to_string(d.location.column) + ": " + d.description);
    }
    return out;
  }
};

using Diags = std::vector<std::string>;

// The rows pin precedence and associativity by comparing the printed grouping. Some differ from C:
// 2 ** 3 ** 2 groups to the left, relational operators bind tighter than shifts but also a < b <<
// c shifts the comparison, and &, | and ^ share one level read left to right. The in operator is
// looser than assignment, so a = x in y tests the result of the assignment.
TEST(ParserExpr, GroupingTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"2 ** 3 ** 2", "(** (** 2 3) 2)"},
      {"a * b ** c", "(* a (** b c))"},
      {"a % b * c", "(* (% a b) c)"},
      {"a + b * c + d", "(+ (+ a (* b c)) d)"},
      {"a * b + c * d", "(+ (* a b) (* c d))"},
      {"a < b << c", "(<< (< a b) c)"},
      {"a >> b > c", "(>> a (> b c))"},
      {"a == b < c", "(== a (< b c))"},
      {"a <> b", "(!= a b)"},
      {"a ~= b ~! c", "(~! (~= a b) c)"},
      {"a & b | c ^ d", "(^ (| (& a b) c) d)"},
      {"a || b && c", "(|| a (&& b c))"},
      {"a && b || c && d", "(|| (&& a b) (&& c d))"},
      {"a = b = c", "(Assign a (Assign b c))"},
      {"a += b -= c", "(AddAssign a (SubAssign b c))"},
      {"a <<= b >>= c", "(LShiftAssign a (RShiftAssign b c))"},
      {"a = b += c -= d", "(Assign a (AddAssign b (SubAssign c d)))"},
      {"a - b + c - d", "(- (+ (- a b) c) d)"},
      {"a = b * c = d", "(Assign a (Assign (* b c) d))"},
      {"a = b ? c : d", "(Assign a (? b c d))"},
      {"a ? b : c = d", "(? a b (Assign c d))"},
      {"a ? b ? c : d : e", "(? a (? b c d) e)"},
      {"a ? b ? c ? d : e : f : g", "(? a (? b (? c d e) f) g)"},
      {"a ? b : c ? d : e", "(? a b (? c d e))"},
      {"a || b ? c : d", "(? (|| a b) c d)"},
      {"a = b || c ? d : e", "(Assign a (? (|| b c) d e))"},
      {"x in list", "(in x list)"},
      {"x in 1 to 10", "(in x (to 1 10))"},
      {"a = x in y", "(in (Assign a x) y)"},
      {"x in a + 1 to b * 2", "(in x (to (+ a 1) (* b 2)))"},
      {"c ? x:y : z", "(? c x:y z)"},
      {"c ? (x):y", "(? c <x> y)"},
      {"c ? x : y", "(? c x y)"},
      {"a - -b", "(- a {Neg}b)"},
      {"!a && b", "(&& {Not}a b)"},
  };
  // The shape alone doesn't prove that the whole source was used, since a parser that stops early
  // can still return a valid tree. Requiring the newline as the next token shows that nothing was
  // left over, and the last check rules out a tree that was only reached by recovering from an
  // error.
  for (const auto& [source, expected] : rows) {
    Parsed p(source);
    EXPECT_EQ(p.shape(), expected) << source << " / " << p.error();
    EXPECT_EQ(p.rest(), "\n") << source;
    EXPECT_TRUE(p.diagnostics().empty()) << source;
  }
}

// Prefix operators are stored in source order and postfix ones come after them, so -x++ gives {Neg
// PostIncr}x. The tree doesn't record where a postfix operator stood among the follows: x++.y and
// x.y++ have the same shape.
TEST(ParserExpr, UnaryAndFollowOrder) {
  const std::pair<const char*, const char*> rows[] = {
      {"-!x", "{Neg Not}x"},
      {"~++x", "{BitNot PreIncr}x"},
      {"--x", "{PreDecr}x"},
      {"x++", "{PostIncr}x"},
      {"x--", "{PostDecr}x"},
      {"-x++", "{Neg PostIncr}x"},
      {"x.y++", "{PostIncr}x.y"},
      {"x++.y", "{PostIncr}x.y"},
      {"a.b.c(1)[2]", "a.b.c(1)[2]"},
      {"a?.b?:c", "a?.b?:c"},
      {"a:b", "a:b"},
      {"a[i + 1].x(y, z)", "a[(+ i 1)].x(y,z)"},
      {"f(1).g", "f(1).g"},
  };
  for (const auto& [source, expected] : rows) {
    Parsed p(source);
    EXPECT_EQ(p.shape(), expected) << source << " / " << p.error();
    EXPECT_EQ(p.rest(), "\n") << source;
  }

  // A free-standing colon is no field access.
  Parsed spaced("a : b");
  // Whitespace decides here: a:b in the table above is a field access, while a : b ends the
  // expression after a and leaves the colon for the caller. The conditional operator depends on
  // this to find its own colon in c ? x : y.
  EXPECT_EQ(spaced.shape(), "a");
  EXPECT_EQ(spaced.rest(), ":");
}

TEST(ParserExpr, FollowKindsAndLocations) {
  Parsed p("x.icon(1)");
  ASSERT_TRUE(p.result.matched());
  const auto& base = form<Expression::Base>(p.expr());
  // The term starts at column 1 and the follow at column 2, so a follow is located at its
  // separator and not at its name. The argument has its own location, column 8, where the 1 stands
  // in x.icon(1).
  EXPECT_EQ(base.term.location, Location(1, 1, 1));
  ASSERT_EQ(base.follow().size(), 1u);
  EXPECT_EQ(base.follow()[0].location, Location(1, 1, 2));
  EXPECT_EQ(base.follow()[0].elem.debug_text(),
            "Call(Dot, \"icon\", [Base { unary: [], term: Spanned { location: Location { file: "
            "FileId(1), line: 1, column: 8 }, elem: Int(1) }, follow: [] }])");

  Parsed chain("a.b.c(1)[2]");
  const auto& follows = form<Expression::Base>(chain.expr()).follow();
  // The eleven characters make three follows, not four: .b is a field, .c(1) is a single call that
  // includes its name and arguments, and [2] is an index whose bracket stands at column 9.
  ASSERT_EQ(follows.size(), 3u);
  EXPECT_TRUE(follows[0].elem.is<ast::Follow::Field>());
  EXPECT_TRUE(follows[1].elem.is<ast::Follow::Call>());
  EXPECT_TRUE(follows[2].elem.is<ast::Follow::Index>());
  EXPECT_EQ(follows[2].location, Location(1, 1, 9));
}

TEST(ParserExpr, ConditionalErrorsAndMissingElse) {
  // Leaving out the else arm is tolerated: the parse still matches, a null term fills the gap and
  // a warning is registered at column 8, the newline after the colon. The filled-in term has no
  // place in the source, so its location is the unknown one.
  Parsed missing("a ? b :");
  EXPECT_EQ(missing.shape(), "(? a b null)");
  EXPECT_EQ(missing.diagnostics(),
            Diags{"warning@8: missing else arm of conditional operator should be replaced with "
                  "'null'"});
  const auto& ternary = form<Expression::TernaryOp>(missing.expr());
  EXPECT_EQ(form<Expression::Base>(*ternary.else_).term.location, Location::unknown());

  Parsed no_colon("a ? b ;");
  // A conditional without its colon does fail. The offending semicolon at column 7 is reported but
  // not consumed, so the caller can still read it.
  EXPECT_EQ(no_colon.error(), "got ';', expected one of: '(', operator, field access, ':'");
  EXPECT_EQ(no_colon.error_location(), Location(1, 1, 7));
  EXPECT_EQ(no_colon.rest(), ";");
}

// Separates failure from no match. Once a token such as - or ( has been consumed, a missing
// operand is an error; if the first token can't begin an expression, the result is no match and
// that token stays. The column is that of the offending token, so for the three characters of "1
// +" it is 4, the newline after them.
TEST(ParserExpr, MissingOperandsAndEmptyInput) {
  struct Row {
    const char* source;
    const char* error;
    std::uint16_t column;
  };
  const Row rows[] = {
      {"-", "got '\n', expected one of: operator, term", 2},
      {"1 +", "got '\n', expected one of: operator, term", 4},
      {"a[1", "got '\n', expected one of: operator, field access, ']'", 4},
      {"a[]", "got ']', expected one of: operator, term", 3},
      {"x in 1 to", "got '\n', expected one of: operator, term", 10},
      {"(1", "got '\n', expected one of: operator, field access, ')'", 3},
      {"(1 2)", "got '2', expected one of: operator, field access, ')'", 4},
      // Offending tokens in their source form: numbers as the platform prints them.
      {"(1 1000000)", "got '1e+006', expected one of: operator, field access, ')'", 4},
      {"(1 \"s\")", "got '\"s\"', expected one of: operator, field access, ')'", 4},
      {"(1 'f.dmi')", "got ''f.dmi'', expected one of: operator, field access, ')'", 4},
  };
  for (const auto& row : rows) {
    Parsed p(row.source);
    EXPECT_EQ(p.error(), row.error) << row.source;
    EXPECT_EQ(p.error_location().column, row.column) << row.source;
  }

  // Even an empty source yields a newline token, and it is still there after the attempt.
  Parsed empty("");
  EXPECT_TRUE(empty.result.no_match());
  EXPECT_EQ(empty.rest(), "\n");
  Parsed closing(")");
  EXPECT_TRUE(closing.result.no_match());
  EXPECT_EQ(closing.rest(), ")");
}

// The missing name is registered as an error but doesn't fail the parse. A field with an empty
// name is kept in the tree, which is why the shape ends in a bare dot, and the newline found in
// place of the name is put back.
TEST(ParserExpr, AccessorWithoutNameParsesOn) {
  Parsed p("a.");
  EXPECT_EQ(p.shape(), "a.");
  EXPECT_EQ(p.diagnostics(), Diags{"error@3: got '\n', expected one of: identifier"});
  EXPECT_EQ(p.rest(), "\n");
}

// Uses debug_text() rather than shape(), because the compact form would hide the difference
// between an identifier and some keyword forms. Words such as list, pick, input and locate are
// plain identifiers when no parenthesis follows, and the match is case sensitive, so Null is a
// name and null is the literal.
TEST(ParserTerm, LiteralsAndNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"null", "Null"},
      {"42", "Int(42)"},
      {"1.5", "Float(1.5)"},
      {"\"text\"", "String(\"text\")"},
      {"'icon.dmi'", "Resource(\"icon.dmi\")"},
      {"foo", "Ident(\"foo\")"},
      {".", "Ident(\".\")"},
      {"list", "Ident(\"list\")"},
      {"pick", "Ident(\"pick\")"},
      {"input", "Ident(\"input\")"},
      {"locate", "Ident(\"locate\")"},
      {"Null", "Ident(\"Null\")"},
      // Names that begin like a keyword, or are one with a byte more or less.
      {"nulls", "Ident(\"nulls\")"},
      {"a", "Ident(\"a\")"},
      {"ne", "Ident(\"ne\")"},
      {"pickup", "Ident(\"pickup\")"},
      {"calls()", "Call(\"calls\", [])"},
      {"locat", "Ident(\"locat\")"},
      {"as(mob|obj)", "As(MOB | OBJ)"},
      {"as()", "As((empty))"},
      {"new", "New { type_: Implicit, args: None }"},
      {"new()", "New { type_: Implicit, args: Some([]) }"},
      {"new.()", "New { type_: MiniExpr { ident: \".\", fields: [] }, args: Some([]) }"},
      {"new .foo", "New { type_: Prefab(Prefab { path: [(Dot, \"foo\")], vars: {} }), args: None }"},
      {"call(a)()",
       "DynamicCall([Base { unary: [], term: Spanned { location: Location { file: FileId(1), line: "
       "1, column: 6 }, elem: Ident(\"a\") }, follow: [] }], [])"},
      {".()", "SelfCall([])"},
      {"..()", "ParentCall([])"},
      {"pick()", "Pick([])"},
      {"f()", "Call(\"f\", [])"},
  };
  for (const auto& [source, expected] : rows) {
    Parsed p(source);
    // ASSERT and not EXPECT, because the lines below read the expression, which exists only after
    // a match. A failing row therefore ends the test and the rows after it are not run.
    ASSERT_TRUE(p.result.matched()) << source << " / " << p.error();
    const auto& base = form<Expression::Base>(p.expr());
    EXPECT_EQ(base.term.elem.debug_text(), expected) << source;
    EXPECT_EQ(base.term.location, Location(1, 1, 1)) << source;
    EXPECT_EQ(p.rest(), "\n") << source;
    EXPECT_TRUE(p.diagnostics().empty()) << source;
  }
}

// Empty places in an argument list are dropped, not stored as null: f(a, , b,) has two arguments
// and f(,) has none. A named argument is an ordinary assignment expression, so a = 1 inside the
// parentheses becomes (Assign a 1).
TEST(ParserTerm, CompoundForms) {
  const std::pair<const char*, const char*> rows[] = {
      {"(x)", "<x>"},
      {"((1))", "<<1>>"},
      {"f(a, , b,)", "f(a,b)"},
      {"f(,)", "f()"},
      {"list(1, x)", "list(1,x)"},
      // Nested lists, with arguments after each inner one.
      {"f(g(h(1, 2), 3), 4, k(5, list(6, 7)))", "f(g(h(1,2),3),4,k(5,list(6,7)))"},
      {"f(a = 1, \"k\" = 2)", "f((Assign a 1),(Assign \"k\" 2))"},
      {"/obj/item", "/obj/item"},
      {".foo/bar", ".foo/bar"},
      {":x", ":x"},
  };
  for (const auto& [source, expected] : rows) {
    Parsed p(source);
    EXPECT_EQ(p.shape(), expected) << source << " / " << p.error();
    EXPECT_EQ(p.rest(), "\n") << source;
  }

  Parsed empty_parens("()");
  // Empty parentheses are accepted as null, without the angle brackets of a parenthesised term.
  // The warning points at column 2, the closing parenthesis, where an expression was expected.
  EXPECT_EQ(empty_parens.shape(), "null");
  EXPECT_EQ(empty_parens.diagnostics(), Diags{"warning@2: '()' should be replaced with 'null'"});
}

// term() reports through its chain argument, which stays empty unless the term is a plain
// identifier. A call, a parenthesised name and keyword-like words such as list add nothing to it.
// The parser is built by hand because Parsed runs a complete expression and gives no access to the
// chain.
TEST(ParserTerm, NameChainCollectsBareNamesOnly) {
  struct Row {
    const char* source;
    std::vector<std::string> chain;
  };
  const Row rows[] = {
      {"foo", {"foo"}}, {"foo()", {}}, {"list", {}}, {"pick", {}}, {"(x)", {}}, {"1", {}},
  };
  for (const auto& row : rows) {
    error::Context context;
    Parser parser(context,
                  std::make_unique<lexer::Lexer>(lexer::Lexer::owning(context, 1, row.source)),
                  Location(1, 1, 1));
    ast::NameChain chain;
    ASSERT_TRUE(parser.term(chain).matched()) << row.source;
    EXPECT_EQ(chain, row.chain) << row.source;
  }
}

// No match must leave the input untouched, so the next token pulled has to be the one that was
// refused. The minus sign is on the list because unary operators belong to the expression and not
// to the term, and the colon because with a space after it, it doesn't open a path.
TEST(ParserTerm, TokensThatStartNoTerm) {
  const std::pair<const char*, const char*> rows[] = {
      {";", ";"}, {")", ")"}, {"-x", "-"}, {": x", ":"}, {"", "\n"}, {"]", "]"},
  };
  for (const auto& [source, next] : rows) {
    error::Context context;
    Parser parser(context, std::make_unique<lexer::Lexer>(lexer::Lexer::owning(context, 1, source)),
                  Location(1, 1, 1));
    ast::NameChain chain;
    EXPECT_TRUE(parser.term(chain).no_match()) << source;
    ParseStatus<Token> token = parser.next("");
    ASSERT_TRUE(token.matched()) << source;
    EXPECT_EQ(token.value().display(), next) << source;
  }
}

// The term holds the text before the first bracket, then pairs of an expression and the text that
// follows it. "a[b]c" gives "a" and the pair (b, "c"). Empty brackets give a pair without an
// expression, and a string that ends in a bracket still gets a last, empty piece of text.
TEST(ParserTerm, InterpolatedStrings) {
  Parsed p("\"a[b]c\"");
  EXPECT_EQ(form<Expression::Base>(p.expr()).term.elem.debug_text(),
            "InterpString(\"a\", [(Some(Base { unary: [], term: Spanned { location: Location { "
            "file: FileId(1), line: 1, column: 4 }, elem: Ident(\"b\") }, follow: [] }), \"c\")])");
  Parsed empty("\"a[]b[]\"");
  EXPECT_EQ(form<Expression::Base>(empty.expr()).term.elem.debug_text(),
            "InterpString(\"a\", [(None, \"b\"), (None, \"\")])");
  Parsed stray("\"a[b c]d\"");
  EXPECT_EQ(stray.error(), "got 'c', expected one of: '(', operator, field access, ']'");
  // Columns keep counting through the string literal, quote included: in "a[b c]d" the quote is
  // column 1, the bracket 3, b 4 and c 6.
  EXPECT_EQ(stray.error_location(), Location(1, 1, 6));
}

// Each row breaks one keyword form or list at a point where its syntax is already fixed, so the
// parser must fail rather than fall back to an identifier. pick() is stricter than an argument
// list: after an empty place it accepts only a comma or the closing parenthesis, so pick(a,,b)
// fails at b, column 9, whereas f(a, , b,) is accepted.
TEST(ParserTerm, KeywordErrors) {
  struct Row {
    const char* source;
    const char* error;
    std::uint16_t column;
  };
  const Row rows[] = {
      {"as x", "got 'x', expected one of: '('", 4},
      {"as(mob", "got '\n', expected one of: '|', ')'", 7},
      {".. x", "got 'x', expected one of: '('", 4},
      {"call(1);", "got ';', expected one of: '('", 8},
      {"f(a b)", "got 'b', expected one of: '(', operator, field access, ')', ','", 5},
      {"pick(,a)", "got 'a', expected one of: ')', ','", 7},
      {"pick(a,,b)", "got 'b', expected one of: ')', ','", 9},
      {"pick(a b)", "got 'b', expected one of: '(', operator, field access, ';', ')', ','", 8},
      {"pick(1;)", "got ')', expected one of: operator, term", 8},
      {"locate(x) in", "got '\n', expected one of: operator, term", 13},
      {"input(x) as", "got '\n', expected one of: identifier", 12},
      {"/obj{a 1}", "got '1', expected one of: '='", 8},
  };
  for (const auto& row : rows) {
    Parsed p(row.source);
    EXPECT_EQ(p.error(), row.error) << row.source;
    // If a row unexpectedly parses, the comparison above has already reported it, and there is no
    // error whose location could be read.
    if (p.result.failed()) {
      EXPECT_EQ(p.error_location().column, row.column) << row.source;
    }
  }
}

// An entry is a pair of an optional weight, written before a semicolon, and the value. The third
// entry has no weight, so its first part is empty, and the comma after c adds no fourth entry.
TEST(ParserTerm, PickEntries) {
  Parsed p("pick(50; a, 25; b, c,)");
  const auto* pick = form<Expression::Base>(p.expr()).term.elem.get<Term::Pick>();
  // get() gives null for a different term, so the test has to stop here before the entries are
  // read.
  ASSERT_NE(pick, nullptr);
  ASSERT_EQ(pick->entries.size(), 3u);
  EXPECT_EQ(shape(*pick->entries[0].first), "50");
  EXPECT_EQ(shape(pick->entries[0].second), "a");
  EXPECT_EQ(shape(*pick->entries[1].first), "25");
  EXPECT_FALSE(pick->entries[2].first);
  EXPECT_EQ(shape(pick->entries[2].second), "c");
}

TEST(ParserTerm, InputAndLocate) {
  Parsed input("input(\"Name?\") as text|num in choices");
  const auto* in = form<Expression::Base>(input.expr()).term.elem.get<Term::Input>();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->args.size(), 1u);
  // The types joined with | in the source are combined as bits of one mask, so the comparison
  // covers both names at once and would also catch an extra bit.
  EXPECT_EQ(in->input_type.bits, ast::InputType::TEXT | ast::InputType::NUM);
  ASSERT_TRUE(in->in_list);
  EXPECT_EQ(shape(*in->in_list), "choices");

  Parsed late_as("input(x) in L as num");
  const auto* late = form<Expression::Base>(late_as.expr()).term.elem.get<Term::Input>();
  ASSERT_NE(late, nullptr);
  // An as clause after in is read but has no effect on the type, which stays empty. The parse
  // still matches, and the one registered error points at column 15, the word as.
  EXPECT_TRUE(late->input_type.empty());
  ASSERT_EQ(late_as.context.errors.size(), 1u);
  EXPECT_EQ(late_as.context.errors[0].description,
            "'as' clause should precede 'in' clause, and is being ignored");
  EXPECT_EQ(late_as.context.errors[0].errortype, "in_precedes_as");
  EXPECT_EQ(late_as.context.errors[0].location.column, 15);

  Parsed bogus("as(mob|bogus|obj)");
  // An unknown type name doesn't end the as() list. It is reported at its own column, 8, and left
  // out, while the names on either side of it are kept.
  EXPECT_EQ(form<Expression::Base>(bogus.expr()).term.elem.debug_text(), "As(MOB | OBJ)");
  EXPECT_EQ(bogus.diagnostics(), Diags{"error@8: bad input type: 'bogus'"});

  struct Row {
    const char* source;
    const char* shape;
    Diags diagnostics;
  };
  // The first two rows are questionable uses that still parse, so the tree and the warning are
  // both checked. In locate(x in y) the in belongs to the argument expression, which leaves
  // in_list empty, and the warning stands at column 14, the closing parenthesis. With several
  // arguments before in, all of them are kept and the warning is at the start of the term.
  const Row rows[] = {
      {"locate(x in y)",
       "Locate { args: [(in x y)], in_list: None }",
       {"warning@14: bad `locate(X in Y)`, should be `locate(X) in Y`"}},
      {"locate(a, b) in L", "Locate { args: [a, b], in_list: L }",
       {"warning@1: bad 'locate(x, y, z) in'"}},
      {"locate(a) in L", "Locate { args: [a], in_list: L }", {}},
      {"locate(a)", "Locate { args: [a], in_list: None }", {}},
  };
  for (const auto& row : rows) {
    Parsed p(row.source);
    const auto* loc = form<Expression::Base>(p.expr()).term.elem.get<Term::Locate>();
    ASSERT_NE(loc, nullptr) << row.source;
    std::string text = "Locate { args: [";
    for (std::size_t i = 0; i < loc->args.size(); ++i)
      text += (i ? ", " : "") + shape(loc->args[i]);
    text += "], in_list: " + (loc->in_list ? shape(**loc->in_list) : std::string("None")) + " }";
    EXPECT_EQ(text, row.shape) << row.source;
    EXPECT_EQ(p.diagnostics(), row.diagnostics) << row.source;
  }
}

TEST(ParserTerm, NewForms) {
  // Takes a non-const reference so that a temporary Parsed can't be passed, as the returned
  // reference points into its tree. The pointer isn't tested, so the source must have parsed to a
  // new term.
  auto new_of = [](Parsed& p) -> const Term::New& {
    return *form<Expression::Base>(p.expr()).term.elem.get<Term::New>();
  };
  Parsed with_prefab("new /obj/item(1)");
  EXPECT_EQ(new_of(with_prefab).type_->debug_text(),
            "Prefab(Prefab { path: [(Slash, \"obj\"), (Slash, \"item\")], vars: {} })");
  ASSERT_TRUE(new_of(with_prefab).args);
  EXPECT_EQ(new_of(with_prefab).args->size(), 1u);

  Parsed mini("new a.b[1]:c()");
  const auto& mini_type = std::get<ast::NewType::MiniExpr>(new_of(mini).type_->v);
  EXPECT_EQ(mini_type.ident, "a");
  // The three follows after a are .b, [1] and :c. The final parentheses are not a follow; they
  // become the arguments of new itself.
  ASSERT_EQ(mini_type.fields.size(), 3u);
  EXPECT_EQ(mini_type.fields[0].debug_text(), "Field(Dot, \"b\")");
  EXPECT_TRUE(std::holds_alternative<ast::MiniFollow::Index>(mini_type.fields[1].v));
  EXPECT_EQ(mini_type.fields[2].debug_text(), "Field(Colon, \"c\")");
  EXPECT_TRUE(new_of(mini).args);

  Parsed plain_colon("new a.b : c");
  // As in an ordinary expression, a colon with spaces around it doesn't continue the chain. One
  // field remains and the colon is left as the next token.
  EXPECT_EQ(std::get<ast::NewType::MiniExpr>(new_of(plain_colon).type_->v).fields.size(), 1u);
  EXPECT_EQ(plain_colon.rest(), ":");

  Parsed open("new a.()");
  // A dot without a name is recorded as a field with an empty name, with an error at column 7, the
  // parenthesis. That parenthesis isn't lost: it still opens the argument list, so args is set.
  EXPECT_EQ(new_of(open).type_->debug_text(),
            "MiniExpr { ident: \"a\", fields: [Field(Dot, \"\")] }");
  EXPECT_TRUE(new_of(open).args);
  EXPECT_EQ(open.diagnostics(), Diags{"error@7: got '(', expected one of: identifier"});

  Parsed ends("new;");
  EXPECT_EQ(new_of(ends).type_->debug_text(), "Implicit");
  // Absent arguments are different from empty ones. Here args holds nothing, while new() in the
  // literal table has a list with no elements.
  EXPECT_FALSE(new_of(ends).args);
  EXPECT_EQ(ends.rest(), ";");
}

// Doubled separators collapse, so /obj/ /mob is /obj/mob, and stray semicolons in an override
// block are skipped. When a variable is set twice, the later value wins and also takes the later
// position: a = 1; b = 2; a = 3 leaves b=2 and then a=3.
TEST(ParserPrefab, PathsAndOverrides) {
  const std::pair<const char*, const char*> rows[] = {
      {"/obj/ /mob", "/obj/mob"},
      {"/obj.a:b", "/obj.a:b"},
      {"/obj{}", "/obj"},
      {"/obj{;;}", "/obj"},
      {"/obj{a = 1}", "/obj{a=1}"},
      {"/obj{a = 1;}", "/obj{a=1}"},
      {"/obj{;a = 1;;b = \"x\"}", "/obj{a=1;b=\"x\"}"},
      {"/obj{a = 1; b = 2; a = 3}", "/obj{b=2;a=3}"},
      {"/obj{a = /obj/b{c = 1}}", "/obj{a=/obj/b{c=1}}"},
      // Paths of several lengths nested in the overrides of one another.
      {"/a/b/c{x = /d/e/f/g{y = .h/i}; z = /j}", "/a/b/c{x=/d/e/f/g{y=.h/i};z=/j}"},
      {"/obj/item{density = 1; opacity = 0}", "/obj/item{density=1;opacity=0}"},
  };
  for (const auto& [source, expected] : rows) {
    Parsed p(source);
    EXPECT_EQ(p.shape(), expected) << source << " / " << p.error();
    EXPECT_EQ(p.rest(), "\n") << source;
  }

  // A path of which no segment was read; the token after it stays.
  Parsed lone("/)");
  // A path always gets at least one segment, here a placeholder name, so later code needn't deal
  // with an empty path. In /obj/ ; below, a segment has been read already, and the trailing
  // separator is simply dropped.
  EXPECT_EQ(lone.shape(), "/PARSE_ERROR");
  EXPECT_EQ(lone.rest(), ")");
  Parsed trailing("/obj/ ;");
  EXPECT_EQ(trailing.shape(), "/obj");
  EXPECT_EQ(trailing.rest(), ";");
  // A free-standing colon does not continue a path.
  Parsed spaced("/obj : b");
  EXPECT_EQ(spaced.shape(), "/obj");
  EXPECT_EQ(spaced.rest(), ":");
  // A relative path read as '.' and a name takes no override block.
  Parsed relative(".foo{a = 1}");
  EXPECT_EQ(relative.shape(), ".foo");
  EXPECT_EQ(relative.rest(), "{");
}

// Inside an override block, a variable needs a name, = and a value, and the next one must be
// separated by a semicolon. A comma won't do: in /obj{a = 1, b = 2} it is refused at column 11. A
// block that is never closed fails at the newline after the last character.
TEST(ParserPrefab, OverrideErrors) {
  struct Row {
    const char* source;
    const char* error;
    std::uint16_t column;
  };
  const Row rows[] = {
      {"/obj{a 1}", "got '1', expected one of: '='", 8},
      {"/obj{= 1}", "got '=', expected one of: '}', ';', identifier", 6},
      {"/obj{a = 1 b = 2}", "got 'b', expected one of: operator, field access, '}', ';'", 12},
      {"/obj{a = }", "got '}', expected one of: operator, term", 10},
      {"/obj{a = 1, b = 2}", "got ',', expected one of: operator, field access, '}', ';'", 11},
      {"/obj{a = 1", "got '\n', expected one of: operator, field access, '}', ';'", 11},
  };
  for (const auto& row : rows) {
    Parsed p(row.source);
    EXPECT_EQ(p.error(), row.error) << row.source;
    if (p.result.failed()) {
      EXPECT_EQ(p.error_location().column, row.column) << row.source;
    }
  }
}

TEST(ParserPrefab, NoMatchWithoutSeparator) {
  error::Context context;
  Parser parser(context, std::make_unique<lexer::Lexer>(lexer::Lexer::owning(context, 1, ": x")),
                Location(1, 1, 1));
  EXPECT_TRUE(parser.prefab_ex({}).no_match());
  // Proves that the refused colon was left in place: exact() can match it only if prefab_ex()
  // consumed nothing.
  EXPECT_TRUE(parser.exact(Punctuation::Colon).matched());
}

// Walks to the end one token at a time: the expression fails at the newline, next() then yields
// that newline, and the following call yields the end token.
TEST(ParserExpr, EndOfInputFromATokenList) {
  // With a source that ends without a newline, a second pull past the end
  // fails; the expression stops cleanly at the first.
  error::Context context;
  std::string text = "1 +";
  auto lexer = std::make_unique<lexer::Lexer>(lexer::Lexer::owning(context, 1, text));
  Parser parser(context, std::move(lexer), Location(1, 1, 1));
  ParseStatus<Expression> r = parser.expression_ex(false);
  ASSERT_TRUE(r.failed());
  ParseStatus<Token> nl = parser.next("");
  ASSERT_TRUE(nl.matched());
  ParseStatus<Token> end = parser.next("");
  ASSERT_TRUE(end.matched());
  EXPECT_TRUE(end.value().is<Token::Eof>());
  // The end token is put back so that the next parse meets it as its first token. It can't begin
  // an expression, so the outcome is no match and not a failure, and the description below has to
  // be asked for explicitly.
  parser.put_back(end.take());
  ParseStatus<Expression> after = parser.expression_ex(false);
  EXPECT_TRUE(after.no_match());
  EXPECT_EQ(parser.describe_parse_error().description, "got EOF, expected one of: operator, term");
}

// Annotations are only a by-product: the tree parsed with an annotation tree
// is the one parsed without, and the recorded intervals cover the names.
TEST(ParserAnnotations, RecordedWithoutChangingTheResult) {
  // The column numbers in the lookups below are counted in this string, so changing it means
  // counting again. Its arguments were picked to touch several kinds of annotation, among them a
  // chained call, a parent call, nested prefabs and a new with an open dot.
  const char* source =
      "f(a.b.c(1), ..(), .x/w{y = /obj/z}, new a.b.(), \"s[q]t\", locate(m) in n, .)";
  Parsed plain(source);
  ASSERT_TRUE(plain.result.matched()) << plain.error();

  error::Context context;
  Parser parser(context, std::make_unique<lexer::Lexer>(lexer::Lexer::owning(context, 1, source)),
                Location(1, 1, 1));
  AnnotationTree annotations;
  // Must be set before the parse begins, as the parser records annotations while it reads. It is
  // given only an address, so the tree has to stay alive during the parse.
  parser.annotations = &annotations;
  ParseStatus<Expression> annotated = parser.expression_ex(false);
  ASSERT_TRUE(annotated.matched());
  EXPECT_EQ(annotated.value().debug_text(), plain.expr().debug_text());
  // Compared with the plain run and not with zero, because a source can match and still register
  // errors along the way.
  EXPECT_EQ(context.errors.size(), plain.context.errors.size());

  // Walk the tree and look up a few kinds by their interval.
  std::vector<std::pair<Interval, const ast::Annotation*>> all;
  // The walk uses its own stack and visits nodes in no sorted order. The pointers gathered in all
  // refer to values inside the nodes, so the tree must not change while they are in use.
  std::vector<const interval_tree::node::Node<Location, ast::Annotation>*> stack;
  if (annotations.tree.root) stack.push_back(annotations.tree.root.get());
  while (!stack.empty()) {
    const auto* node = stack.back();
    stack.pop_back();
    for (const auto& value : node->values) all.push_back({node->key, &value});
    if (node->left) stack.push_back(node->left.get());
    if (node->right) stack.push_back(node->right.get());
  }
  // len counts annotations, not nodes: one node can hold several values with the same interval,
  // and the walk adds each of them.
  EXPECT_EQ(all.size(), annotations.len);
  // The tag argument only carries the type to look for; its contents are ignored. A hit needs the
  // right kind and the right start, while the end of the interval isn't compared.
  auto find = [&](auto tag, Location start) -> const ast::Annotation* {
    using Kind = decltype(tag);
    for (const auto& [interval, ann] : all)
      if (interval.start == start && std::holds_alternative<Kind>(ann->v)) return ann;
    return nullptr;
  };
  const auto* call = find(ast::Annotation::BareCall{}, Location(1, 1, 1));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(std::get<ast::Annotation::BareCall>(call->v).name, "f");
  const auto* chain_call = find(ast::Annotation::ChainCall{}, Location(1, 1, 7));
  ASSERT_NE(chain_call, nullptr);
  // The annotation starts at column 7, the called name c, and the chain lists only the names in
  // front of it.
  EXPECT_EQ(std::get<ast::Annotation::ChainCall>(chain_call->v).chain,
            (ast::NameChain{"a", "b"}));
  const auto* args = find(ast::Annotation::CallArguments{}, Location(1, 1, 2));
  ASSERT_NE(args, nullptr);
  // Counts the outer arguments alone: the call, ..(), the prefab, the new term, the string, locate
  // and the final dot make seven. The 1 inside a.b.c(1) belongs to the inner list.
  EXPECT_EQ(std::get<ast::Annotation::CallArguments>(args->v).count, 7u);
  EXPECT_NE(find(ast::Annotation::ParentProcCall{}, Location(1, 1, 13)), nullptr);
  EXPECT_NE(find(ast::Annotation::PrefabPath{}, Location(1, 1, 21)), nullptr);
  EXPECT_NE(find(ast::Annotation::PrefabPath{}, Location(1, 1, 28)), nullptr);
  // Column 45 is the parenthesis after the last dot of new a.b.(), the place where a name was
  // expected.
  EXPECT_NE(find(ast::Annotation::OpenFollow{}, Location(1, 1, 45)), nullptr);
  EXPECT_NE(find(ast::Annotation::DotTerm{}, Location(1, 1, 74)), nullptr);
}

// Deep input, fed as tokens since one source line holds at most 65535 bytes:
// `head`, then `unit` `count` times, then `tail`.
class RepeatSource final : public lexer::TokenSource {
 public:
  // The unit is stored once however large the count is, so an input of several hundred thousand
  // tokens needs memory for just a few.
  RepeatSource(std::vector<Token> head, std::vector<Token> unit, std::size_t count,
               std::vector<Token> tail)
      : head_(std::move(head)), unit_(std::move(unit)), tail_(std::move(tail)), count_(count) {}
  std::optional<lexer::LocatedToken> next() override {
    std::size_t units = unit_.size() * count_;
    std::size_t total = head_.size() + units + tail_.size();
    // Checked before the position moves on, so asking again after the end keeps returning nothing.
    if (pos_ == total) return std::nullopt;
    std::size_t i = pos_++;
    Location loc(1, static_cast<std::uint32_t>(i / 1000 + 1), static_cast<std::uint16_t>(i % 1000 + 1));
    if (i < head_.size()) return lexer::LocatedToken{loc, head_[i]};
    i -= head_.size();
    // The remainder picks the token within the unit. With head {a} and unit {+, b}, position 3
    // becomes 2 after the head is taken off, and 2 % 2 gives + again. An empty unit never gets
    // here, because units is then 0.
    if (i < units) return lexer::LocatedToken{loc, unit_[i % unit_.size()]};
    return lexer::LocatedToken{loc, tail_[i - units]};
  }

 private:
  std::vector<Token> head_, unit_, tail_;
  std::size_t count_;
  std::size_t pos_ = 0;
};

ParseStatus<Expression> parse_repeated(error::Context& context, std::vector<Token> head,
                                       std::vector<Token> unit, std::size_t count,
                                       std::vector<Token> tail) {
  Parser parser(context,
                std::make_unique<RepeatSource>(std::move(head), std::move(unit), count,
                                               std::move(tail)),
                Location(1, 1, 1));
  // The parser and its token source end with this function, while the context belongs to the
  // caller and collects the errors of several runs.
  return parser.expression_ex(false);
}

// Nesting stops with a diagnostic instead of exhausting the stack; a long
// flat chain parses, and its tree is copied, printed and freed.
TEST(ParserDeep, NestingLimitAndLongChains) {
  constexpr std::size_t kDepth = 100000;
  const std::string too_deep = "expression nested too deeply (more than 256 levels)";
  Token lparen(Punctuation::LParen), rparen(Punctuation::RParen);
  Token a = Token::ident("a"), b = Token::ident("b");
  error::Context context;

  struct Row {
    const char* what;
    std::vector<Token> unit;
  };
  // Each row reaches the next nested expression by a different route, so the limit has to hold on
  // all of them. The else arms nest without any bracket. The units never close what they open, so
  // the input would fail in any case.
  const Row nested[] = {
      {"parentheses", {lparen}},
      {"operands in parentheses", {a, Token(Punctuation::Add), lparen}},
      {"argument lists", {Token::ident("list"), lparen}},
      {"indices", {a, Token(Punctuation::LBracket)}},
      {"override blocks",
       {Token(Punctuation::Slash), a, Token(Punctuation::LBrace), b, Token(Punctuation::Assign)}},
      {"else arms", {a, Token(Punctuation::QuestionMark), b, Token(Punctuation::Colon)}},
  };
  for (const auto& row : nested) {
    ParseStatus<Expression> r = parse_repeated(context, {}, row.unit, kDepth, {a});
    ASSERT_TRUE(r.failed()) << row.what;
    // The text matters, not just the failure: it shows that parsing stopped at the limit and
    // didn't run on to the end of the input.
    EXPECT_EQ(r.error().description, too_deep) << row.what;
  }

  // Just inside the limit.
  ParseStatus<Expression> ok =
      parse_repeated(context, {}, {lparen}, kMaxExpressionDepth - 1, {a});
  // (the closing parentheses are missing, so it fails at the end, not on depth)
  ASSERT_TRUE(ok.failed());
  EXPECT_NE(ok.error().description, too_deep);

  // A flat chain of 100,000 additions.
  ParseStatus<Expression> chain =
      parse_repeated(context, {a}, {Token(Punctuation::Add), b}, kDepth, {});
  // The limit concerns nesting in the source, not the height of the tree. This chain has no
  // brackets, yet folding to the left makes a tree 100,000 levels high, which the copy, the
  // printing and the destruction must all cope with.
  ASSERT_TRUE(chain.matched());
  Expression copy = chain.value().clone();
  std::string text = copy.debug_text();
  EXPECT_EQ(text, chain.value().debug_text());
  // rfind with position 0 tests only the start of the text, so it works as a prefix check without
  // searching the long string. An addition directly inside the left side confirms that the chain
  // folds to the left.
  EXPECT_EQ(text.rfind("BinaryOp { op: Add, lhs: BinaryOp { op: Add", 0), 0u);
  // Only the right operand goes to shape(), since that function recurses and the left side is
  // almost as high as the whole chain. For the assignments below, which fold to the right, the
  // shallow side is the left one.
  EXPECT_EQ(shape(form<Expression::BinaryOp>(copy).rhs()), "b");

  // Chains that fold to the right, and long unary and follow lists.
  ParseStatus<Expression> assigns =
      parse_repeated(context, {a}, {Token(Punctuation::Assign), a}, kDepth, {});
  ASSERT_TRUE(assigns.matched());
  Expression assigns_copy = assigns.value();
  EXPECT_EQ(shape(form<Expression::AssignOp>(assigns_copy).lhs()), "a");
  ParseStatus<Expression> negations =
      parse_repeated(context, {}, {Token(Punctuation::Sub)}, kDepth, {a});
  ASSERT_TRUE(negations.matched());
  // All the minus signs end up in the flat list of one Base, so they add no nesting. The same
  // holds for the field accesses in the last check.
  EXPECT_EQ(form<Expression::Base>(negations.value()).unary().size(), kDepth);
  ParseStatus<Expression> fields =
      parse_repeated(context, {a}, {Token(Punctuation::Dot), b}, kDepth, {});
  ASSERT_TRUE(fields.matched());
  EXPECT_EQ(form<Expression::Base>(fields.value()).follow().size(), kDepth);
}

}  // namespace
}  // namespace tarnwick::parser
