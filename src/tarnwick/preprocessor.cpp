/*
 * Turns the files of an environment into one stream of located tokens, with directives carried out
 * and macros expanded. Input is pulled from the top of a stack of lexers and macro expansions;
 * plain tokens leave at once, and the others pass through `process`, which fills queues that are
 * emptied before more input is read. A macro body that could expand further is pushed on the stack
 * and read again, which is how nested macros work. `#if` conditions borrow the output queue as
 * their buffer and are then folded directly or by the parser. `last_location_` ties these steps
 * together, since queued tokens, expansions and most diagnostics take their place from it.
 */
#include "tarnwick/preprocessor.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "tarnwick/ast.h"
#include "tarnwick/builtins.h"
#include "tarnwick/constants.h"
#include "tarnwick/objtree.h"
#include "tarnwick/parser.h"

namespace tarnwick::preprocessor {

using lexer::Punctuation;

namespace {

// The directive names, in the order the "did you mean" suggestion tries them.
constexpr std::array<std::string_view, 11> kDirectives = {
    "if", "ifdef", "ifndef", "elif", "else", "endif", "include", "define", "undef", "warn", "error",
};

}  // namespace

// The directives by their place in `kDirectives`.
enum class Directive : std::uint8_t {
  // The order must match `kDirectives`, because `directive_of` casts an index in that table to
  // this type. `Unknown` has to stay last, where its value equals the number of names.
  If, Ifdef, Ifndef, Elif, Else, Endif, Include, Define, Undef, Warn, Error, Unknown,
};

namespace {

// Catches a name added on one side only. It compares counts, not order, so two swapped entries
// would still compile and send directives to the wrong handler.
static_assert(static_cast<std::size_t>(Directive::Unknown) == kDirectives.size());

// A name of at most seven bytes packed into one word with its length, so a
// directive's name is found by comparing words instead of texts.
constexpr std::uint64_t directive_key(std::string_view name) {
  // The length takes the top byte and the characters the seven bytes below it, the first one
  // lowest. For "if" the key is 0x0200000000006669: length 2, then 'f' (0x66) above 'i' (0x69).
  // The length keeps a name apart from the same name followed by zero bytes.
  std::uint64_t key = std::uint64_t{name.size()} << 56;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The cast to `unsigned char` matters for bytes above 0x7F: as a negative `char` they would
    // widen to a word full of ones and spoil the other bytes of the key.
    key |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  return key;
}
constexpr std::array<std::uint64_t, kDirectives.size()> kDirectiveKeys = [] {
  std::array<std::uint64_t, kDirectives.size()> keys{};
  for (std::size_t i = 0; i < kDirectives.size(); ++i) keys[i] = directive_key(kDirectives[i]);
  return keys;
}();
// An eighth character would be shifted into the byte that holds the length. The longest name now,
// "include", has seven.
static_assert(std::all_of(kDirectives.begin(), kDirectives.end(),
                          [](std::string_view d) { return d.size() < 8; }));

// The directive `name` names.
Directive directive_of(std::string_view name) {
  // `directive_key` has room for seven bytes, so longer names must be turned away before it is
  // called. No directive is that long.
  if (name.size() >= 8) return Directive::Unknown;
  const std::uint64_t key = directive_key(name);
  for (std::size_t i = 0; i < kDirectiveKeys.size(); ++i) {
    if (kDirectiveKeys[i] == key) return static_cast<Directive>(i);
  }
  return Directive::Unknown;
}

// Directives nested inside one `#if` line (a `#` in a condition starts another
// directive). Real code never does this; the limit keeps hostile input from
// recursing without bound.
constexpr std::size_t kMaxConditionNesting = 16;

// These texts appear word for word in the "unexpected token" messages that `unexpected` builds, so
// a change here changes the diagnostics users see.
constexpr std::string_view kExpectIdent = "Token::Ident(ident, _)";
constexpr std::string_view kExpectDefineName = "Token::Ident(define_name, _)";
constexpr std::string_view kExpectDefineNameWs = "Token::Ident(define_name, ws)";
constexpr std::string_view kExpectNewline = "Token::Punct(Punctuation::Newline)";
constexpr std::string_view kExpectPath = "Token::String(path)";
constexpr std::string_view kExpectText = "Token::String(text)";

// Whitespace, newlines, `#` and the end marker are layout, not content.
bool is_printable(const Token& t) {
  if (t.is<Token::Eof>()) return false;
  if (const auto* p = t.get_if<Token::Punct>()) {
    return p->value != Punctuation::Tab && p->value != Punctuation::Newline &&
           p->value != Punctuation::Space && p->value != Punctuation::Hash;
  }
  return true;
}

// Decides whether a token leaves pending doc comments waiting: `real_next` releases them at the
// first token that is not layout. The qualified call picks the overload that takes a punctuation
// value.
bool is_layout(const Token& t) {
  if (t.is<Token::Eof>()) return true;
  if (const auto* p = t.get_if<Token::Punct>()) return preprocessor::is_layout(p->value);
  return false;
}

// Path components as the file list compares them: a leading "/" is a root
// component, empty components vanish and "." counts only in first place.
std::vector<std::string_view> components(std::string_view path) {
  // "./a//b/./c" gives ".", "a", "b", "c", and "/a" gives "/", "a". A ".." is kept as an ordinary
  // component, not resolved. The views point into `path`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  // The bound is `<=` so that a path ending in "/" gets one last round with an empty component,
  // which is then dropped. `substr` accepts a start equal to the size.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && !(comp == "." && !out.empty())) out.push_back(comp);
    i = j + 1;
  }
  return out;
}

std::string parent_dir(std::string_view path) {
  return std::filesystem::path(path).parent_path().string();
}

// `dir / name` as paths join: an absolute `name`, or any `name` after an
// empty `dir`, stands alone; a separator goes between the two unless `dir`
// already ends with one.
std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty() || name.starts_with('/')) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (dir.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// `path` relative to `dir` when it lies under it, else `path` unchanged.
std::string relative_to(std::string_view path, std::string_view dir) {
  auto p = components(path);
  auto d = components(dir);
  // Whole components are compared, so "/ab/c.dm" does not count as lying under "/a", as it would
  // in a comparison of text prefixes.
  if (d.size() > p.size() || !std::equal(d.begin(), d.end(), p.begin())) return std::string(path);
  std::string out;
  for (std::size_t i = d.size(); i < p.size(); ++i) {
    // The check on the last character avoids a double separator after a root component: with an
    // empty `dir`, "/" and "x" join to "/x". With `dir` "/a/b", the path "/a/b/c/d.dm" becomes
    // "c/d.dm".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(p[i]);
  }
  // Nothing is left when `path` and `dir` are the same; the path is returned unchanged then, so
  // the result is not an empty name.
  return out.empty() ? std::string(path) : out;
}

// The extension of the final component: after its last ".", unless that "."
// begins the component.
std::optional<std::string> extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // "map.v2.dmm" gives "dmm" and "dir/.dm" gives none. A name that ends in a dot gives an empty
  // extension, which differs from having none: `include_directive` reports the two with different
  // messages.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!lexer::is_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

// The binary operators a condition of integers folds without a parser:
// every row of the parser's operator table up to `||`.
constexpr std::uint8_t kLoosestIntOperator = 8;
// Larger than every strength a caller passes as its limit, so "no operator here" ends a chain
// through the same comparison as an operator that binds too loosely.
constexpr std::uint8_t kNoIntOperator = 0xFF;
struct IntOperator {
  std::uint8_t strength = kNoIntOperator;
  ast::BinaryOp op = ast::BinaryOp::Add;
};
// The operator of each punctuation: its first row in the operator table, as
// the parser takes.
constexpr std::array<IntOperator, lexer::kPunctuationCount> kIntOperators = [] {
  // Filled explicitly: GCC 12 leaves the members of `rows{}` zero here, not
  // at their default values.
  std::array<IntOperator, lexer::kPunctuationCount> rows{};
  rows.fill(IntOperator{kNoIntOperator, ast::BinaryOp::Add});
  // Walks the table backwards so that the first row of a punctuation is written last and wins. The
  // slot is cleared for each row, so a first row that is not binary, or binds too loosely, also
  // wipes out what a later row left there.
  for (std::size_t i = parser::OPERATOR_TABLE.size(); i-- > 0;) {
    const parser::OperatorRow& row = parser::OPERATOR_TABLE[i];
    IntOperator& slot = rows[static_cast<std::size_t>(row.token)];
    slot = IntOperator{};
    if (row.kind == parser::OpKind::Binary && row.strength <= kLoosestIntOperator) {
      slot = IntOperator{row.strength, row.binary};
    }
  }
  return rows;
}();

// A condition made only of integers, parentheses and binary operators,
// folded as the parser and the folder would fold it, without building a
// parser: operators bind by the strengths of the parser's operator table
// and chains of one strength fold to the left, and every pair is folded by
// the folder itself. None when the condition holds anything else or a pair
// does not fold to an integer (a division by zero ...), so that the parser
// reads it and reports what it finds.
class IntCondition {
 public:
  // Only borrows the tokens: they must stay in place, in one contiguous run, until `fold` has
  // returned. `fold` advances the start, so an object serves for one condition.
  IntCondition(const Token* begin, const Token* end) : at_(begin), end_(end) {}

  std::optional<std::int32_t> fold() {
    std::optional<std::int32_t> value = chain(kLoosestIntOperator);
    // A chain stops at the first token that is no operator, so leftover tokens mean something this
    // class does not read, such as `1 2` or a stray `)`. The parser then gets the condition.
    if (at_ != end_) return std::nullopt;
    return value;
  }

 private:
  // Parentheses open at once; the parser's own depth limit stays far off.
  static constexpr int kMaxParens = 8;

  // Punctuation without a usable operator has a row too, with strength `kNoIntOperator`, so `rest`
  // needs no separate test for the end, a `)` or a token of another kind.
  IntOperator operator_here() const {
    if (at_ == end_) return IntOperator{};
    const auto* punct = at_->get_if<Token::Punct>();
    return punct ? kIntOperators[static_cast<std::size_t>(punct->value)] : IntOperator{};
  }

  // Reads an integer or a parenthesised chain. A unary operator is not handled, so `!1` yields
  // none and goes to the parser. A failure may leave the position and `parens_` anywhere, which
  // does no harm because the whole fold is given up.
  std::optional<std::int32_t> operand() {
    if (at_ == end_) return std::nullopt;
    if (const auto* number = at_->get_if<Token::Int>()) {
      ++at_;
      return number->value;
    }
    if (!at_->is_punct(Punctuation::LParen) || parens_ == kMaxParens) return std::nullopt;
    ++at_;
    ++parens_;
    std::optional<std::int32_t> inner = chain(kLoosestIntOperator);
    if (!inner || at_ == end_ || !at_->is_punct(Punctuation::RParen)) return std::nullopt;
    ++at_;
    --parens_;
    return inner;
  }

  // An operand and the operators after it up to strength `loosest`.
  std::optional<std::int32_t> chain(std::uint8_t loosest) {
    std::optional<std::int32_t> lhs = operand();
    return lhs ? rest(*lhs, loosest) : std::nullopt;
  }

  // Smaller strengths bind more tightly. In `10 - 2 * 3 - 1`, the `*` after 2 binds tighter than
  // the first `-`, so the inner call makes the right operand 6 and returns at the second `-`. The
  // pair folds to 4, and the next round takes 1 away, giving 3.
  std::optional<std::int32_t> rest(std::int32_t lhs, std::uint8_t loosest) {
    for (;;) {
      const IntOperator row = operator_here();
      if (row.strength > loosest) return lhs;
      ++at_;
      std::optional<std::int32_t> rhs = operand();
      if (!rhs) return std::nullopt;
      // Operators binding more tightly take the right operand first.
      for (IntOperator next = operator_here(); next.strength < row.strength;
           next = operator_here()) {
        // The limit passed down is the strength of the operator just seen, so the inner call takes
        // that whole chain and stops at anything looser. The loop then looks again, as the next
        // operator may still bind more tightly than `row`.
        rhs = rest(*rhs, next.strength);
        if (!rhs) return std::nullopt;
      }
      constants::Folded folded = folder_.binary(constants::Constant::make_int(lhs),
                                                constants::Constant::make_int(*rhs), row.op);
      // The folder may return an error or a constant that is no integer. Both end the attempt
      // without a report, because the parser reads the same tokens afterwards and reports what it
      // finds.
      const auto* constant = std::get_if<constants::Constant>(&folded);
      const std::int32_t* value = constant ? constant->as_int() : nullptr;
      if (value == nullptr) return std::nullopt;
      lhs = *value;
    }
  }

  const Token* at_;
  const Token* end_;
  int parens_ = 0;
  constants::ConstantFolder folder_;
};

// Whether a file of extension `ext` is read as code (else it is listed).
bool reads_as_code(const std::optional<std::string>& ext) {
  // The comparison is case-sensitive, so "DM" is not read as code. `include_directive` relies on
  // getting the same answer here before and after it has picked a path.
  return ext && (*ext == "dm" || *ext == "dme");
}

// A token that reading again would pass on unchanged: no identifier, no
// directive start, nothing that changes the string depth or the docs.
bool is_inert(const Token& t) {
  // Used to let a macro body skip the second reading. A kind may be added only if `real_next`
  // would do nothing with it but queue it; the interpolated string tokens, for example, must stay
  // out because they change `interp_depth_`.
  switch (t.kind()) {
    case lexer::TokenKind::Punct:
      return !t.is_punct(Punctuation::Hash);
    case lexer::TokenKind::String:
    case lexer::TokenKind::Resource:
    case lexer::TokenKind::Int:
    case lexer::TokenKind::Float:
      return true;
    default:
      return false;
  }
}

void adjust_interp_depth(std::uint32_t& depth, const Token& t) {
  if (t.is<Token::InterpStringBegin>()) {
    ++depth;
  } else if (t.is<Token::InterpStringEnd>() && depth > 0) {
    // A stray end (such as the tail of a `#warn` line holding "[") must not
    // wrap the counter round.
    --depth;
  }
}

// Gives an error made before the file had its number the right file, in its notes as well as its
// own location. Lines and columns are kept.
DMError relocated(DMError err, FileId file) {
  err.location.file = file;
  for (auto& note : err.notes) note.location.file = file;
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Define and DefineMap

const std::vector<Token>& Define::subst() const {
  // Both kinds of macro hold a body, so callers can ask for it without knowing the kind. The
  // written-out return type keeps the lambda from returning a copy.
  return std::visit([](const auto& d) -> const std::vector<Token>& { return d.subst; }, value);
}

const docs::DocCollection& Define::docs() const {
  return std::visit([](const auto& d) -> const docs::DocCollection& { return d.docs; }, value);
}

// Definitions of one name are stacked and the new one goes on top. The result is the location of
// the one it covers, or none when the name has no live definition, even if it had one before.
std::optional<Location> DefineMap::insert(std::string name, Location location, Define define) {
  // The hash and the filter entry must be made while `name` still holds its text, as the text is
  // moved into the record below.
  const std::uint64_t hash = hash_name(name);
  Record* record = find(name, hash);
  if (record == nullptr) {
    filter_.add(name);
    // Keeps at least half the slots empty, which keeps probe runs short and makes sure that `find`
    // meets an empty slot and stops. The table grows before the record is added, since
    // `grow_table` places every record in `records_` and would otherwise enter the new one twice.
    if ((records_.size() + 1) * 2 > slots_.size()) grow_table();
    records_.push_back(Record{std::move(name), hash, {}});
    // Taken after the push, the size is the new record's index plus one. Zero is left to mean an
    // empty slot.
    place(hash, static_cast<std::uint32_t>(records_.size()));
    if (records_.size() * kFilterBitsPerName > filter_.size()) grow_filter();
    record = &records_.back();
  }
  std::optional<Location> previous;
  if (!record->stack.empty()) previous = record->stack.back().location;
  record->stack.push_back(DefineEntry{location, std::move(define)});
  return previous;
}

void DefineMap::grow_filter() {
  // The larger filter starts out empty, so every name is added again from the records. These
  // include names whose definitions have all been removed, as records are never dropped.
  filter_.reset(filter_.size() * 2);
  for (const Record& record : records_) filter_.add(record.name);
}

void DefineMap::grow_table() {
  slots_.assign(std::max(kFirstSlots, slots_.size() * 2), Slot{});
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // The stored hashes spare hashing the names again. The records stay where they are and only
    // the slots are rebuilt.
    place(records_[i].hash, static_cast<std::uint32_t>(i + 1));
  }
}

void DefineMap::place(std::uint64_t hash, std::uint32_t record) {
  // Masking stands in for a remainder and works only for a slot count that is a power of two.
  // Doubling keeps that true, so `kFirstSlots` must be one as well.
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (slots_[i].record != 0) i = (i + 1) & mask;
  // The low bits of the hash pick the slot and the high 32 bits are kept as a tag, so lookups can
  // pass over most other names without touching their records.
  slots_[i] = Slot{static_cast<std::uint32_t>(hash >> 32), record};
}

// Probes from the slot the hash picks until the name or an empty slot turns up. Names are compared
// only when the tags agree. Because `pop` leaves its record and slot in place, a probe run is
// never broken by an `#undef`.
const DefineMap::Record* DefineMap::find(std::string_view name, std::uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot slot = slots_[i];
    if (slot.record == 0) return nullptr;
    if (slot.tag == tag) {
      const Record& record = records_[slot.record - 1];
      if (record.name == name) return &record;
    }
  }
}

