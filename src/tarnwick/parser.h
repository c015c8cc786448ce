// The recursive-descent DM parser: one parser record over a token source, with
// one token of put-back and the list of what was tried at the current token,
// from which every parse error names the offending token and the alternatives.
// Every parse operation yields Matched, NoMatch (nothing consumed) or Failed.
// Per-token work is kept small for speed: the slot is refilled inline and the
// tried list is plain views.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "interval-tree/tree.h"
#include "tarnwick/ast.h"
#include "tarnwick/chunked_vector.h"
#include "tarnwick/docs.h"
#include "tarnwick/error.h"
#include "tarnwick/indents.h"
#include "tarnwick/lexer.h"

namespace tarnwick::objtree {
class ObjectTree;
}

namespace tarnwick::parser {

using error::DMError;
using error::Location;
using lexer::Punctuation;
using lexer::Token;

/// The annotation records of source intervals, for tools that want them.
using AnnotationTree = interval_tree::tree::AnnotationTree<Location, ast::Annotation>;
using Interval = interval_tree::Interval<Location>;

/// The value of a parse operation that only recognises something.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};
inline constexpr Unit kMatched{};

/// Marks a `ParseStatus` of no match.
struct NoMatchT {};
inline constexpr NoMatchT kNoMatch{};

/// Marks a failed `ParseStatus`; converts to a status of any value type.
struct Failure {
  DMError error;
};

/// `error` moved to the heap for a failed status; out of line, so that the
/// long move of an error stays off the paths of every parse call.
[[gnu::cold]] DMError* box_error(DMError&& error);

/// Matched with a value, NoMatch (the one token looked at was put back), or
/// Failed with the parse error that every caller passes on unchanged. The
/// error is held on the heap so that statuses stay small in the deep frames
/// of the recursive parser. A tagged union rather than a variant: every parse
/// call builds, tests and drops one, and the union's moves and destruction are
/// a test of the tag inline instead of a visit through a table.
template <class T = Unit>
class [[nodiscard]] ParseStatus {
 public:
  ParseStatus(T&& value) : state_(State::Matched) { ::new (&value_) T(std::move(value)); }
  /// Matched with a value built in place from `args`.
  template <class... Args>
  explicit ParseStatus(std::in_place_t, Args&&... args) : state_(State::Matched) {
    ::new (&value_) T(std::forward<Args>(args)...);
  }
  ParseStatus(const T& value) : state_(State::Matched) { ::new (&value_) T(value); }
  ParseStatus(NoMatchT) : state_(State::NoMatch) {}
  ParseStatus(Failure failure) : error_(box_error(std::move(failure.error))), state_(State::Failed) {}

  ParseStatus(ParseStatus&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : state_(other.state_) {
    if (state_ == State::Matched) [[likely]] {
      ::new (&value_) T(std::move(other.value_));
    } else if (state_ == State::Failed) {
      error_ = std::exchange(other.error_, nullptr);
    }
  }
  ParseStatus(const ParseStatus& other) : state_(other.state_) {
    if (state_ == State::Matched) {
      ::new (&value_) T(other.value_);
    } else if (state_ == State::Failed) {
      error_ = other.error_ ? new DMError(*other.error_) : nullptr;
    }
  }
  ParseStatus& operator=(ParseStatus&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this == &other) return *this;
    destroy();
    if (other.state_ == State::Matched) {
      ::new (&value_) T(std::move(other.value_));
    } else if (other.state_ == State::Failed) {
      error_ = std::exchange(other.error_, nullptr);
    }
    state_ = other.state_;
    return *this;
  }
  ParseStatus& operator=(const ParseStatus& other) {
    if (this != &other) *this = ParseStatus(other);
    return *this;
  }
  ~ParseStatus() { release(); }

  bool matched() const { return state_ == State::Matched; }
  bool no_match() const { return state_ == State::NoMatch; }
  bool failed() const { return state_ == State::Failed; }

  /// The value of a Matched status.
  T& value() { return checked(State::Matched), value_; }
  const T& value() const { return checked(State::Matched), value_; }
  /// Moves the value of a Matched status out.
  T take() { return checked(State::Matched), std::move(value_); }
  /// The error of a Failed status.
  const DMError& error() const { return checked(State::Failed), *error_; }
  /// The error, for passing on as the failure of another operation.
  Failure failure() { return checked(State::Failed), Failure{std::move(*error_)}; }

 private:
  enum class State : std::uint8_t { NoMatch, Matched, Failed };

