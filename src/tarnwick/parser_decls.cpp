// Object-tree declarations and proc definitions: the entries of a DM
// environment are registered in the parser's tree as they are read, in one
// pass. Proc bodies are gathered as balanced token groups and parsed into
// statements only when `parse_proc_bodies` is set.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/builtins.h"
#include "tarnwick/constants.h"
#include "tarnwick/objtree.h"
#include "tarnwick/parser.h"

namespace tarnwick::parser {

using ast::Expression;
using ast::ProcDeclKind;
using ast::VarType;
using ast::VarTypeFlags;
using error::Severity;
using lexer::LocatedToken;

namespace {

/// The texts that may follow "operator" to name an operator proc, tried in
/// this order; "[]" and "[]=" follow them.
struct OperatorSuffix {
  Punctuation punct;
  std::string_view text;
};
constexpr std::array<OperatorSuffix, 27> kOperatorSuffixes = {{
    {Punctuation::Mod, "%"},          {Punctuation::ModAssign, "%="},
    {Punctuation::BitAnd, "&"},       {Punctuation::BitAndAssign, "&="},
    {Punctuation::Mul, "*"},          {Punctuation::Pow, "**"},
    {Punctuation::MulAssign, "*="},   {Punctuation::Add, "+"},
    {Punctuation::PlusPlus, "++"},    {Punctuation::AddAssign, "+="},
    {Punctuation::Sub, "-"},          {Punctuation::MinusMinus, "--"},
    {Punctuation::SubAssign, "-="},   {Punctuation::Less, "<"},
    {Punctuation::LShift, "<<"},      {Punctuation::LShiftAssign, "<<="},
    {Punctuation::LessEq, "<="},      {Punctuation::Greater, ">"},
    {Punctuation::GreaterEq, ">="},   {Punctuation::RShift, ">>"},
    {Punctuation::RShiftAssign, ">>="}, {Punctuation::BitXor, "^"},
    {Punctuation::BitXorAssign, "^="}, {Punctuation::BitOr, "|"},
    {Punctuation::BitOrAssign, "|="}, {Punctuation::BitNot, "~"},
    {Punctuation::Equiv, "~="},
}};

/// Flag words in the order `reconstruct_path` writes them.
struct FlagWord {
  std::uint8_t bit;
  std::string_view word;
};
constexpr std::array<FlagWord, 6> kFlagWords = {{
    {VarTypeFlags::STATIC, "static"},
    {VarTypeFlags::CONST, "const"},
    {VarTypeFlags::TMP, "tmp"},
    {VarTypeFlags::FINAL, "Vondrel_final"},
    {VarTypeFlags::PRIVATE, "Vondrel_private"},
    {VarTypeFlags::PROTECTED, "Vondrel_protected"},
}};

/// Feeds a stored proc body to the parser that parses it.
class StoredTokens final : public lexer::TokenSource {
 public:
  explicit StoredTokens(std::vector<LocatedToken> tokens) : tokens_(std::move(tokens)) {}
  std::optional<LocatedToken> next() override {
    if (position_ >= tokens_.size()) return std::nullopt;
    return std::move(tokens_[position_++]);
  }
  SizeHint size_hint() const override {
    const std::size_t left = tokens_.size() - position_;
    return {left, left};
  }

 private:
  std::vector<LocatedToken> tokens_;
  std::size_t position_ = 0;
};

// What a token is between (or before) the segments of a declared path: '/',
// one of the separators that work but draw a warning ('.', ':', the close
// colon), or none.
enum class Separator : std::uint8_t { None, Slash, Wrong };

Separator separator_kind(const Token& token) {
  const auto* punct = token.get_if<Token::Punct>();
  if (punct == nullptr) return Separator::None;
  switch (punct->value) {
    case Punctuation::Slash:
      return Separator::Slash;
    case Punctuation::Dot:
    case Punctuation::Colon:
    case Punctuation::CloseColon:
      return Separator::Wrong;
    default:
      return Separator::None;
  }
}

std::optional<Punctuation> closer_of(const Token& token) {
  const auto* punct = token.get_if<Token::Punct>();
  return punct ? lexer::closer_of(punct->value) : std::nullopt;
}

DMError warning(Location at, std::string text) {
  DMError err(at, std::move(text));
  err.set_severity(Severity::Warning);
  return err;
}

// The location specificity of a type looked up under a parent of `depth`
// (the slashes of its path) by an entry whose path has `segments` segments.
// Entries with shorter paths give a type its location.
std::uint32_t specificity(std::size_t depth, std::size_t segments) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(depth + segments, UINT32_MAX));
}