const DefineEntry* DefineMap::find_live(std::string_view name) const {
  const Record* record = find(name, hash_name(name));
  // A record with an empty stack belongs to a name that was undefined again, and counts as not
  // defined.
  if (record == nullptr || record->stack.empty()) return nullptr;
  return &record->stack.back();
}

// Takes off only the newest definition. After `#define A 1`, `#define A 2` and `#undef A`, the
// first one is on top of the stack again.
std::optional<DefineEntry> DefineMap::pop(std::string_view name) {
  Record* record = find(name, hash_name(name));
  if (record == nullptr || record->stack.empty()) return std::nullopt;
  DefineEntry entry = std::move(record->stack.back());
  record->stack.pop_back();
  return entry;
}

// Returns a reference in either case, to a shared empty list for a name never defined. A reference
// into a record may dangle once another name is inserted, since the records can move.
const std::vector<DefineEntry>& DefineMap::stack(std::string_view name) const {
  static const std::vector<DefineEntry> kEmpty;
  const Record* record = find(name, hash_name(name));
  return record == nullptr ? kEmpty : record->stack;
}

// Lists every name ever inserted, in order of first insertion, including those with no live
// definition left. The views point into the records, so take them afresh after an insertion.
std::vector<std::string_view> DefineMap::names() const {
  std::vector<std::string_view> out;
  out.reserve(records_.size());
  for (const Record& record : records_) out.push_back(record.name);
  return out;
}