  // Ends the live alternative, if any.
  void release() {
    if (state_ == State::Matched) {
      if constexpr (!std::is_trivially_destructible_v<T>) value_.~T();
    } else if (state_ == State::Failed) [[unlikely]] {
      delete error_;
    }
  }
  // The same, leaving the status NoMatch.
  void destroy() {
    release();
    state_ = State::NoMatch;
  }
  // Reading the wrong alternative is a fault of the caller, never of input.
  void checked(State expected) const {
    if (state_ != expected) [[unlikely]] wrong_state();
  }
  [[noreturn, gnu::cold]] static void wrong_state() {
    std::fputs("internal failure: parse status read in the wrong state\n", stderr);
    std::abort();
  }

  union {
    T value_;
    DMError* error_;
  };
  State state_;
};

/// Kinds of rows of the operator table.
enum class OpKind : std::uint8_t { Binary, Assignment, Conditional };

/// One operator: its strength (smaller binds tighter), token and meaning.
struct OperatorRow {
  std::uint8_t strength;
  Punctuation token;
  OpKind kind;
  ast::BinaryOp binary = ast::BinaryOp::Add;  // for `Binary` rows
  ast::AssignOp assign = ast::AssignOp::Assign;  // for `Assignment` rows
};

inline constexpr std::uint8_t kStrengthConditional = 9;
inline constexpr std::uint8_t kStrengthAssignment = 10;
inline constexpr std::uint8_t kStrengthIn = 11;

/// The binary, assignment, conditional and `in` operators; a token's row is
/// the first one with its punctuation.
inline constexpr std::array<OperatorRow, 35> OPERATOR_TABLE = {{
    {0, Punctuation::Pow, OpKind::Binary, ast::BinaryOp::Pow},
    {1, Punctuation::Mul, OpKind::Binary, ast::BinaryOp::Mul},
    {1, Punctuation::Slash, OpKind::Binary, ast::BinaryOp::Div},
    {1, Punctuation::Mod, OpKind::Binary, ast::BinaryOp::Mod},
    {2, Punctuation::Add, OpKind::Binary, ast::BinaryOp::Add},
    {2, Punctuation::Sub, OpKind::Binary, ast::BinaryOp::Sub},
    {3, Punctuation::Less, OpKind::Binary, ast::BinaryOp::Less},
    {3, Punctuation::Greater, OpKind::Binary, ast::BinaryOp::Greater},
    {3, Punctuation::LessEq, OpKind::Binary, ast::BinaryOp::LessEq},
    {3, Punctuation::GreaterEq, OpKind::Binary, ast::BinaryOp::GreaterEq},
    {4, Punctuation::LShift, OpKind::Binary, ast::BinaryOp::LShift},
    {4, Punctuation::RShift, OpKind::Binary, ast::BinaryOp::RShift},
    {5, Punctuation::Eq, OpKind::Binary, ast::BinaryOp::Eq},
    {5, Punctuation::NotEq, OpKind::Binary, ast::BinaryOp::NotEq},
    {5, Punctuation::LessGreater, OpKind::Binary, ast::BinaryOp::NotEq},
    {5, Punctuation::Equiv, OpKind::Binary, ast::BinaryOp::Equiv},
    {5, Punctuation::NotEquiv, OpKind::Binary, ast::BinaryOp::NotEquiv},
    {6, Punctuation::BitAnd, OpKind::Binary, ast::BinaryOp::BitAnd},
    {6, Punctuation::BitXor, OpKind::Binary, ast::BinaryOp::BitXor},
    {6, Punctuation::BitOr, OpKind::Binary, ast::BinaryOp::BitOr},
    {7, Punctuation::And, OpKind::Binary, ast::BinaryOp::And},
    {8, Punctuation::Or, OpKind::Binary, ast::BinaryOp::Or},
    {kStrengthConditional, Punctuation::QuestionMark, OpKind::Conditional},
    {kStrengthAssignment, Punctuation::Assign, OpKind::Assignment, {}, ast::AssignOp::Assign},
    {kStrengthAssignment, Punctuation::AddAssign, OpKind::Assignment, {}, ast::AssignOp::AddAssign},
    {kStrengthAssignment, Punctuation::SubAssign, OpKind::Assignment, {}, ast::AssignOp::SubAssign},
    {kStrengthAssignment, Punctuation::MulAssign, OpKind::Assignment, {}, ast::AssignOp::MulAssign},
    {kStrengthAssignment, Punctuation::DivAssign, OpKind::Assignment, {}, ast::AssignOp::DivAssign},
    {kStrengthAssignment, Punctuation::ModAssign, OpKind::Assignment, {}, ast::AssignOp::ModAssign},
    {kStrengthAssignment, Punctuation::BitAndAssign, OpKind::Assignment, {},
     ast::AssignOp::BitAndAssign},
    {kStrengthAssignment, Punctuation::BitOrAssign, OpKind::Assignment, {},
     ast::AssignOp::BitOrAssign},
    {kStrengthAssignment, Punctuation::BitXorAssign, OpKind::Assignment, {},
     ast::AssignOp::BitXorAssign},
    {kStrengthAssignment, Punctuation::LShiftAssign, OpKind::Assignment, {},
     ast::AssignOp::LShiftAssign},
    {kStrengthAssignment, Punctuation::RShiftAssign, OpKind::Assignment, {},
     ast::AssignOp::RShiftAssign},
    {kStrengthIn, Punctuation::In, OpKind::Binary, ast::BinaryOp::In},
}};

/// How many expression levels may be open at once (each parenthesis, argument
/// list, index, override block or else arm, and each step to a tighter
/// operator) before the parse stops with "expression nested too deeply".
/// Every level is a few recursive calls; this bound keeps even sanitizer
/// builds well inside an 8 MiB stack, and real code stays far below it.
inline constexpr std::size_t kMaxExpressionDepth = 256;

/// A doc comment that documents the enclosing item at file level, with its line.
using ModuleDoc = std::pair<std::uint32_t, docs::DocComment>;

// The description `exact` records for a punctuation: its text in quotes.
template <Punctuation P>
struct Quoted {
  static constexpr std::size_t kSize = lexer::text(P).size() + 2;
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> out{};
    out.front() = '\'';
    for (std::size_t i = 0; i < lexer::text(P).size(); ++i) out[i + 1] = lexer::text(P)[i];
    out.back() = '\'';
    return out;
  }();
  static constexpr std::string_view kText{kChars.data(), kSize};
};