// `word == text` for the keywords of declarations, compared in place: words
// mostly differ in length, the rest within a byte or two, where a library
// compare would cost a call.
template <std::size_t N>
bool is_word(std::string_view word, const char (&text)[N]) {
  if (word.size() != N - 1) return false;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (word[i] != text[i]) return false;
  }
  return true;
}

// Lends one entry the parser's segment list for its level of nesting, so
// entries reuse a few lists and their heap blocks instead of growing a
// fresh vector each, and hands it back emptied when the entry ends.
class SegmentLease {
 public:
  SegmentLease(ChunkedVector<ast::TreePath, 4>& lists, std::size_t& depth) : depth_(depth) {
    if (depth == lists.size()) lists.emplace_back();
    segments_ = &lists[depth++];
  }
  SegmentLease(const SegmentLease&) = delete;
  SegmentLease& operator=(const SegmentLease&) = delete;
  ~SegmentLease() {
    segments_->clear();
    --depth_;
  }
  ast::TreePath& segments() { return *segments_; }

 private:
  std::size_t& depth_;
  ast::TreePath* segments_;
};

[[gnu::noinline]] void append_each(docs::DocCollection& to, const docs::DocCollection& from) {
  for (const auto& doc : from) to.push(doc);
}

// Inline, as `from` is nearly always empty and the test is all that runs.
inline void append_docs(docs::DocCollection& to, const docs::DocCollection& from) {
  if (!from.empty()) [[unlikely]] append_each(to, from);
}
}  // namespace

DMError Parser::too_deep(Location at) {
  return DMError(at, fmt::format("blocks nested more than {} deep", kMaxBlockDepth));
}