// ---------------------------------------------------------------------------
// IncludeStack

std::optional<LocatedToken> IncludeStack::next() {
  // Reads across boundaries: a finished expansion or file is popped and reading goes on below it.
  // Directives and macro arguments use this form, so an argument list may begin in a macro body
  // and end in the text after the call.
  std::optional<LocatedToken> out;
  while (!stack_.empty()) {
    Include& top = stack_.back();
    if (auto* e = std::get_if<Include::Expansion>(&top.value)) {
      if (e->next < e->tokens.size()) {
        out.emplace(e->location, std::move(e->tokens[e->next++]));
        return out;
      }
    } else {
      std::get<Include::File>(top.value).lexer.next_into(out);
      if (out) return out;
    }
    pop();
  }
  return out;
}

std::optional<LocatedToken> IncludeStack::next_of_top() {
  std::optional<LocatedToken> out;
  next_of_top_into(out);
  return out;
}

// Unlike `next`, stops at the end of a file and leaves that file on the stack, so the caller can
// handle the end itself. Finished expansions are popped without notice. An empty result therefore
// means either that the top is a file that has ended or that the stack is empty.
void IncludeStack::next_of_top_into(std::optional<LocatedToken>& out) {
  while (!stack_.empty()) {
    auto* e = std::get_if<Include::Expansion>(&stack_.back().value);
    if (e == nullptr) {
      std::get<Include::File>(stack_.back().value).lexer.next_into(out);
      return;
    }
    if (e->next < e->tokens.size()) {
      out.emplace();
      out->location = e->location;
      // The token is moved out, so an expansion can be read only once. This is why
      // `push_expansion` takes a token list of its own and not a reference to a macro's body.
      out->token = std::move(e->tokens[e->next++]);
      return;
    }
    pop();
  }
}

Location IncludeStack::location() const {
  if (stack_.empty()) return Location::unknown();
  const Include& top = stack_.back();
  // Tokens of an expansion have no place of their own in a file; they all report the place where
  // the macro was used.
  if (const auto* e = std::get_if<Include::Expansion>(&top.value)) return e->location;
  return std::get<Include::File>(top.value).lexer.location();
}

// Skips the expansions on top, so a macro body sees the file that is using the macro, not the one
// that defined it. The pointer refers into the stack and must not be kept across a push or a pop.
const Include::File* IncludeStack::current_file() const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (const auto* f = std::get_if<Include::File>(&it->value)) return f;
  }
  return nullptr;
}

// Abandons everything still unread of the current macro use, up to the nearest file. Reading then
// goes on after the use.
void IncludeStack::drop_expansions() {
  while (top_is_expansion()) pop();
}

// ---------------------------------------------------------------------------
// Construction

Preprocessor::Created Preprocessor::for_environment(Context& context, std::string path) {
  DefineMap defines;
  builtins::default_defines(defines);
  return for_environment(context, std::move(path), std::move(defines));
}

Preprocessor::Created Preprocessor::for_environment(Context& context, std::string path,
                                                    DefineMap defines) {
  return for_environment(context, std::move(path), std::move(defines),
                         std::make_shared<DiskFileSource>());
}

Preprocessor::Created Preprocessor::for_environment(Context& context, std::string path,
                                                    DefineMap defines,
                                                    std::shared_ptr<const FileSource> files) {
  // The file is registered before it is read, so that a read failure already carries its number.
  std::optional<FileId> id = context.file_list.register_file(path);
  if (!id) return DMError(Location::unknown(), "file limit of 65534 exceeded");
  FileReadResult read = files->read(*id, path);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) return std::move(failure->error);
  return std::make_unique<Preprocessor>(context, std::move(path), *id,
                                        std::move(std::get<lexer::FileText>(read)),
                                        std::move(defines), std::move(files));
}