/// The parser record. A parser is made for one parse (an environment, an #if
/// condition, a map value, a proc body) and used by one thread.
class Parser {
 public:
  /// A parser over `input` reporting into `context`; `location` is its first
  /// location. Its tree holds only the root type.
  Parser(error::Context& context, std::unique_ptr<lexer::TokenSource> input, Location location);
  /// The same with a tree of the caller's (which the parser then owns).
  Parser(error::Context& context, objtree::ObjectTree tree,
         std::unique_ptr<lexer::TokenSource> input, Location location);
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  ~Parser();

  /// Shorthand for the first constructor.
  static Parser create(error::Context& context, std::unique_ptr<lexer::TokenSource> input,
                       Location location);
  /// Shorthand for the second constructor.
  static Parser create(error::Context& context, objtree::ObjectTree tree,
                       std::unique_ptr<lexer::TokenSource> input, Location location);

  // ---- State the creator reads or sets ----

  /// The tree the declaration parsers fill.
  objtree::ObjectTree& tree() { return *tree_; }
  const objtree::ObjectTree& tree() const { return *tree_; }
  /// Moves the tree out; the parser is left with an empty tree.
  objtree::ObjectTree take_tree();

  /// Where operations record annotations; none in ordinary use.
  AnnotationTree* annotations = nullptr;
  /// Set when the top-level parse of an environment fails.
  bool fatal_error = false;
  /// Whether proc bodies are parsed into statements.
  bool parse_proc_bodies = false;
  std::uint64_t proc_bodies_ok = 0;
  std::uint64_t proc_bodies_failed = 0;
  /// Doc comments for the next declared item.
  docs::DocCollection docs_following;
  /// Doc comments for the enclosing item, inside a block, value or body.
  docs::DocCollection docs_enclosing;
  /// Enclosing-item doc comments at file level, by file.
  std::map<error::FileId, std::vector<ModuleDoc>> module_docs;
  /// Nesting of constructs that collect enclosing-item doc comments.
  std::size_t docs_depth = 0;

  /// Where diagnostics that do not end the parse are registered.
  error::Context& context() { return *context_; }
  /// The location of the last token taken from the source.
  Location location() const { return location_; }
  /// Whether the end of input has been handed out.
  bool eof() const { return eof_; }
  /// Whether a '{' stood where a statement should have ended.
  bool possible_indentation_error() const { return possible_indentation_error_; }
  void set_possible_indentation_error(bool value) { possible_indentation_error_ = value; }
  /// The descriptions tried since the last token was taken, each once, in
  /// the order they were first tried.
  std::vector<std::string_view> expected() const;