ast::TreePath reconstruct_path(std::string_view type_path, std::optional<ProcDeclKind> proc_kind,
                               const VarType* var_type, std::string_view last) {
  ast::TreePath out;
  if (!type_path.empty()) {
    std::string_view rest = type_path.substr(1);
    while (true) {
      auto cut = rest.find('/');
      out.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (proc_kind) out.emplace_back(ast::display(*proc_kind));
  if (var_type) {
    for (const FlagWord& f : kFlagWords) {
      if (var_type->flags.contains(f.bit)) out.emplace_back(f.word);
    }
    out.insert(out.end(), var_type->type_path.begin(), var_type->type_path.end());
  }
  if (!last.empty()) out.emplace_back(last);
  return out;
}

Parser parse_environment(error::Context& context, std::unique_ptr<lexer::TokenSource> input,
                         bool parse_proc_bodies, bool keep_initialisers) {
  Parser parser(context, std::move(input), Location::unknown());
  parser.parse_proc_bodies = parse_proc_bodies;
  parser.tree().keep_initialisers = keep_initialisers;

  if (auto failed = builtins::register_builtins(parser.tree())) {
    std::string message = "register_builtins failed\n" + failed->display();
    objtree::fatal(message);
  }

  ParseStatus<Unit> parsed = parser.tree_entries(objtree::kRoot, std::nullopt, std::nullopt, Token());
  if (!parsed.matched()) {
    DMError err = parsed.failed() ? parsed.error() : parser.describe_parse_error();
    err.set_severity(Severity::Error);
    const Location at = err.location;
    err.add_note(at, "fatal error: the parser cannot continue");
    err.add_note(at, "constant evaluation will be skipped");
    parser.fatal_error = true;
    context.register_error(std::move(err));
  }

  if (parser.proc_bodies_failed != 0) {
    const std::uint64_t total = parser.proc_bodies_ok + parser.proc_bodies_failed;
    const std::string line = fmt::format("parsed {}/{} proc bodies ({}%)\n", parser.proc_bodies_ok,
                                         total, parser.proc_bodies_ok * 100 / total);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return parser;
}

ParseStatus<Unit> Parser::tree_entries(NodeIndex current, std::optional<ProcDeclKind> proc_kind,
                                       const std::optional<VarType>& var_type, const Token& terminator) {
  const bool at_file_level = terminator.is<Token::Eof>();
  const bool in_braces = terminator.is_punct(Punctuation::RBrace);
  const std::string description =
      at_file_level || in_braces ? std::string() : "newline, '" + terminator.display() + "'";
  while (true) {
    if (!fill()) return Failure{describe_parse_error()};
    if (at_file_level)
      record("newline");
    else if (in_braces)
      record("newline, '}'");
    else
      record_owned(description);
    const Token& token = lookahead_->token;
    // The two usual terminators are told by kind; others are compared whole.
    const bool ends = token.is<Token::Eof>() ||
                      (in_braces ? token.is_punct(Punctuation::RBrace)
                                 : !at_file_level && token == terminator);
    if (ends) {
      lookahead_.reset();
      return kMatched;
    }
    if (token.is_punct(Punctuation::Semicolon)) {
      lookahead_.reset();
      continue;
    }
    ParseStatus<Unit> entry = tree_entry(current, proc_kind, var_type);
    if (entry.failed()) return entry.failure();
    if (entry.no_match()) return Failure{describe_parse_error()};
  }
}

ParseStatus<Parser::DeclaredPath> Parser::tree_path() {
  DeclaredPath path;
  ParseStatus<Unit> read = read_tree_path(path.absolute, path.segments);
  if (read.failed()) return read.failure();
  if (read.no_match()) return kNoMatch;
  return path;
}

// Inline into `read_tree_path`, which runs it for every segment of every
// declaration.
[[gnu::always_inline]] inline ParseStatus<Unit> Parser::path_segment(ast::TreePath& segments) {
  if (!fill()) return Failure{describe_parse_error()};
  const Location start = location_;
  record("identifier");
  auto* id = lookahead_->token.get_if<Token::Ident>();
  if (!id) return kNoMatch;
  segments.push_back(std::move(id->text));
  lookahead_.reset();
  if (annotations) [[unlikely]] {
    const Location end = updated_location();
    annotate(start, end.pred(), ast::Annotation{ast::Annotation::PathSegment{segments.size() - 1}});
  }
  return kMatched;
}

ParseStatus<Unit> Parser::read_tree_path(bool& absolute, ast::TreePath& segments) {
  // Separators are looked at in the slot and taken only when they are ones.
  if (!fill()) return Failure{describe_parse_error()};
  const Location start = location_;
  bool prefixed = false;
  record("'/'");
  if (const Separator lead = separator_kind(lookahead_->token); lead == Separator::Wrong) {
    context().register_error(warning(
        location(),
        fmt::format("path started by '{}', should be unprefixed", lookahead_->token.display())));
    prefixed = true;
    lookahead_.reset();
  } else if (lead == Separator::Slash) {
    absolute = true;
    prefixed = true;
    lookahead_.reset();
  }
  const Location after_prefix = location();

  ParseStatus<Unit> segment = path_segment(segments);
  if (segment.failed()) return segment.failure();
  if (segment.no_match()) {
    if (!prefixed) return kNoMatch;
    if (annotations) {
      Location open = after_prefix;
      ++open.column;
      annotate(open, open.pred(), ast::Annotation{ast::Annotation::OpenDeclaredPath{absolute, {}}});
    }
    context().register_error(DMError(location(), "path has no effect"));
    return kMatched;
  }

  while (true) {
    if (!fill()) return Failure{describe_parse_error()};
    record("'/'");
    const Separator separator = separator_kind(lookahead_->token);
    if (separator == Separator::None) {
      if (annotations) {
        const Location end = updated_location();
        annotate(start, end.pred(), ast::Annotation{ast::Annotation::DeclaredPath{absolute, segments}});
      }
      return kMatched;
    }
    if (separator == Separator::Wrong) {
      context().register_error(warning(
          location(),
          fmt::format("path separated by '{}', should be '/'", lookahead_->token.display())));
    }
    lookahead_.reset();
    const Location after_separator = location();
    ParseStatus<Unit> next_segment = path_segment(segments);
    if (next_segment.failed()) return next_segment.failure();
    if (next_segment.no_match() && annotations) {
      // A trailing separator is dropped silently.
      Location open = after_separator;
      ++open.column;
      annotate(open, open.pred(), ast::Annotation{ast::Annotation::OpenDeclaredPath{absolute, segments}});
    }
  }
}

ParseStatus<ast::VarSuffix> Parser::var_suffix() {
  ast::VarSuffix suffix;
  while (true) {
    ParseStatus<Unit> open = exact(Punctuation::LBracket);
    if (open.failed()) return open.failure();
    if (open.no_match()) return suffix;
    ParseStatus<Expression> dimension = expression_ex(false);
    if (dimension.failed()) return dimension.failure();
    suffix.dimensions.push_back(dimension.matched() ? std::optional<Expression>(dimension.take())
                                                    : std::nullopt);
    ParseStatus<Unit> close = require(exact(Punctuation::RBracket));
    if (close.failed()) return close.failure();
  }
}

ParseStatus<Unit> Parser::tree_block(NodeIndex current, std::optional<ProcDeclKind> proc_kind,
                                     const std::optional<VarType>& var_type) {
  ParseStatus<Unit> open = exact(Punctuation::LBrace);
  if (!open.matched()) return open;
  if (block_depth_ >= kMaxBlockDepth) return Failure{too_deep(location())};
  ++block_depth_;
  ParseStatus<Unit> entries = require(tree_entries(current, proc_kind, var_type, Token(Punctuation::RBrace)));
  --block_depth_;
  return entries;
}

std::size_t Parser::type_depth(NodeIndex type) {
  if (type == objtree::kRoot) return 0;
  if (type != depth_memo_.first) depth_memo_ = {type, tree().path_slashes(type)};
  return depth_memo_.second;
}

// The hint is tested inline; only a miss calls out.
[[gnu::always_inline]] inline Parser::NodeIndex Parser::step_from_root(std::size_t step,
                                                                      NodeIndex parent,
                                                                      std::string_view name,
                                                                      std::uint32_t spec) {
  if (step < root_steps_.size()) {
    // The hint holds only when it is `parent`'s child `name` (names are
    // unique among siblings) and the entry would not take over its location.
    const NodeIndex hint = root_steps_[step];
    const objtree::TypeNodes& nodes = tree().nodes;
    if (hint < nodes.size()) [[likely]] {
      const objtree::TypeNode& node = nodes[hint];
      if (node.parent == parent && spec >= node.location_specificity &&
          node.is_named(name)) [[likely]] {
        return hint;
      }
    }
  }
  return step_from_root_lookup(step, parent, name, spec);
}

Parser::NodeIndex Parser::step_from_root_lookup(std::size_t step, NodeIndex parent,
                                                std::string_view name, std::uint32_t spec) {
  if (step < root_steps_.size()) root_steps_.resize(step);
  const NodeIndex child = tree().subtype_or_add(location(), parent, name, spec);
  root_steps_.push_back(child);
  return child;
}

ParseStatus<Unit> Parser::tree_entry(NodeIndex current, std::optional<ProcDeclKind> proc_kind,
                                     std::optional<VarType> var_type) {
  const Location entry_start = updated_location();
  SegmentLease lease(segment_lists_, segment_depth_);
  ast::TreePath& segments = lease.segments();
  bool absolute = false;
  ParseStatus<Unit> parsed_path = read_tree_path(absolute, segments);
  if (!parsed_path.matched()) return parsed_path;
  const std::size_t n = segments.size();

  NodeIndex t = current;
  if (absolute) {
    if (current != objtree::kRoot) {
      context().register_error(
          warning(entry_start, fmt::format("nested absolute path inside {}", tree().path(current))));
    }
    t = objtree::kRoot;
  }
  if (segments.empty()) {
    context().register_error(DMError(location(), "what?"));
    return kMatched;
  }
  // Checked before any type is made: the path of every new type is at most
  // the context's path plus the declared segments.
  std::size_t path_length = tree().path_size(t);
  for (const std::string& segment : segments) path_length += 1 + segment.size();
  if (path_length > kMaxTypePathLength) {
    return Failure{DMError(entry_start, fmt::format("type path longer than {} bytes", kMaxTypePathLength))};
  }

  // The depth of `t` (the slashes of its path), counted when a type is first
  // looked up (most entries look none up) and kept as `t` moves down.
  std::optional<std::size_t> depth;
  // The lambdas are forced inline: each runs once per segment.
  auto depth_of_t = [&]() __attribute__((always_inline)) {
    if (!depth) depth = type_depth(t);
    return *depth;
  };
  // Steps from the root follow the previous such entry's steps while they
  // name the same types (see `root_steps_`).
  const bool from_root = t == objtree::kRoot;
  std::size_t steps = 0;
  auto subtype = [&](std::string_view word) __attribute__((always_inline)) {
    const std::uint32_t spec = specificity(depth_of_t(), n);
    return from_root ? step_from_root(steps++, t, word, spec)
                     : tree().subtype_or_add(location(), t, word, spec);
  };

  // One word of the path (or the name before a block) applied to the
  // context; a word that joins the var's type path is moved there.
  auto apply = [&](std::string& word) __attribute__((always_inline)) {
    if (is_word(word, "var")) {
      var_type = VarType{};
    } else if (var_type) {
      if (auto flag = VarTypeFlags::from_name(word)) {
        var_type->flags |= *flag;
      } else {
        var_type->type_path.push_back(std::move(word));
      }
    } else if (is_word(word, "proc")) {
      proc_kind = ProcDeclKind::Proc;
    } else if (is_word(word, "verb")) {
      proc_kind = ProcDeclKind::Verb;
    } else if (proc_kind) {
      context().register_error(DMError(location(), "cannot have sub-blocks of `proc/` block"));
    } else {
      t = subtype(word);
      depth = *depth + 1;
      proc_kind.reset();
    }
  };
  for (std::size_t i = 0; i + 1 < n; ++i) apply(segments[i]);

  // The last segment is used where it is: nothing adds to `segments` now.
  std::string& name = segments.back();
  if (is_word(name, "operator")) {
    bool named = false;
    for (const OperatorSuffix& op : kOperatorSuffixes) {
      ParseStatus<Unit> matched = exact(op.punct);
      if (matched.failed()) return matched.failure();
      if (matched.matched()) {
        name += op.text;
        named = true;
        break;
      }
    }
    if (!named) {
      ParseStatus<Unit> open = exact(Punctuation::LBracket);
      if (open.failed()) return open.failure();
      if (open.matched()) {
        ParseStatus<Unit> close = require(exact(Punctuation::RBracket));
        if (close.failed()) return close.failure();
        ParseStatus<Unit> assign = exact(Punctuation::Assign);
        if (assign.failed()) return assign.failure();
        name += assign.matched() ? "[]=" : "[]";
      }
    }
  }

  ast::VarSuffix suffix;
  if (var_type) {
    // Nearly always no '[' follows the name in the slot: it is recorded as
    // tried, as `var_suffix` would, without building an empty suffix.
    if (lookahead_ && !lookahead_->token.is_punct(Punctuation::LBracket)) [[likely]] {
      record("'['");
    } else {
      ParseStatus<ast::VarSuffix> parsed_suffix = var_suffix();
      if (parsed_suffix.failed()) return parsed_suffix.failure();
      suffix = parsed_suffix.take();
    }
  }

  // The token is looked at in the slot; only the '=' of a value is taken.
  if (!fill()) return Failure{describe_parse_error()};
  record("contents");
  const Token& token = lookahead_->token;

  // (a) A proc or verb definition.
  if (token.is_punct(Punctuation::LParen)) {
    return require(proc_params_and_body(t, proc_kind, std::move(name), entry_start, absolute));
  }

  // (b) A var with a value: a declaration, or an override of a var declared elsewhere.
  if (token.is_punct(Punctuation::Assign)) {
    lookahead_.reset();
    const Location var_location = location();
    docs::DocCollection own_docs = std::exchange(docs_following, {});
    docs::DocCollection outer_enclosing = std::exchange(docs_enclosing, {});
    ++docs_depth;
    // The value is parsed where it is made (as `expression_ex` would into
    // its result), on the stack: a tree that keeps only values may fold it
    // at once and never put it on the heap; any other moves into the box the
    // tree keeps.
    objtree::VarInit init;
    Expression parsed_value;
    const Step parsed = expression_into(parsed_value, false);
    ParseStatus<Unit> value = kMatched;
    if (parsed == Step::NoMatch) value = Failure{describe_parse_error()};
    if (parsed == Step::Failed) value = take_failure();
    ParseStatus<Unit> rest = kMatched;
    if (value.matched()) {
      if (!fill()) {
        rest = Failure{describe_parse_error()};
      } else if (no_input_specifier()) {
        // The usual end of the line is taken without a status moved about.
        ParseStatus<Unit> ended = statement_terminator();
        if (!ended.matched()) rest = require(std::move(ended));
      } else {
        auto specifier = input_specifier();  // tested in place, as its value is dropped
        if (specifier.no_match()) specifier = Failure{describe_parse_error()};
        rest = specifier.failed() ? ParseStatus<Unit>(specifier.failure()) : require(statement_terminator());
      }
    }
    --docs_depth;
    append_docs(own_docs, docs_enclosing);
    docs_enclosing = std::move(outer_enclosing);
    if (value.failed()) return value.failure();
    if (rest.failed()) return rest.failure();

    if (annotations) {
      const Location end = updated_location();
      annotate(entry_start, end.pred(),
               ast::Annotation{ast::Annotation::VarEntryPath{
                   reconstruct_path(tree().path(t), proc_kind, var_type ? &*var_type : nullptr, name)}});
    }
    init.docs = std::move(own_docs);
    init.location = var_location;
    constants::store_initialiser(tree(), name, init, std::move(parsed_value));
    if (var_type) {
      if (!suffix.dimensions.empty()) var_type->type_path.insert(var_type->type_path.begin(), "list");
      objtree::VarDecl decl{std::move(*var_type), var_location, tree().take_decl_id()};
      tree().insert_var(t, name, std::move(init), std::move(decl));
    } else {
      tree().insert_var(t, name, std::move(init), std::nullopt);
    }
    return kMatched;
  }

  // (c) A block of entries.
  if (token.is_punct(Punctuation::LBrace)) {
    apply(name);
    const Location block_start = updated_location();
    if (!proc_kind && !var_type) {
      docs::DocCollection type_docs = std::exchange(docs_following, {});
      docs::DocCollection outer_enclosing = std::exchange(docs_enclosing, {});
      ++docs_depth;
      // The entries of the block look up types under `t`: its depth, when
      // known, is remembered for them, and the outer block's is put back.
      const std::pair<NodeIndex, std::size_t> outer_depth = depth_memo_;
      if (depth) depth_memo_ = {t, *depth};
      ParseStatus<Unit> inner = require(tree_block(t, std::nullopt, std::nullopt));
      depth_memo_ = outer_depth;
      --docs_depth;
      append_docs(type_docs, docs_enclosing);
      docs_enclosing = std::move(outer_enclosing);
      if (inner.failed()) return inner.failure();
      append_docs(tree().node(t).docs, type_docs);
    } else {
      ParseStatus<Unit> inner = require(tree_block(t, proc_kind, var_type));
      if (inner.failed()) return inner.failure();
    }
    if (annotations) {
      const Location end = updated_location();
      annotate(block_start, end.pred(),
               ast::Annotation{ast::Annotation::BlockPath{
                   reconstruct_path(tree().path(t), proc_kind, var_type ? &*var_type : nullptr, "")}});
    }
    return kMatched;
  }

  // (d) Anything else ends the entry; its token stays for the caller.
  if (is_word(name, "var")) {
    context().register_error(warning(location(), "`var;` item has no effect"));
  } else if (!var_type) {
    if (is_word(name, "proc") || is_word(name, "verb")) {
      context().register_error(warning(location(), "`proc;` item has no effect"));
    } else if (proc_kind) {
      context().register_error(DMError(location(), "child of `proc/` without body"));
    } else {
      docs::DocCollection type_docs = std::exchange(docs_following, {});
      const NodeIndex declared = subtype(name);
      append_docs(tree().node(declared).docs, type_docs);
    }
  } else if (VarTypeFlags::from_name(name)) {
    context().register_error(warning(location(), fmt::format("`var/{};` item has no effect", name)));
  } else {
    docs::DocCollection var_docs = std::exchange(docs_following, {});
    if (!suffix.dimensions.empty()) var_type->type_path.insert(var_type->type_path.begin(), "list");
    if (annotations) {
      const Location end = updated_location();
      annotate(entry_start, end.pred(),
               ast::Annotation{ast::Annotation::VarEntryPath{
                   reconstruct_path(tree().path(t), proc_kind, &*var_type, name)}});
    }
    objtree::VarInit init;
    init.expression = std::move(suffix).into_initializer();
    init.docs = std::move(var_docs);
    init.location = location();
    objtree::VarDecl decl{std::move(*var_type), location(), tree().take_decl_id()};
    tree().insert_var(t, name, std::move(init), std::move(decl));
  }
  return kMatched;
}

ParseStatus<ast::Parameter> Parser::proc_parameter() {
  ast::Parameter param;
  ParseStatus<Unit> rest = exact(Punctuation::Ellipsis);
  if (rest.failed()) return rest.failure();
  if (rest.matched()) {
    param.name = "...";
    param.location = location();
    return param;
  }

  const Location param_start = updated_location();
  ParseStatus<DeclaredPath> parsed_path = require(tree_path());
  if (parsed_path.failed()) return parsed_path.failure();
  ast::TreePath segments = std::move(parsed_path.value().segments);
  if (segments.empty()) {
    context().register_error(describe_parse_error());
  } else {
    param.name = std::move(segments.back());
    segments.pop_back();
  }
  if (!segments.empty() && segments.front() == "var") {
    segments.erase(segments.begin());
    DMError hint(param_start, "'var/' is unnecessary here");
    hint.set_severity(Severity::Hint).set_errortype("var_in_proc_paramater");
    context().register_error(std::move(hint));
  }
  param.var_type.type_path = ast::split_var_flags(std::move(segments), param.var_type.flags);
  if (param.var_type.flags.is_static()) {
    context().register_error(
        warning(param_start, "'static/' has no effect here").set_errortype("static_in_proc_parameter"));
  }
  param.location = location();

  ParseStatus<ast::VarSuffix> suffix = var_suffix();
  if (suffix.failed()) return suffix.failure();
  if (!suffix.value().dimensions.empty()) {
    param.var_type.type_path.insert(param.var_type.type_path.begin(), "list");
  }

  ParseStatus<Unit> assign = exact(Punctuation::Assign);
  if (assign.failed()) return assign.failure();
  if (assign.matched()) {
    ParseStatus<Expression> value = require(expression_ex(false));
    if (value.failed()) return value.failure();
    param.default_ = value.take();
  }

  auto specifier = require(input_specifier());
  if (specifier.failed()) return specifier.failure();
  param.input_type = specifier.value().first;
  param.in_list = std::move(specifier.value().second);

  ParseStatus<Unit> semicolon = exact(Punctuation::Semicolon);
  if (semicolon.failed()) return semicolon.failure();
  if (semicolon.matched()) {
    updated_location();
    context().register_error(
        warning(location(), "Extraneous ';' in proc parameter").set_errortype("semicolon_in_proc_parameter"));
  }
  return param;
}

ParseStatus<Unit> Parser::proc_params_and_body(NodeIndex current, std::optional<ProcDeclKind> proc_kind,
                                               std::string name, Location entry_start, bool absolute) {
  ParseStatus<Unit> open = exact(Punctuation::LParen);
  if (!open.matched()) return open;
  const Location paren = location();

  std::vector<ast::Parameter> params;
  bool just_read_parameter = false;
  while (true) {
    ParseStatus<Unit> close = exact(Punctuation::RParen);
    if (close.failed()) return close.failure();
    if (close.matched()) break;
    ParseStatus<Unit> comma = exact(Punctuation::Comma);
    if (comma.failed()) return comma.failure();
    if (comma.matched()) {
      if (!just_read_parameter) return Failure{describe_parse_error()};
      just_read_parameter = false;
      continue;
    }
    if (just_read_parameter) return Failure{describe_parse_error()};
    ParseStatus<ast::Parameter> param = proc_parameter();
    if (param.failed()) return param.failure();
    if (param.no_match()) return Failure{describe_parse_error()};
    params.push_back(param.take());
    just_read_parameter = true;
  }

  // The body. Its tokens are kept only when they are going to be parsed.
  docs::DocCollection proc_docs = std::exchange(docs_following, {});
  docs::DocCollection outer_enclosing = std::exchange(docs_enclosing, {});
  ++docs_depth;
  auto restore_docs = [&] {
    --docs_depth;
    append_docs(proc_docs, docs_enclosing);
    docs_enclosing = std::move(outer_enclosing);
  };
  const Location body_start = updated_location();
  std::vector<LocatedToken> body;
  std::vector<LocatedToken>* keep = parse_proc_bodies ? &body : nullptr;

  ParseStatus<Unit> ended = statement_terminator();
  if (ended.failed()) {
    restore_docs();
    return ended.failure();
  }
  if (ended.matched()) {
    if (keep) keep->push_back({location(), Token(Punctuation::Semicolon)});
  } else {
    bool braced = false;
    ParseStatus<Unit> group = skip_any_tt(keep, braced);
    // A one-line body runs up to the next statement terminator.
    while (!group.failed() && !braced) {
      ParseStatus<Unit> terminator = statement_terminator();
      if (terminator.failed()) {
        group = terminator.failure();
        break;
      }
      if (terminator.matched()) {
        if (keep) keep->push_back({location(), Token(Punctuation::Semicolon)});
        break;
      }
      bool inner_braced = false;
      group = skip_any_tt(keep, inner_braced);
    }
    if (group.failed()) {
      restore_docs();
      return group.failure();
    }
  }
  const Location body_end = location();
  restore_docs();

  objtree::ProcCode code = objtree::ProcCode::disabled();
  if (parse_proc_bodies) {
    Parser sub(context(), std::make_unique<StoredTokens>(std::move(body)), Location::unknown());
    sub.annotations = annotations;
    ParseStatus<ast::Block> parsed = sub.block();
    if (parsed.matched()) {
      code.state = objtree::ProcCode::Code{std::make_shared<const ast::Block>(parsed.take())};
      ++proc_bodies_ok;
    } else {
      DMError err = parsed.failed() ? parsed.error() : sub.describe_parse_error();
      DMError copy = err;
      copy.cause.reset();
      context().register_error(std::move(copy));
      code.state = objtree::ProcCode::Invalid{std::move(err)};
      ++proc_bodies_failed;
    }
  }

  objtree::RegisteredProc registered =
      tree().register_proc(context(), paren, current, name, proc_kind, std::move(params), std::move(code));
  append_docs(registered.body.docs, proc_docs);

  if (annotations) {
    const ast::TreePath path = reconstruct_path(tree().path(current), proc_kind, nullptr, name);
    annotate(entry_start, body_start.pred(),
             ast::Annotation{ast::Annotation::ProcSignatureSpan{path, registered.previous_count}});
    annotate(body_start, body_end.pred(),
             ast::Annotation{ast::Annotation::ProcCodeSpan{path, registered.previous_count}});
  }

  if (!absolute && context().config.code_standards.disallow_relative_proc_definitions) {
    context().register_error(warning(paren, "relatively pathed proc defined here"));
  }
  return kMatched;
}

ParseStatus<Unit> Parser::read_any_tt(std::vector<LocatedToken>& tokens) {
  bool braced = false;
  return skip_any_tt(&tokens, braced);
}

// Reads one token or one bracketed group with an explicit stack of expected
// closers, so no depth of nesting costs stack: the innermost closer is held
// in a local and the outer ones in `closers_` (a member, so bodies cost no
// allocation once it has grown). Only the matching closer closes a group;
// other closers inside it are ordinary tokens. `braced` tells whether the
// group opened with '{'. Tokens are appended to `tokens` when given, and are
// otherwise dropped in the slot where the source built them.
ParseStatus<Unit> Parser::skip_any_tt(std::vector<LocatedToken>* tokens, bool& braced) {
  // The first token may already sit in the slot, after other descriptions.
  if (!fill()) return Failure{describe_parse_error()};
  record("anything");
  const std::optional<Punctuation> opened = closer_of(lookahead_->token);
  if (tokens) tokens->emplace_back(location(), std::move(lookahead_->token));
  lookahead_.reset();
  if (!opened) return kMatched;
  if (*opened == Punctuation::RBrace) {
    braced = true;
    // The '{' that `statement_terminator` flagged opens a body here, so it
    // explains no later error.
    set_possible_indentation_error(false);
  }
  closers_.clear();
  Punctuation innermost = *opened;

  // The slot is empty at the top of every round, so it is refilled directly.
  // Every token taken from the source clears the tried list, so "anything"
  // is recorded only where the list can be read: for the end of input (a
  // refill then fails) and for the group's last token (left for the caller).
  while (true) {
    if (tokens == nullptr) {
      // Only brackets matter here, so the source may drop everything else
      // and match brackets itself; the tokens it took were taken all the
      // same.
      Location last;
      if (input_->skip_group_into(lookahead_, last, innermost, closers_)) {
        expected_len_ = 0;
        location_ = last;
      }
      if (!take_refill()) return Failure{describe_parse_error()};
    } else if (!refill()) {
      return Failure{describe_parse_error()};
    }
    if (eof_) record("anything");
    if (const auto* punct = lookahead_->token.get_if<Token::Punct>()) {
      if (punct->value == innermost) {
        if (closers_.empty()) break;
        innermost = closers_.back();
        closers_.pop_back();
      } else if (std::optional<Punctuation> closer = closer_of(lookahead_->token)) {
        closers_.push_back(innermost);
        innermost = *closer;
      }
    }
    if (tokens) tokens->emplace_back(location(), std::move(lookahead_->token));
    lookahead_.reset();
  }
  record("anything");
  if (tokens) tokens->emplace_back(location(), std::move(lookahead_->token));
  lookahead_.reset();
  return kMatched;
}

}  // namespace tarnwick::parser