// `environment_dir_` is computed from the member, because the parameter of the same content has
// been moved from by then. Members are initialised in the order of their declaration, so
// `environment_path_` has to be declared first.
Preprocessor::Preprocessor(Context& context, std::string environment_path, FileId environment_file,
                           lexer::FileText bytes, DefineMap defines,
                           std::shared_ptr<const FileSource> files)
    : context_(context),
      files_(std::move(files)),
      environment_path_(std::move(environment_path)),
      environment_file_(environment_file),
      environment_dir_(parent_dir(environment_path_)),
      defines_(std::move(defines)) {
  include_stack_.push(Include{Include::File{
      environment_file_, environment_path_,
      lexer::Lexer::owning(context_, environment_file_, std::move(bytes))}});
  refresh_quiet();
}

// ---------------------------------------------------------------------------
// Token source

std::optional<LocatedToken> Preprocessor::next() {
  std::optional<LocatedToken> got;
  next_into(got);
  return got;
}

void Preprocessor::next_into(std::optional<LocatedToken>& got) {
  step(got);
  refresh_quiet();
}

// For a caller that has already read a raw token into `got`. That token is handled exactly as
// `step` would handle it, and more input is read only if it was used up without giving a result.
void Preprocessor::continue_after(std::optional<LocatedToken>& got) {
  if (!take_read(got)) step(got);
  refresh_quiet();
}

// The loop below runs once per token; everything rarer than "a token that
// passes unchanged" lives in the out-of-line helpers after it, which keeps
// the loop's own frame small.
void Preprocessor::step(std::optional<LocatedToken>& got) {
  for (;;) {
    // The queues go first, since they hold what earlier input produced. It also means that the
    // queue is empty whenever a new token is read, and `evaluate_inner` depends on that when it
    // gathers a condition there.
    if (!docs_ready_.empty() || !output_.empty()) {
      take_queued(got);
      return;
    }
    if (ended_) return;

    if (lexer::Lexer* lexer = include_stack_.top_lexer()) {
      lexer->next_into(got);
    } else {
      include_stack_.next_of_top_into(got);
    }
    // True means that `got` is the answer, or is empty because all input has ended. False means
    // that the token was used up, perhaps leaving something in the queues, so the loop starts
    // over.
    if (take_read(got)) return;
  }
}

inline bool Preprocessor::take_read(std::optional<LocatedToken>& got) {
  if (!got) return input_ended();
  last_location_ = got->location;
  Token& token = got->token;
  const DefineEntry* entry = nullptr;
  if (is_blank_or_line_end(token)) {
    // Whitespace and line breaks, nearly half of all tokens: not printable,
    // and passed on as they are unless the region is inactive.
    if (!disabled()) return true;
    got.reset();  // nothing inside an inactive region
    return false;
  } else {
    // Comes before the test for an inactive region, so printable tokens that are about to be
    // skipped are noted too.
    if (is_printable(token)) note_printable(got->location);
    if (disabled()) {
      // Inside an inactive region only a directive does anything.
      if (!token.is_punct(Punctuation::Hash)) {
        got.reset();
        return false;
      }
    } else if (const auto* ident = token.get_if<Token::Ident>()) {
      // Most tokens pass unchanged: hand them on without the output queue.
      if (docs_pending_.empty() && interp_depth_ == 0 && !is_special_name(ident->text)) {
        // Kept and handed to `process` so that the macro is not looked up twice. Going straight to
        // `expand` skips nothing that `real_next` would do, since no docs are waiting and no
        // interpolated string is open.
        entry = defines_.get(ident->text);
        if (entry == nullptr) return true;
      }
    } else if (passes_unchanged(token)) {
      return true;
    }
  }
  process(got, entry);
  return false;
}

void Preprocessor::take_queued(std::optional<LocatedToken>& got) {
  // Docs leave before queued tokens, so a doc comment reaches the consumer ahead of the token that
  // released it. Each keeps its own location, while tokens from `output_` take the location of the
  // last token read.
  if (!docs_ready_.empty()) {
    Pending doc = std::move(docs_ready_.front());
    docs_ready_.pop_front();
    got.emplace(doc.location, std::in_place_type<Token::DocComment>, std::move(doc.comment));
    return;
  }
  // Assigned into the slot's empty token: one move of the variant.
  got.emplace();
  got->location = last_location_;
  got->token = std::move(output_.front());
  output_.pop_front();
}

bool Preprocessor::input_ended() {
  if (!include_stack_.empty()) {
    // The top must be a file here, as finished expansions are popped during reading. Open
    // conditionals are not checked at this point, so an `#if` may be closed in another file; only
    // the end of all input reports those left open.
    include_stack_.pop();  // a file has ended
    return false;
  }
  ended_ = true;
  while (std::optional<Conditional> open = pop_conditional()) {
    context_.register_error(DMError(open->location, "unterminated #if/#ifdef"));
  }
  return true;
}

void Preprocessor::process(std::optional<LocatedToken>& got, const DefineEntry* entry) {
  std::optional<DMError> err =
      entry != nullptr ? expand(std::move(*got->token.get_if<Token::Ident>()), *entry)
                       : real_next(std::move(*got), false);
  // The token was moved from or used up, and any result is waiting in the queues. The slot must be
  // empty before `step` reads into it again.
  got.reset();
  if (err) context_.register_error(std::move(*err));
}

void Preprocessor::note_interp_ident(std::string_view name) {
  // A later use of the same name replaces the earlier one, so the warning from
  // `check_danger_ident` points to the latest use.
  interp_idents_.insert_or_assign(std::string(name), last_location_);
}

bool Preprocessor::passes_unchanged(const Token& t) const {
  switch (t.kind()) {
    case lexer::TokenKind::Punct:
      if (t.is_punct(Punctuation::Hash)) return false;
      // Layout passes even while docs are waiting, so a line break between a doc comment and the
      // item after it does not release the comment.
      return is_layout(t) || docs_pending_.empty();
    case lexer::TokenKind::String:
    case lexer::TokenKind::Resource:
    case lexer::TokenKind::Int:
    case lexer::TokenKind::Float:
      return docs_pending_.empty();
    default:
      return false;
  }
}

void Preprocessor::release_docs() {
  while (!docs_pending_.empty()) {
    docs_ready_.push_back(std::move(docs_pending_.front()));
    docs_pending_.pop_front();
  }
}

// Directives read their own newline from the input, so one is queued in its place and the consumer
// still sees the line end.
void Preprocessor::pass_newline() { output_.emplace_back(Punctuation::Newline); }

// `active` tells whether this branch is read, and `taken` whether any branch of the chain has been
// read so far. `inactive_` counts the inactive entries, so an active branch inside a skipped
// region does not switch reading on again.
void Preprocessor::push_conditional(Location location, bool active, bool taken) {
  conditionals_.push_back(Conditional{location, active, taken});
  if (!active) ++inactive_;
}

std::optional<Conditional> Preprocessor::pop_conditional() {
  if (conditionals_.empty()) return std::nullopt;
  Conditional c = conditionals_.back();
  conditionals_.pop_back();
  if (!c.active) --inactive_;
  // Records the range that the branch covered, from its opening to the last token read, and
  // whether it was active. `#elif` and `#else` pop as well, so each branch of a chain gets a range
  // of its own.
  ifdef_closed_.emplace_back(interval_tree::Interval<Location>{c.location, last_location_}, c.active);
  return c;
}

const IfdefHistory& Preprocessor::ifdef_history() const {
  // Closed ranges are gathered in a plain list and enter the interval tree only when somebody
  // asks. The list is cleared afterwards, so that a second call does not insert them twice.
  for (const auto& [interval, active] : ifdef_closed_) ifdef_history_.insert(interval, active);
  ifdef_closed_.clear();
  return ifdef_history_;
}