  // ---- Core ----

  /// The next token, recording `expected` (which must outlive the parser: a
  /// literal or table entry; empty records nothing). Fails only when pulled
  /// again after the end of input was handed out.
  ParseStatus<Token> next(std::string_view expected);
  /// The same with a description built at run time.
  ParseStatus<Token> next_owned(std::string expected);
  /// Gives back the token pulled last; the slot holds one token.
  void put_back(Token&& token);
  /// The location of the next token (pulled and put back).
  Location updated_location();
  /// Consumes `token` when it is next.
  ParseStatus<Unit> exact(const Token& token);
  /// The same for a punctuation token.
  ParseStatus<Unit> exact(Punctuation punct);
  /// Consumes the identifier `word` when it is next.
  ParseStatus<Unit> exact_ident(std::string_view word);
  /// Consumes an identifier.
  ParseStatus<std::string> ident();
  /// Consumes an identifier that is segment `index` of a path.
  ParseStatus<std::string> ident_in_seq(std::size_t index);
  /// ';' (consumed) or '}' (left) ends a statement; '{' flags a likely
  /// indentation error.
  ParseStatus<Unit> statement_terminator();
  /// The parse error at the current position: the next token (or the end of
  /// input) and the descriptions tried there.
  DMError describe_parse_error();
  /// Turns NoMatch into Failed with `describe_parse_error`.
  template <class T>
  ParseStatus<T> require(ParseStatus<T> status) {
    if (status.no_match()) return Failure{describe_parse_error()};
    return status;
  }
  /// Files `annotation` under `interval` when an annotation tree is present.
  void annotate(Interval interval, ast::Annotation annotation);
  /// The same with the interval's two ends.
  void annotate(Location start, Location end, ast::Annotation annotation) {
    annotate(Interval{start, end}, std::move(annotation));
  }

  // ---- Expressions, terms, prefabs ----

  /// The longest expression starting here; NoMatch when none starts.
  ParseStatus<ast::Expression> expression_ex(bool in_ternary);
  /// The leaf of an expression; appends a bare name to `name_chain`.
  ParseStatus<ast::Spanned<ast::Term>> term(ast::NameChain& name_chain);
  /// A parenthesised argument list; NoMatch when no '(' follows.
  ParseStatus<std::vector<ast::Expression>> arguments(const ast::NameChain& name_chain,
                                                      std::string_view proc_name);
  /// A type path continuing `parts`, with optional overrides in braces.
  ParseStatus<ast::Prefab> prefab_ex(ast::TypePath parts);
  /// Input-type words joined by '|'; NoMatch when no identifier follows.
  ParseStatus<ast::InputType> input_type();
  /// The optional `as` and `in` clauses; always Matched unless it fails.
  ParseStatus<std::pair<ast::InputType, std::optional<ast::Expression>>> input_specifier();
  // After a var's value, with the next token in the slot: true when it
  // starts neither an `as` nor an `in` clause (nearly always), having
  // recorded both as tried, as `input_specifier` would.
  [[gnu::always_inline]] bool no_input_specifier() {
    const Token& token = lookahead_->token;
    if (token.is_ident("as") || token.is_punct(Punctuation::In)) return false;
    record("as");
    record(Quoted<Punctuation::In>::kText);
    return true;
  }

  // ---- Declarations, procs and statements (parser_decls.cpp, parser_statements.cpp) ----

  using NodeIndex = std::uint32_t;  // objtree::NodeIndex

  /// How deeply type blocks, and statement blocks in proc bodies, may nest
  /// before the parse stops. Real code stays below a few dozen levels; the
  /// bound keeps the recursive descent far inside the stack, sanitizers included.
  static constexpr std::size_t kMaxBlockDepth = 100;
  /// The error that stops a parse nested deeper than `kMaxBlockDepth`.
  static DMError too_deep(Location at);
  /// The longest type path (bytes, slashes included) a declaration may make.
  /// Every type keeps its whole path, so a long chain of segments on one line
  /// costs memory quadratic in its length; real paths stay under 200 bytes.
  static constexpr std::size_t kMaxTypePathLength = 512;

  /// The path of a declaration: whether it starts at the root, and its segments.
  struct DeclaredPath {
    bool absolute = false;
    ast::TreePath segments;
  };
  /// A local var declared in a block, kept for its scope annotation.
  struct LocalDecl {
    Location location;
    ast::VarType var_type;
    std::string name;
  };

  /// Entries up to `terminator` (end of input at file level, '}' in a block).
  ParseStatus<Unit> tree_entries(NodeIndex current, std::optional<ast::ProcDeclKind> proc_kind,
                                 const std::optional<ast::VarType>& var_type, const Token& terminator);
  /// One entry, registered in the tree; NoMatch when no path starts here.
  ParseStatus<Unit> tree_entry(NodeIndex current, std::optional<ast::ProcDeclKind> proc_kind,
                               std::optional<ast::VarType> var_type);
  /// A declared path, with the warnings for '.' and ':' separators.
  ParseStatus<DeclaredPath> tree_path();
  /// The bracket pairs after a var name (possibly none).
  ParseStatus<ast::VarSuffix> var_suffix();
  /// A braced block of entries; NoMatch when no '{' follows.
  ParseStatus<Unit> tree_block(NodeIndex current, std::optional<ast::ProcDeclKind> proc_kind,
                               const std::optional<ast::VarType>& var_type);
  /// The parameter list and body of a proc definition, registered on `current`.
  ParseStatus<Unit> proc_params_and_body(NodeIndex current, std::optional<ast::ProcDeclKind> proc_kind,
                                         std::string name, Location entry_start, bool absolute);
  /// One token, or a whole bracketed group, appended to `tokens`.
  ParseStatus<Unit> read_any_tt(std::vector<lexer::LocatedToken>& tokens);

  /// A braced block of statements, or one unbraced statement.
  ParseStatus<ast::Block> block();
  /// One statement with its location; NoMatch when none starts here.
  ParseStatus<ast::Spanned<ast::Statement>> statement(std::vector<LocalDecl>& locals);
  /// A var declaration, return, CRASH, throw, goto or expression statement.
  ParseStatus<ast::Statement> simple_statement(bool in_for, std::vector<LocalDecl>& locals);
  /// The rest of a counting for header after its end bound, and the loop body.
  ParseStatus<ast::Statement> for_range(std::optional<ast::VarType> var_type, std::string name,
                                        ast::Expression start, ast::Expression end);

 private:
  ParseStatus<ast::Parameter> proc_parameter();
  // `tree_path` into the caller's storage: sets `absolute` and appends the
  // segments, so entries can reuse one vector.
  ParseStatus<Unit> read_tree_path(bool& absolute, ast::TreePath& segments);
  // One identifier of a declared path, moved out of the token onto `segments`.
  ParseStatus<Unit> path_segment(ast::TreePath& segments);
  ParseStatus<Unit> skip_any_tt(std::vector<lexer::LocatedToken>* tokens, bool& braced);
  ParseStatus<ast::Statement> statement_keyword(std::string_view keyword, std::vector<LocalDecl>& locals);
  ParseStatus<ast::Statement> if_statement();
  ParseStatus<ast::Statement> while_statement();
  ParseStatus<ast::Statement> do_statement();
  ParseStatus<ast::Statement> spawn_statement();
  ParseStatus<ast::Statement> set_statement();
  ParseStatus<ast::Statement> jump_statement(bool is_break);
  ParseStatus<ast::Statement> del_statement();
  ParseStatus<ast::Statement> for_statement(std::vector<LocalDecl>& locals);
  ParseStatus<ast::Statement> for_list_header(std::optional<ast::VarType> var_type, std::string name);
  ParseStatus<ast::Statement> switch_statement();
  ParseStatus<ast::Statement> try_statement();

  std::size_t block_depth_ = 0;  // nesting of type blocks and statement blocks
  std::vector<Punctuation> closers_;  // outer closers `skip_any_tt` waits for
  // Segment lists `tree_entry` reuses, one for each level of nesting of
  // entries; the first `segment_depth_` are in use. A chunked sequence, so
  // the list of an outer entry stays in place while inner ones are added.
  ChunkedVector<ast::TreePath, 4> segment_lists_;
  std::size_t segment_depth_ = 0;
  // The slashes of a type's path; the last type asked for is remembered, as
  // the entries of a block all ask for the same one.
  std::size_t type_depth(NodeIndex type);
  std::pair<NodeIndex, std::size_t> depth_memo_{0, 0};  // the root's depth is 0
  // Step `step` of a path that starts at the root: the child `name` of
  // `parent`, made when missing (`ObjectTree::subtype_or_add`). Declarations
  // from the root mostly repeat the previous one's leading types (a type
  // declared after its parent), so the types that entry stepped through are
  // kept by step, and a step that reaches the same type again is checked
  // against its hint instead of looked up in the tree.
  NodeIndex step_from_root(std::size_t step, NodeIndex parent, std::string_view name,
                           std::uint32_t spec);
  // The same when the hint does not hold: the tree is asked, and the hints
  // from `step` on are replaced.
  [[gnu::noinline]] NodeIndex step_from_root_lookup(std::size_t step, NodeIndex parent,
                                                    std::string_view name, std::uint32_t spec);
  std::vector<NodeIndex> root_steps_;