bool Preprocessor::is_environment(const Include::File* file) const {
  // Both paths are normalised first, so that different spellings of one path can match. Without a
  // current file the answer is no.
  return file != nullptr && error::normalise_path_key(file->path) ==
                                error::normalise_path_key(environment_path_);
}

DMError Preprocessor::unexpected(const std::optional<LocatedToken>& token,
                                 std::string_view expected) const {
  if (!token) return DMError(input_location(), "unexpected EOF");
  return DMError(input_location(), fmt::format("unexpected token {}, expecting {}",
                                               token->token.debug_text(), expected));
}

std::optional<DMError> Preprocessor::real_next(LocatedToken&& located, bool inside_condition) {
  Token& token = located.token;
  if (token.is_punct(Punctuation::Hash)) return directive(!inside_condition && disabled());
  // Tokens of a condition go on even in an inactive region; `evaluate_inner` throws the result
  // away there.
  if (!inside_condition && disabled()) return std::nullopt;

  if (auto* ident = token.get_if<Token::Ident>()) {
    release_docs();
    if (interp_depth_ > 0) note_interp_ident(ident->text);
    if (ident->text == "__FILE__") {
      const Include::File* file = include_stack_.current_file();
      output_.emplace_back(Token::String{file ? file->path : std::string()});
      return std::nullopt;
    }
    if (ident->text == "__LINE__") {
      output_.emplace_back(Token::Int{static_cast<std::int32_t>(last_location_.line)});
      return std::nullopt;
    }
    const std::size_t n = output_.size();
    // Keeps the name in `defined(NAME)` as it is. With `NAME` defined as 1 it would otherwise
    // become `defined(1)`, and the name to look up would be lost.
    if (n >= 2 && output_[n - 2].is_ident("defined") &&
        output_[n - 1].is_punct(Punctuation::LParen)) {
      output_.push_back(std::move(token));
      return std::nullopt;
    }
    if (const DefineEntry* entry = defines_.get(ident->text)) {
      return expand(std::move(*ident), *entry);
    }
    output_.push_back(std::move(token));
    return std::nullopt;
  }
  if (auto* doc = token.get_if<Token::DocComment>()) {
    // Held back until it is known what follows: a `#define` takes the waiting docs for its macro,
    // and any other content releases them into the stream.
    docs_pending_.push_back(Pending{last_location_, std::move(doc->comment)});
    return std::nullopt;
  }
  adjust_interp_depth(interp_depth_, token);
  if (!is_layout(token)) release_docs();
  output_.push_back(std::move(token));
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Directives

std::optional<DMError> Preprocessor::directive(bool disabled) {
  std::optional<LocatedToken> name_token = include_stack_.next();
  const auto* ident = name_token ? name_token->token.get_if<Token::Ident>() : nullptr;
  if (ident == nullptr) return unexpected(name_token, kExpectIdent);
  const std::string_view name = ident->text;

  const Directive kind = directive_of(name);
  switch (kind) {
    case Directive::If:
    case Directive::Ifdef:
    case Directive::Ifndef:
    case Directive::Elif:
    case Directive::Else:
    case Directive::Endif:
      // Conditionals are handled in inactive regions too. If a nested `#if` were skipped, its
      // `#endif` would close the outer one.
      return conditional_directive(kind, name);
    case Directive::Include:
    case Directive::Undef:
    case Directive::Warn:
    case Directive::Error:
      // Never executed inside an inactive region.
      if (disabled) {
        pass_newline();
        return std::nullopt;
      }
      if (kind == Directive::Include) return include_directive();
      if (kind == Directive::Undef) return undef_directive();
      return message_directive(name);
    default:
      break;
  }
  if (kind == Directive::Define) {
    if (!disabled) return define_directive();
    // The rest of the line is read here and not left to `step`, because a body such as `#x` would
    // be taken for the start of a directive, even in an inactive region.
    for (;;) {
      std::optional<LocatedToken> t = include_stack_.next();
      if (!t) return DMError(input_location(), "unexpected EOF");
      if (t->token.is_punct(Punctuation::Newline)) break;
    }
    pass_newline();
    return std::nullopt;
  }

  std::string message = "unknown directive: #" + std::string(name);
  std::string_view suggestion;
  for (std::string_view known : kDirectives) {
    // Keeps the longest known name that the unknown one begins with: for "ifdefined" that is
    // "ifdef", not "if".
    if (name.starts_with(known) && known.size() > suggestion.size()) suggestion = known;
  }
  if (!suggestion.empty()) fmt::format_to(std::back_inserter(message), ", did you mean #{}", suggestion);
  return DMError(last_location_, std::move(message));
}

std::optional<DMError> Preprocessor::conditional_directive(Directive kind, std::string_view name) {
  // Reports a failed condition and counts it as false, so that the caller still pushes its entry
  // and the matching `#endif` finds one.
  auto condition = [&]() -> bool {
    std::variant<bool, DMError> c = evaluate_inner();
    if (auto* err = std::get_if<DMError>(&c)) {
      context_.register_error(std::move(*err));
      return false;
    }
    return std::get<bool>(c);
  };

  if (kind == Directive::If) {
    // Evaluated before the push, so that `disabled()` inside tells the state of the surrounding
    // region and not that of this branch.
    const bool c = condition();
    push_conditional(last_location_, c, c);
    pass_newline();
    return std::nullopt;
  }
  if (kind == Directive::Ifdef || kind == Directive::Ifndef) {
    std::optional<LocatedToken> t = include_stack_.next();
    const auto* ident = t ? t->token.get_if<Token::Ident>() : nullptr;
    if (ident == nullptr) return unexpected(t, kExpectDefineName);
    const std::string_view define_name = ident->text;  // `t` outlives it
    std::optional<LocatedToken> end = include_stack_.next();
    if (!end || !end->token.is_punct(Punctuation::Newline)) return unexpected(end, kExpectNewline);
    const bool defined = define_name == "__MAIN__"
                             ? is_environment(include_stack_.current_file())
                             : defines_.contains(define_name);
    const bool active = kind == Directive::Ifdef ? defined : !defined;
    push_conditional(last_location_, active, active);
    pass_newline();
    return std::nullopt;
  }

  std::optional<Conditional> popped = pop_conditional();
  if (!popped) return DMError(last_location_, fmt::format("unmatched #{}", name));
  if (kind == Directive::Elif) {
    // Evaluated even when an earlier branch was taken, because this is also what reads the line up
    // to its newline. The previous branch has been popped, so its state does not switch the
    // evaluation off.
    const bool c = condition();
    // For `#if 0`, `#elif 1`, `#elif 1`, `#else`, the active flags come out as false, true, false,
    // false: the first `#elif` sets `branch_taken`, and that keeps the later branches off.
    push_conditional(last_location_, !popped->branch_taken && c, popped->branch_taken || c);
  } else if (kind == Directive::Else) {
    push_conditional(last_location_, !popped->branch_taken, true);
  }
  pass_newline();
  return std::nullopt;
}

std::variant<bool, DMError> Preprocessor::evaluate_inner() {
  const Location start = last_location_;
  if (condition_nesting_ >= kMaxConditionNesting) {
    return DMError(start, "too many directives nested in one #if condition");
  }
  // Must be lowered again on every way out past this point. The loop below registers errors and
  // does not return them, so it cannot leave early.
  ++condition_nesting_;
  while (std::optional<LocatedToken> t = include_stack_.next()) {
    last_location_ = t->location;
    if (t->token.is_punct(Punctuation::Newline)) break;
    // Expands macros and leaves the result in `output_`. An error costs only the token it arose
    // from, and the rest of the line is still read.
    if (std::optional<DMError> err = real_next(std::move(*t), true)) {
      context_.register_error(std::move(*err));
    }
  }
  --condition_nesting_;
  // In a skipped region the condition has no meaning and may name unknown macros, so it is dropped
  // without being parsed.
  if (disabled()) {
    output_.clear();
    return false;
  }
  // A lone number (`#if 0`, or a flag macro defined as 1), or numbers and
  // operators only (`#if DM_VERSION >= 515`), fold without a parser.
  if (std::optional<std::int32_t> value = IntCondition(output_.begin(), output_.end()).fold()) {
    output_.clear();
    return *value != 0;
  }
  std::vector<Token> tokens;
  tokens.reserve(output_.size());
  for (Token& t : output_) tokens.push_back(std::move(t));
  output_.clear();
  return evaluate_condition(std::move(tokens), start);
}

std::optional<DMError> Preprocessor::include_directive() {
  std::optional<LocatedToken> t = include_stack_.next();
  auto* text_token = t ? t->token.get_if<Token::String>() : nullptr;
  if (text_token == nullptr) return unexpected(t, kExpectPath);
  std::string text = std::move(text_token->text);
  std::optional<LocatedToken> end = include_stack_.next();
  if (!end || !end->token.is_punct(Punctuation::Newline)) return unexpected(end, kExpectNewline);

  // Backslashes in the path are turned into slashes, since the path functions above split on "/"
  // only.
  std::replace(text.begin(), text.end(), '\\', '/');
  // A file to be read as code is read as it is looked for (one open, no
  // separate look-up by path); `read` then holds what the taken candidate
  // gave, as the extension below is that candidate's.
  std::optional<FileReadResult> read;
  auto found = [&](const std::string& candidate) {
    if (reads_as_code(extension_of(candidate))) {
      read = files_->read_if_exists(error::kUnknownFile, candidate);
      return read.has_value();
    }
    return files_->exists(candidate);
  };
  std::optional<std::string> taken;
  // The directory of the including file is tried first, then that of the environment. A name found
  // in both is taken from the first.
  if (const Include::File* file = include_stack_.current_file()) {
    std::string candidate = join(directory_of(*file), text);
    if (found(candidate)) taken = std::move(candidate);
  }
  if (!taken) {
    std::string candidate = join(environment_dir_, text);
    if (found(candidate)) taken = std::move(candidate);
  }
  if (!taken) {
    context_.register_error(
        DMError(last_location_, "failed to find #include " + lexer::debug_quote(text)));
    return std::nullopt;
  }

  std::optional<std::string> ext = extension_of(*taken);
  if (!ext) {
    context_.register_error(DMError(last_location_, "filename has no extension"));
  } else if (*ext == "dmm") {
    dmm_files_.push_back(std::move(*taken));
  } else if (*ext == "dmf") {
    dmf_files_.push_back(std::move(*taken));
  } else if (*ext == "dms") {
    dms_files_.push_back(std::move(*taken));
  } else if (reads_as_code(ext)) {
    // `read` holds a value here, because `found` applied the same extension test to the same path
    // and only accepts a code file it has read.
    include_file(std::move(*taken), std::move(*read));
  } else {
    context_.register_error(
        DMError(last_location_, "unknown extension " + lexer::debug_quote(*ext)));
  }
  return std::nullopt;
}

const std::string& Preprocessor::directory_of(const Include::File& file) {
  // Starts out right for the empty path, whose directory is empty.
  if (included_from_ != file.path) {
    included_from_ = file.path;
    included_from_dir_ = parent_dir(file.path);
  }
  return included_from_dir_;
}

void Preprocessor::include_file(std::string path, FileReadResult read) {
  // The file was read before its number is known; a read failure is moved to
  // that number once registered.
  if (auto* failure = std::get_if<FileReadFailure>(&read);
      failure && failure->stage == FileReadFailure::Stage::Open) {
    context_.register_error(
        DMError(last_location_, "failed to open file: #include " + lexer::debug_quote(path))
            .with_boxed_cause(failure->cause));
    return;
  }
  std::optional<FileId> id =
      context_.file_list.register_file(relative_to(path, environment_dir_));
  if (!id) {
    context_.register_error(DMError(last_location_, "file limit of 65534 exceeded"));
    return;
  }
  // A file already included is not read in again; the second attempt gives a warning with a note
  // on the first. The first site is kept, so every later duplicate points to it.
  if (auto site = include_sites_.find(*id); site != include_sites_.end()) {
    context_.register_error(
        DMError(last_location_, "duplicate #include " + lexer::debug_quote(path))
            .set_severity(error::Severity::Warning)
            .set_errortype("duplicate_include")
            .add_note(site->second, "previously included here"));
    return;
  }
  include_sites_.emplace(*id, last_location_);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) {
    context_.register_error(relocated(std::move(failure->error), *id));
    return;
  }
  // Queued before the push, and the queue is emptied before the new lexer is read, so the line of
  // the `#include` ends before the first token of the file.
  pass_newline();
  include_stack_.push(Include{Include::File{
      *id, std::move(path),
      lexer::Lexer::owning(context_, *id, std::move(std::get<lexer::FileText>(read)))}});
}

std::optional<DMError> Preprocessor::message_directive(std::string_view name) {
  std::optional<LocatedToken> t = include_stack_.next();
  const auto* text = t ? t->token.get_if<Token::String>() : nullptr;
  if (text == nullptr) {
    // The rest of such a line, when it is no plain string, is ordinary input.
    if (t) adjust_interp_depth(interp_depth_, t->token);
    return unexpected(t, kExpectText);
  }
  DMError diagnostic(last_location_, fmt::format("#{} {}", name, text->text));
  diagnostic.set_severity(name == "warn" ? error::Severity::Warning : error::Severity::Error);
  context_.register_error(std::move(diagnostic));
  pass_newline();
  return std::nullopt;
}

// Looks for a use of the name inside an interpolated string noted by `note_interp_ident`. The
// warning is placed at that use, not at the directive.
void Preprocessor::check_danger_ident(std::string_view name, std::string_view kind) {
  auto it = interp_idents_.find(std::string(name));
  if (it == interp_idents_.end()) return;
  context_.register_error(
      DMError(it->second, fmt::format("macro {} used immediately before being {}:",
                                      lexer::debug_quote(name), kind))
          .set_severity(error::Severity::Warning));
}

std::optional<DMError> Preprocessor::define_directive() {
  docs::DocCollection docs;
  // Docs waiting from before the directive become the macro's first docs. Those found on the line
  // itself are added after them.
  for (Pending& p : docs_pending_) docs.push(std::move(p.comment));
  docs_pending_.clear();

  std::optional<LocatedToken> name_token = include_stack_.next();
  auto* ident = name_token ? name_token->token.get_if<Token::Ident>() : nullptr;
  if (ident == nullptr) return unexpected(name_token, kExpectDefineNameWs);
  std::string name = std::move(ident->text);
  const bool whitespace = ident->whitespace;
  const Location name_location = name_token->location;
  check_danger_ident(name, "defined");

  std::optional<LocatedToken> t = include_stack_.next();
  if (!t) return DMError(input_location(), "unexpected EOF");

  std::optional<Define::FunctionLike> function;
  std::vector<Token> subst;
  bool body_done = false;
  if (auto* doc = t->token.get_if<Token::DocComment>()) {
    docs.push(std::move(doc->comment));
  } else if (t->token.is_punct(Punctuation::LParen) && !whitespace) {
    Define::FunctionLike f;
    for (;;) {
      std::optional<LocatedToken> p = include_stack_.next();
      if (!p) return DMError(input_location(), "unexpected EOF");
      // Each round expects a name or an ellipsis first, so an empty list `()` is reported as
      // malformed. A bare `...` gets the name `__VA_ARGS__`; `rest...` keeps its own name and sets
      // the flag at the separator below.
      if (auto* param = p->token.get_if<Token::Ident>()) {
        f.params.push_back(std::move(param->text));
      } else if (p->token.is_punct(Punctuation::Ellipsis)) {
        f.params.emplace_back("__VA_ARGS__");
        f.variadic = true;
      } else {
        return DMError(input_location(), "malformed macro parameters, expected name");
      }
      std::optional<LocatedToken> sep = include_stack_.next();
      if (!sep) return DMError(input_location(), "unexpected EOF");
      if (sep->token.is_punct(Punctuation::Comma)) {
        if (f.variadic) {
          return DMError(input_location(), "only the last parameter of a macro may be variadic");
        }
        continue;
      }
      if (sep->token.is_punct(Punctuation::RParen)) break;
      if (sep->token.is_punct(Punctuation::Ellipsis)) {
        f.variadic = true;
        std::optional<LocatedToken> close = include_stack_.next();
        if (!close) return DMError(input_location(), "unexpected EOF");
        if (!close->token.is_punct(Punctuation::RParen)) {
          return DMError(input_location(), "only the last parameter of a macro may be variadic");
        }
        break;
      }
      return DMError(input_location(), "malformed macro parameters, expected comma");
    }
    function = std::move(f);
  } else if (t->token.is_punct(Punctuation::Newline)) {
    body_done = true;
  } else {
    subst.push_back(std::move(t->token));
  }

  // The body is stored as read, without expanding anything. Macros named in it are looked up at
  // each use and follow the definitions in force by then.
  while (!body_done) {
    std::optional<LocatedToken> b = include_stack_.next();
    if (!b) return DMError(input_location(), "unexpected EOF");
    if (b->token.is_punct(Punctuation::Newline)) break;
    if (auto* doc = b->token.get_if<Token::DocComment>()) {
      docs.push(std::move(doc->comment));
    } else {
      subst.push_back(std::move(b->token));
    }
  }

  // `DEBUG` counts only when the environment file itself defines it. Elsewhere the line is read in
  // full and then ignored.
  if (name == "DEBUG" && !is_environment(include_stack_.current_file())) {
    pass_newline();
    return std::nullopt;
  }
  Define define = function ? Define(Define::FunctionLike{std::move(function->params),
                                                         function->variadic, std::move(subst),
                                                         std::move(docs)})
                           : Define(Define::ObjectLike{std::move(subst), std::move(docs)});
  // A redefinition is stacked on the old one and gives a warning, except for `FILE_DIR`, which may
  // be defined repeatedly.
  if (std::optional<Location> previous = defines_.insert(name, name_location, std::move(define));
      previous && name != "FILE_DIR") {
    context_.register_error(DMError(name_location, "macro redefined: " + name)
                                .set_severity(error::Severity::Warning)
                                .set_errortype("macro_redefined")
                                .add_note(*previous, "previous definition of " + name));
  }
  pass_newline();
  return std::nullopt;
}