 public:

 private:
  ParseStatus<Token> pull();
  bool source_token();
  // `exact` when the slot is empty.
  [[gnu::noinline]] ParseStatus<Unit> exact_after_fill(Punctuation punct);
  // Makes sure the put-back slot holds the next token, so that callers can
  // look at it in place; false when pulled again after the end of input.
  bool fill() { return lookahead_.has_value() || refill(); }
  // Fills the empty slot. Inline, as it runs once per token: the common case
  // (an ordinary token) is the source's call and two stores; doc comments
  // and the end of input go through `refill_rest`.
  bool refill() {
    if (indents_ != nullptr) [[likely]] {
      indents_->next_into(lookahead_);
    } else {
      input_->next_into(lookahead_);
    }
    return take_refill();
  }
  // The rest of `refill` once the source has filled the slot (or left it
  // empty at the end).
  bool take_refill() {
    if (lookahead_ && !lookahead_->token.is<Token::DocComment>()) [[likely]] {
      expected_len_ = 0;
      location_ = lookahead_->location;
      return true;
    }
    return refill_rest();
  }
  [[gnu::noinline]] bool refill_rest();
  [[gnu::noinline]] void file_doc_comment();
  // Descriptions are appended as tried, repeats included: recording is on
  // the path of every token, and repeats are dropped only when a message
  // lists them (`expected`).
  [[gnu::always_inline]] void record(std::string_view text) {
    if (text.empty()) return;
    if (expected_len_ == expected_.capacity()) [[unlikely]] expected_.grow(expected_len_);
    expected_[expected_len_++] = text;
  }
  // Two non-empty descriptions recorded one after the other, with one test
  // of the room for both.
  [[gnu::always_inline]] void record_two(std::string_view first, std::string_view second) {
    const std::size_t used = expected_len_;
    if (used + 2 > expected_.capacity()) [[unlikely]] expected_.grow(used);
    std::string_view* slots = &expected_[used];
    slots[0] = first;
    slots[1] = second;
    expected_len_ = used + 2;
  }
  // Storage of the tried list: slots kept from token to token, their count
  // beside the pointer, so that recording tests one field against it.
  class TriedSlots {
   public:
    TriedSlots() = default;
    TriedSlots(TriedSlots&& other) noexcept
        : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}
    TriedSlots& operator=(TriedSlots&& other) noexcept {
      data_ = std::move(other.data_);
      capacity_ = std::exchange(other.capacity_, 0);
      return *this;
    }
    std::size_t capacity() const { return capacity_; }
    std::string_view& operator[](std::size_t i) { return data_[i]; }
    const std::string_view& operator[](std::size_t i) const { return data_[i]; }
    // More slots, keeping the first `used`.
    [[gnu::noinline]] void grow(std::size_t used);