std::optional<DMError> Preprocessor::undef_directive() {
  std::optional<LocatedToken> name_token = include_stack_.next();
  const auto* ident = name_token ? name_token->token.get_if<Token::Ident>() : nullptr;
  if (ident == nullptr) return unexpected(name_token, kExpectDefineName);
  const std::string name = ident->text;
  const Location name_location = name_token->location;
  check_danger_ident(name, "undefined");
  std::optional<LocatedToken> end = include_stack_.next();
  if (!end || !end->token.is_punct(Punctuation::Newline)) return unexpected(end, kExpectNewline);

  if (std::optional<DefineEntry> removed = defines_.pop(name)) {
    // The removed definition moves into the history with the range it was in force, from its
    // `#define` to this directive.
    define_history_.insert({removed->location, last_location_},
                           {name, std::move(removed->define)});
  } else {
    context_.register_error(DMError(name_location, "macro undefined while not defined: " + name)
                                .set_severity(error::Severity::Warning)
                                .set_errortype("macro_undefined_no_definition"));
  }
  pass_newline();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Macro expansion

std::optional<DMError> Preprocessor::expand(Token::Ident ident, const DefineEntry& entry) {
  // A name read from an expansion, even as its last token, finds that expansion still on the stack
  // and is charged to the same outermost use.
  if (!include_stack_.top_is_expansion()) {
    // A use read from a file starts a fresh budget.
    expansion_tokens_ = 0;
    depth_reported_.clear();
  }
  // Files on the stack count towards the depth as well. `#define A A` pushes one level per round,
  // since a finished expansion is popped only when the next token is read, until the limit is met
  // and `A` is passed on as a plain name.
  if (include_stack_.size() > kMaxExpansionDepth) {
    // Reported once per name within one outermost use: a body naming itself
    // several times would otherwise repeat it for every branch.
    if (std::find(depth_reported_.begin(), depth_reported_.end(), ident.text) ==
        depth_reported_.end()) {
      context_.register_error(DMError(
          input_location(), fmt::format("expanding {} would exceed max recursion depth of {} levels",
                                        lexer::debug_quote(ident.text), kMaxExpansionDepth)));
      depth_reported_.push_back(ident.text);
    }
    output_.emplace_back(std::move(ident));
    return std::nullopt;
  }

  if (const auto* object = std::get_if<Define::ObjectLike>(&entry.define.value)) {
    // An empty body also passes this test, so a macro defined as nothing simply vanishes.
    if (std::all_of(object->subst.begin(), object->subst.end(), is_inert)) {
      // Nothing in the body could expand or start a directive when read
      // again, so it goes straight to the output (most bodies are a number).
      if (charge_budget(ident.text, object->subst.size())) {
        output_.append(object->subst);
      }
      return std::nullopt;
    }
    push_expansion(std::move(ident.text), object->subst);
    return std::nullopt;
  }
  const auto& function = std::get<Define::FunctionLike>(entry.define.value);

  std::optional<LocatedToken> after = include_stack_.next();
  if (!after) return DMError(input_location(), "unexpected EOF");
  // A function-like macro without a parenthesis after it is no call, so the name is passed on. The
  // token read to find that out bypasses `real_next`, which is why its effect on the string depth
  // is counted here.
  if (!after->token.is_punct(Punctuation::LParen)) {
    ident.whitespace = false;
    output_.emplace_back(std::move(ident));
    adjust_interp_depth(interp_depth_, after->token);
    output_.push_back(std::move(after->token));
    return std::nullopt;
  }

  // Starts with one empty argument, so `F()` passes a single empty argument, not none. Only commas
  // outside nested parentheses separate: `F(a, g(b, c))` has two arguments, and the second keeps
  // its inner comma.
  std::vector<std::vector<Token>> args(1);
  std::size_t depth = 0;
  for (;;) {
    std::optional<LocatedToken> a = include_stack_.next();
    if (!a) return DMError(input_location(), "unexpected EOF");
    Token& t = a->token;
    if (t.is_punct(Punctuation::LParen)) {
      ++depth;
    } else if (t.is_punct(Punctuation::RParen)) {
      if (depth == 0) break;
      --depth;
    } else if (t.is_punct(Punctuation::Comma) && depth == 0) {
      args.emplace_back();
      continue;
    }
    args.back().push_back(std::move(t));
  }

  const std::size_t params = function.params.size();
  // Surplus arguments are joined again with their commas into the last parameter: with parameters
  // `a, ...`, the call `F(1, 2, 3)` gives `1` and `2, 3`. The call `F(1)` leaves the variadic part
  // out and gets an empty one.
  if (function.variadic && params > 0) {
    if (args.size() > params) {
      std::vector<Token>& rest = args[params - 1];
      for (std::size_t i = params; i < args.size(); ++i) {
        rest.emplace_back(Punctuation::Comma);
        for (Token& t : args[i]) rest.push_back(std::move(t));
      }
      args.resize(params);
    } else if (args.size() + 1 == params) {
      args.emplace_back();
    }
  }
  if (args.size() != params) {
    return DMError(input_location(), "wrong number of arguments to macro call");
  }

  auto param_index = [&](const Token& t) -> std::optional<std::size_t> {
    const auto* id = t.get_if<Token::Ident>();
    if (id == nullptr) return std::nullopt;
    for (std::size_t i = 0; i < params; ++i) {
      if (function.params[i] == id->text) return i;
    }
    return std::nullopt;
  };

  // Arguments can be repeated many times over; stop building once the result
  // alone would spend the budget.
  const std::size_t room = kMaxExpansionTokens - std::min(expansion_tokens_, kMaxExpansionTokens);
  std::vector<Token> out;
  auto append = [&](const std::vector<Token>& tokens, std::size_t from) {
    for (std::size_t i = from; i < tokens.size() && out.size() <= room; ++i) {
      out.push_back(tokens[i]);
    }
  };
  const std::vector<Token>& subst = function.subst;
  for (std::size_t i = 0; i < subst.size() && out.size() <= room; ++i) {
    const Token& t = subst[i];
    if (auto k = param_index(t)) {
      append(args[*k], 0);
      continue;
    }
    if (t.is_punct(Punctuation::Hash)) {
      if (i + 1 >= subst.size()) return DMError(last_location_, "can't stringify EOF");
      const Token& target = subst[++i];
      const auto* id = target.get_if<Token::Ident>();
      if (id == nullptr) {
        return DMError(last_location_,
                       fmt::format("can't stringify non-ident '{}'", target.display()));
      }
      auto k = param_index(target);
      if (!k) {
        return DMError(last_location_, "can't stringify non-argument ident " +
                                           lexer::debug_quote(id->text));
      }
      std::string text;
      // The argument is turned into text as written, before any macro in it is expanded. The
      // result is one plain string token.
      for (const Token& a : args[*k]) {
        if (!text.empty()) text.push_back(' ');
        a.display_to(text);
      }
      out.emplace_back(Token::String{std::move(text)});
      continue;
    }
    if (t.is_punct(Punctuation::TokenPaste)) {
      std::optional<Token> left;
      if (!out.empty()) {
        // The left side is whatever was put out last, so a substituted argument or an earlier
        // paste works as well as a body token: `a##b##c` makes `ab` first and then `abc`.
        left = std::move(out.back());
        out.pop_back();
      }
      const Token* right = i + 1 < subst.size() ? &subst[++i] : nullptr;
      const auto* li = left ? left->get_if<Token::Ident>() : nullptr;
      const auto* ri = right ? right->get_if<Token::Ident>() : nullptr;
      if (li && ri) {
        if (auto k = param_index(*right)) {
          const std::vector<Token>& arg = args[*k];
          if (!arg.empty()) {
            const Token& first = arg.front();
            if (const auto* c = first.get_if<Token::Ident>()) {
              out.push_back(Token::ident(li->text + c->text, c->whitespace));
            } else if (const auto* n = first.get_if<Token::Int>()) {
              // Pasting a number onto a name gives a name: `var##n` with 3 for `n` becomes `var3`.
              // Only the first token of the argument is joined; the others follow unchanged.
              out.push_back(Token::ident(li->text + std::to_string(n->value), ri->whitespace));
            } else {
              out.push_back(std::move(*left));
              out.push_back(first);
            }
            append(arg, 1);
          }
        } else {
          out.push_back(Token::ident(li->text + ri->text, ri->whitespace));
        }
      } else {
        // Without an identifier on both sides nothing is joined, and the two sides are put out
        // next to each other.
        if (left) out.push_back(std::move(*left));
        if (right) {
          if (auto k = ri ? param_index(*right) : std::nullopt) {
            append(args[*k], 0);
          } else {
            out.push_back(*right);
          }
        }
      }
      continue;
    }
    out.push_back(t);
  }
  // The result is read again from the stack, and only then are macros in the body and in the
  // arguments expanded. Arguments themselves were inserted unexpanded.
  push_expansion(std::move(ident.text), std::move(out));
  return std::nullopt;
}

// Adds up all the expansions of one outermost use. The sum catches what the depth limit cannot: if
// each macro names the next one twice, twenty levels produce about a million tokens. On failure
// the unread expansions are dropped, so the error does not repeat.
bool Preprocessor::charge_budget(std::string_view name, std::size_t tokens) {
  expansion_tokens_ += tokens;
  if (expansion_tokens_ <= kMaxExpansionTokens) return true;
  context_.register_error(DMError(
      input_location(), fmt::format("expanding {} would exceed the limit of {} tokens for one macro use",
                                    lexer::debug_quote(name), kMaxExpansionTokens)));
  include_stack_.drop_expansions();
  return false;
}

void Preprocessor::push_expansion(std::string name, std::vector<Token> tokens) {
  if (!charge_budget(name, tokens.size())) return;
  // All tokens get `last_location_`, the place of the macro's name, since reading the arguments
  // does not move it. Within nested expansions it is still the place of the outermost use.
  include_stack_.push(
      Include{Include::Expansion{last_location_, std::move(name), std::move(tokens), 0}});
}

}  // namespace tarnwick::preprocessor

namespace tarnwick::preprocessor {

namespace {

// The tokens of one condition, all at the condition's start.
class IfTokenSource final : public lexer::TokenSource {
 public:
  // Owns the tokens and gives them all one location, so errors from the parser point to the start
  // of the condition.
  IfTokenSource(std::vector<Token> tokens, Location at) : tokens_(std::move(tokens)), at_(at) {}

  std::optional<LocatedToken> next() override {
    if (next_ >= tokens_.size()) return std::nullopt;
    return LocatedToken{at_, std::move(tokens_[next_++])};
  }
  SizeHint size_hint() const override {
    const std::size_t left = tokens_.size() - next_;
    return {left, left};
  }
  std::optional<LocatedToken> nth(std::size_t n) override {
    // Skipping is limited to what is left, so `next_` never passes the end and the subtraction in
    // `size_hint` cannot wrap.
    next_ += std::min(n, tokens_.size() - next_);
    return next();
  }

 private:
  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  Location at_;
};

}  // namespace

// The full route for conditions that `IntCondition` does not fold. An error comes back as the
// result and is registered by the caller, which then treats the condition as false.
std::variant<bool, DMError> Preprocessor::evaluate_condition(std::vector<Token> tokens,
                                                             Location start) {
  parser::Parser parser(context_, std::make_unique<IfTokenSource>(std::move(tokens), start), start);
  parser::ParseStatus<ast::Expression> parsed = parser.expression_ex(false);
  if (parsed.failed()) return parsed.error();
  if (parsed.no_match()) return parser.describe_parse_error();

  constants::ConstantFolder folder;
  // No object tree is given to the folder, only the macros as they stand at this directive.
  folder.tree = nullptr;
  folder.defines = &defines_;
  folder.location = start;
  folder.scope_type = 0;
  constants::Folded folded = folder.expr(parsed.take());
  if (auto* err = std::get_if<DMError>(&folded)) return std::move(*err);
  // The result need not be an integer; any constant is judged by its truth value.
  return std::get<constants::Constant>(folded).is_truthy();
}

}  // namespace tarnwick::preprocessor