   private:
    std::unique_ptr<std::string_view[]> data_;
    std::size_t capacity_ = 0;
  };
  void record_owned(std::string owned);
  // The names of the bare-name and field steps leading to an operand. Only
  // annotations read the names; the parse asks only whether there are any,
  // so without annotations no name is stored and a chain allocates nothing
  // (nor has a list to destroy).
  struct NameTrail {
    bool any = false;
    std::optional<ast::NameChain> names;  // present while names are kept
    void push(std::string_view name) {
      any = true;
      if (names) names->emplace_back(name);
    }
    void clear() {
      any = false;
      if (names) names->clear();
    }
    bool empty() const { return !any; }
  };
  // Pieces of the expression parser, kept out of line so that the frames on
  // the recursive path (expression -> group -> term -> expression) stay small.
  // Nodes are built where they stay: `out` starts as a fresh expression (the
  // null term) or term, and an operand or operator chain is parsed into it.
  // The pieces return a one-byte `Step` instead of a status, so nothing is
  // built or destroyed per call; a failed piece leaves its error in
  // `failure_`, which the public operation hands on.
  enum class Step : std::uint8_t { NoMatch, Matched, Failed };
  [[gnu::noinline]] Step fail(DMError error);
  // `fail` with the parse error at the current position.
  [[gnu::noinline]] Step fail_here();
  // The outcome of a status; a failure's error moves into `failure_`.
  template <class T>
  Step step_of(ParseStatus<T>& status) {
    if (status.matched()) [[likely]] return Step::Matched;
    if (status.no_match()) return Step::NoMatch;
    return fail(std::move(status.failure().error));
  }
  // The error a failed piece left, for the status of a public operation.
  Failure take_failure();
  // `exact(P)` for the expression parser.
  template <Punctuation P>
  Step exact_step();
  [[gnu::noinline]] Step expression_into(ast::Expression& out, bool in_ternary);
  // The right side of the operator of `OPERATOR_TABLE[row]` and every
  // operator binding as tightly or tighter after it, combined with `acc`.
  [[gnu::noinline]] Step expression_part(ast::Expression& acc, std::size_t row, bool in_ternary);
  // One operand: prefix operators, a term, postfix operators and follows.
  [[gnu::noinline]] Step group(ast::Expression& out, bool in_ternary);
  [[gnu::noinline]] Step term_into(ast::Spanned<ast::Term>& out, NameTrail& name_chain);
  // The pieces of an operand that run for most operands are inlined into
  // `group`; what they rarely need stays out of line.
  [[gnu::always_inline]] inline Step follows(ast::OperandSteps& steps, NameTrail& chain,
                                             bool in_ternary);
  // One field or index step of `follows`, appended to the follows of `steps`.
  [[gnu::noinline]] Step follow_step(std::uint8_t kind, NameTrail& chain,
                                     ast::OperandSteps& steps, Location step_location);
  [[gnu::noinline]] ParseStatus<ast::Follow> field_step(ast::FieldAccessKind kind,
                                                        NameTrail& chain);
  [[gnu::noinline]] ParseStatus<ast::Follow> index_step(NameTrail& chain);
  [[gnu::noinline]] Step nested_too_deeply();
  // An operand of a conditional or right-folding chain, after the operator `row`.
  struct ChainLink {
    std::size_t row;
    ast::OperandPair operand;  // in the right slot
  };
  [[gnu::noinline]] Step fold_operators(ast::Expression& acc, std::size_t row,
                                        std::vector<ChainLink>& links,
                                        ast::OperandPair& rhs, bool in_ternary);
  [[gnu::noinline]] Step conditional_arms(ast::Expression& acc, std::vector<ChainLink>& links,
                                          ast::OperandPair& rhs);
  [[gnu::always_inline]] inline Step term_from(Location start, ast::Term& out, NameTrail& name_chain);
  // The terms `term_from` does not build itself: those of punctuation and
  // interpolated strings.
  [[gnu::noinline]] Step other_term(Location start, ast::Term& out);
  [[gnu::noinline]] Step paren_term(ast::Term& out);
  // Moves a term made by one of the less common term parsers into `out`.
  [[gnu::noinline]] Step stored(ParseStatus<ast::Term> made, ast::Term& out);
  [[gnu::noinline]] ParseStatus<ast::Term> dot_term(Location start);
  [[gnu::noinline]] ParseStatus<ast::Term> parent_call_term(Location start);
  // A prefab whose separator is in the slot, built straight into `out`.
  [[gnu::noinline]] Step path_term(ast::Term& out);
  // `prefab_ex` into `out`, which starts empty.
  [[gnu::noinline]] Step prefab_into(ast::Prefab& out, ast::TypePath&& parts);
  [[gnu::noinline]] ParseStatus<ast::Term> interp_string(std::string first);
  // The keyword in the slot begins the term.
  [[gnu::noinline]] Step keyword_term(Location start, ast::Term& out);
  [[gnu::noinline]] ParseStatus<ast::Term> as_term();
  [[gnu::noinline]] ParseStatus<ast::Term> new_term();
  [[gnu::noinline]] ParseStatus<ast::Term> call_term();
  [[gnu::noinline]] ParseStatus<ast::Term> input_term(std::vector<ast::Expression> args);
  [[gnu::noinline]] ParseStatus<ast::Term> locate_term(std::vector<ast::Expression> args,
                                                       Location start);
  [[gnu::always_inline]] inline Step name_term(const CompactText& name, Location start,
                                               ast::Term& out, NameTrail& name_chain);
  // The call of `name` (the text of the name term in `out`) whose '(' is in
  // the slot; `after` is where it is.
  [[gnu::noinline]] Step named_call(const CompactText& name, Location start, Location after,
                                    ast::Term& out);
  [[gnu::noinline]] void annotate_bare_ident(Location start, Location after,
                                             std::string_view name);
  [[gnu::noinline]] ParseStatus<ast::Term> pick_entries();
  [[gnu::noinline]] ParseStatus<ast::NewType> new_type();
  [[gnu::noinline]] ParseStatus<ast::NewType> mini_expression(std::string ident);
  // `arguments` into `list`, which starts empty.
  [[gnu::noinline]] Step arguments_into(std::vector<ast::Expression>& list,
                                        const ast::NameChain& name_chain,
                                        std::string_view proc_name);
  [[gnu::noinline]] Step argument(std::vector<ast::Expression>& list);
  [[gnu::noinline]] Step path_separator(ast::PathOp& op);
  [[gnu::noinline]] Step prefab_path(ast::TypePath& parts, ast::PathOp first);
  // `ident_in_seq` for callers that keep the name: `take` receives the text
  // moved out of the token in the slot, before the token goes.
  template <class Take>
  Step path_segment(std::size_t index, Take&& take) {
    if (!fill()) return fail_here();
    const Location start = location_;
    record("identifier");
    auto* id = lookahead_->token.get_if<Token::Ident>();
    if (!id) return Step::NoMatch;
    take(std::move(id->text));
    lookahead_.reset();
    if (annotations) {
      Location end = updated_location();
      annotate(start, end.pred(), ast::Annotation{ast::Annotation::PathSegment{index}});
    }
    return Step::Matched;
  }
  [[gnu::noinline]] ParseStatus<Unit> override_block(ast::Prefab& prefab);

  error::Context* context_;
  std::unique_ptr<objtree::ObjectTree> tree_;
  std::unique_ptr<lexer::TokenSource> input_;
  // `input_` when it is the indentation processor (always, in the tool),
  // else null: a final class, so its tokens come through a direct call.
  indents::IndentProcessor* indents_ = nullptr;
  std::optional<lexer::LocatedToken> lookahead_;  // the put-back slot
  Location location_;
  // The tried list as plain views, so that recording is one store: a
  // description built at run time lives in `owned_texts_` at the position
  // of its entry (a deque, so texts stay put as it grows).
  TriedSlots expected_;
  std::size_t expected_len_ = 0;  // live entries of `expected_`; the rest are spare
  std::deque<std::string> owned_texts_;
  // One reused list per level of nested argument lists: arguments are parsed
  // into it and then moved into a list of exactly their number, so the kept
  // lists have no spare room and are not regrown on the way. Each level has
  // a block of its own, so it stays put while deeper ones are added, and is
  // found with one load (a deque's index and size cost some fifty
  // instructions per list).
  std::vector<std::unique_ptr<std::vector<ast::Expression>>> argument_scratch_;
  std::size_t argument_depth_ = 0;
  // The same for the segments of a prefab's path, which hold no expression,
  // so one list serves every prefab.
  ast::TypePath path_scratch_;
  std::size_t expression_depth_ = 0;
  std::optional<DMError> failure_;  // the error of the failed expression piece
  bool eof_ = false;
  bool possible_indentation_error_ = false;
};

/// The description `exact` records for `token`: "'('", "EOF", "'name'".
std::string describe_token(const Token& token);

// ---- Environment parse (parser_decls.cpp) ----

/// The full path of a declaration as annotations record it: the segments of
/// `type_path`, the proc kind, the var flags and type path, then `last`.
ast::TreePath reconstruct_path(std::string_view type_path, std::optional<ast::ProcDeclKind> proc_kind,
                               const ast::VarType* var_type, std::string_view last);

/// Parses a whole environment from `input` into a new tree holding the
/// built-ins: a parse that cannot go on becomes one fatal diagnostic and sets
/// `fatal_error`. The caller takes the tree out of the returned parser.
/// `keep_initialisers` is the new tree's `ObjectTree::keep_initialisers`.
Parser parse_environment(error::Context& context, std::unique_ptr<lexer::TokenSource> input,
                         bool parse_proc_bodies, bool keep_initialisers = true);

}  // namespace tarnwick::parser
