// Unparsed proc bodies are skipped through the indentation processor's own
// loop, which drops the tokens between brackets before the parser sees them.
// Reading every token through the plain interface must give the same result.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/builtins.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"
#include "tarnwick/indents.h"
#include "tarnwick/objtree.h"
#include "tarnwick/parser.h"
#include "tarnwick/preprocessor.h"
#include "pp_fixture.h"

namespace tarnwick::testing {
namespace {

using lexer::LocatedToken;

std::string at(const error::Location& l) { return fmt::format("{}:{}", l.line, l.column); }

void docs_to(std::vector<std::string>& out, const docs::DocCollection& docs) {
  for (const auto& d : docs) out.push_back("  doc " + d.debug_text());
}

// The token source the parser reads for `code`: the indentation processor
// over the preprocessor, or, with `every_token`, the same through wrappers
// that hand on one token at a time.
std::unique_ptr<lexer::TokenSource> token_source(error::Context& context, const std::string& code,
                                                 bool every_token) {
  auto files = std::make_shared<preprocessor::MemoryFileSource>();
  files->add("test.dme", code);
  preprocessor::DefineMap defines;
  builtins::default_defines(defines);
  auto created =
      preprocessor::Preprocessor::for_environment(context, "test.dme", std::move(defines), files);
  std::unique_ptr<lexer::TokenSource> source =
      std::move(std::get<std::unique_ptr<preprocessor::Preprocessor>>(created));
  if (every_token) source = std::make_unique<ForwardingSource>(std::move(source));
  auto processor = std::make_unique<indents::IndentProcessor>(context, std::move(source));
  if (every_token) {
    // The processor reads its source through the plain path, and the reader
    // reads the processor through a wrapper, so every token reaches it.
    source = std::move(processor);
    source = std::make_unique<ForwardingSource>(std::move(source));
  } else {
    source = std::move(processor);
  }
  return source;
}

// Everything the skipping can affect: the types, vars and procs declared in
// the source with positions and doc comments, the module docs and every
// diagnostic.
std::vector<std::string> load(const std::string& code, bool every_token) {
  error::Context context;
  parser::Parser parser =
      parser::parse_environment(context, token_source(context, code, every_token), false);

  std::vector<std::string> out;
  out.push_back(fmt::format("fatal {}", parser.fatal_error));
  const objtree::ObjectTree& tree = parser.tree();
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const objtree::TypeNode& node = tree.node(static_cast<objtree::NodeIndex>(i));
    const std::string path = tree.path(static_cast<objtree::NodeIndex>(i));
    if (node.location.file != error::kBuiltinsFile) {
      out.push_back("type " + path + " " + at(node.location));
      docs_to(out, node.docs);
    }
    for (const auto& [name, var] : node.vars) {
      if (var.value.location.file == error::kBuiltinsFile) continue;
      out.push_back(" var " + path + " " + name.str() + " " + at(var.value.location));
      docs_to(out, var.value.docs);
    }
    for (const auto& [name, proc] : node.procs) {
      for (const auto& body : proc.bodies) {
        if (body.location.file == error::kBuiltinsFile) continue;
        out.push_back(" proc " + path + " " + name + " " + at(body.location));
        docs_to(out, body.docs);
      }
    }
  }
  for (const auto& [file, list] : parser.module_docs) {
    for (const auto& [line, doc] : list) out.push_back(fmt::format("module {} {}", line, doc.debug_text()));
  }
  for (const auto& e : context.errors) {
    out.push_back(fmt::format("{} {}: {}", at(e.location), error::display(e.severity), e.description));
  }
  return out;
}

// What a reader sees that skips every group opened by '(', '[' or '{' as
// the parser skips a body: every token outside groups; for each group the
// doc comments it stops at (with the token read after each) and its closer,
// or the end of input with the position of the last token taken.
std::vector<std::string> skip_groups(const std::string& code, bool every_token) {
  using lexer::Punctuation;
  using lexer::Token;
  const auto closer_of = [](const Token& token) -> std::optional<Punctuation> {
    if (token.is_punct(Punctuation::LParen)) return Punctuation::RParen;
    if (token.is_punct(Punctuation::LBracket)) return Punctuation::RBracket;
    if (token.is_punct(Punctuation::LBrace)) return Punctuation::RBrace;
    return std::nullopt;
  };
  error::Context context;
  std::unique_ptr<lexer::TokenSource> source = token_source(context, code, every_token);
  std::vector<std::string> out;
  std::vector<Punctuation> closers;
  for (;;) {
    std::optional<LocatedToken> token;
    source->next_into(token);
    if (!token) break;
    out.push_back(at(token->location) + " " + token->token.debug_text());
    const std::optional<Punctuation> opened = closer_of(token->token);
    if (!opened) continue;
    Punctuation innermost = *opened;
    closers.clear();
    error::Location position = token->location;
    for (;;) {
      std::optional<LocatedToken> next;
      error::Location last;
      if (source->skip_group_into(next, last, innermost, closers)) position = last;
      // The token after a doc comment is read as any token.
      while (next && next->token.is<Token::DocComment>()) {
        out.push_back(at(next->location) + " after " + at(position) + " " + next->token.debug_text());
        next.reset();
        source->next_into(next);
      }
      if (!next) {
        out.push_back("end after " + at(position));
        break;
      }
      position = next->location;
      if (next->token.is_punct(innermost)) {
        if (closers.empty()) {
          out.push_back(at(position) + " closes");
          break;
        }
        innermost = closers.back();
        closers.pop_back();
      } else if (const std::optional<Punctuation> closer = closer_of(next->token)) {
        closers.push_back(innermost);
        innermost = *closer;
      }
    }
  }
  for (const auto& e : context.errors) {
    out.push_back(fmt::format("{} {}: {}", at(e.location), error::display(e.severity), e.description));
  }
  return out;
}

// Sources for the comparisons below.
std::vector<std::string> skipping_sources() {
  std::vector<std::string> sources = {
      // Bodies by indentation and by braces, with nested groups of each kind,
      // closers that do not match the innermost group, and strings holding
      // brackets.
      "/obj/a\n\tproc/f(x)\n\t\tif(x[1] > (2))\n\t\t\treturn list(\"{\", \"]\")\n\t\tx = {\"\n)\n\"}\n"
      "\tproc/g() { return [1, (2]) } \n\tvar/after = 1\n\tproc/h() return f(1)\n",
      // Doc comments inside and after bodies, of both targets.
      "/obj/d\n\t/// before\n\tproc/f()\n\t\t/// inside\n\t\tx = 1\n\t\t//! enclosing\n\t\t/** block */ y\n"
      "\t/// var doc\n\tvar/v = 2\n//! module\n",
      // Doc comments inside nested groups of a body, where the skip stops
      // and resumes with outer groups still open.
      "/obj/d\n\tproc/f()\n\t\tx = list(1, /** a */ [2], (3\n\t\t/// b\n\t\t), (4 //! c\n))\n"
      "\t\ty(/// d\n)\n\tproc/g() { (/** e */) ([ /// f\n]) }\n\tvar/after = 1\n",
      // Macros that expand to brackets and layout inside bodies, conditional
      // regions and directives in the middle of a body.
      "#define OPEN (\n#define CALL(x) f(x, [1])\n/obj/m\n\tproc/f()\n\t\tg OPEN 1)\n\t\tCALL(2)\n"
      "#if 0\n\t\t(((\n#endif\n\t\th()\n#define LATE }\n\tproc/g() { LATE\n",
      // Bodies left open at the end of input, with tokens after the opener.
      "/obj/e\n\tproc/f()\n\t\tx = (1 + y\n\t\tz = 2\n",
      "/obj/e\n\tproc/f() return [a, b",
      "/proc/f() return (a, b",
      "/obj/e\n\tproc/f() { if(x) { y = \"text\" 3 4.5 'res' }\n",
      // Inconsistent indentation and interpolated strings inside a body.
      "/obj/i\n\tproc/f()\n\t\tx = \"a [b(1)] c [d[2]]\"\n\t   y = 1\n\t\t\t\tz\n",
      // Within a line: the names the preprocessor replaces, names in strings
      // that are defined right after, a stray '#', comments; lines that start
      // with a bracket or a brace after a line of the same level.
      "/obj/s\n\tproc/f()\n\t\tx = __FILE__ + __LINE__\n\t\ty = \"[name] and [other]\"\n"
      "#define name 2\n\t\t(z)\n\t\t[w] # q\n\t\t{\n\t\t}\n\t\tv /* c */ = 'r' ; u\n"
      "\t\tk = name // end\n\tvar/after = 1\n",
      // Within a line, the tokens passed over without being made, beside
      // those that must be made: numbers that are reported or are no short
      // decimal, strings with escapes, high bytes or line continuations, raw
      // and block strings, a comment that runs on with a backslash, carriage
      // returns, "in" and colons, a macro used before and after it is
      // defined, and a string left open.
      "/obj/n\n\tproc/f()\n\t\tx = 0129 + 12345678901 + 1.5e3 + 0x1G + 7 + 00 + 123456789 + 1_0\n"
      "\t\ty = \"a\\\"b\" + \"\xe9\" + \"c\\\n d\" + @\"raw\" + {\"block\"} + \"\" + 'r'\n"
      "\t\tz = 1 // runs on \\\n\t\tstill comment\n\t\tw = 2\r\n\t\tq = LATER in v:w ?. a...b\n"
      "#define LATER (\n\t\tq = LATER 1) / 2 /= 3 // c\n\t\tu = \"open\n\tvar/after = 1\n",
      // Lines that start with a name, taken without being made: where the
      // braces the line causes end the group (the name is then read after
      // them, followed by a blank, an operator, a bracket or the line end,
      // or is "in"), where a second or later brace of a dedent ends it,
      // where the name lies one or more levels deeper, inside brackets and
      // next to the column limit.
      "/obj/w\n\tproc/f()\n\t\tx\n\tname\t= 1\n\tproc/g()\n\t\ty\n\tv = 2\n\tproc/h()\n\t\tz\n"
      "\tcall(1)\n\tproc/i()\n\t\tq\n\tin\n\tproc/j()\n\t\tw\n\tlast\n",
      "/obj/w\n\tproc/f()\n\t\tif(a)\n\t\t\tif(b)\n\t\t\t\tc\n\tafter\n/obj/v\n\tproc/g()\n\t\td\n"
      "\t\t\t\te\n\t\tf\nend\n",
      "/proc/f() return [a,\n\tb,\n\t\tc,\nd]\n/proc/g()\n\tx = list(\n\ty)\n\tz\nw\n",
      "/proc/f()\n\tx\n\t\t/// doc\n\t\ty\n\t\t//! enclosing\nafter\n",
      "/proc/f()\n\tx\n\tname /** doc */ other\n\t\tdeeper /** doc */ more\n\tname /// doc",
      // Parentheses inside a line, taken by the lexer's skim: nested, stray
      // closers inside other groups, a group of a one-line body that they
      // close, and a line end inside them.
      "/proc/f()\n\tx = ((a) + [b)] + (c]) + {d)}\n\ty(\n1, (2\n))\n/proc/g() return h((1), 2) + k\n"
      "/proc/i() return (a\n)\n/proc/j() return [(]) + (\n",
  };
  // Lines of a body that begin with a name next to the column limit.
  for (std::size_t blanks = 65530; blanks < 65536; ++blanks) {
    sources.push_back("/proc/f()\n\tx\n" + std::string(blanks, ' ') + "name\nafter\n");
  }
  // Lines of a body that reach the column limit, in the middle of a name,
  // a number, a string, blanks, punctuation and parentheses.
  for (const char* tail : {"name", "12", "\"str\"", " ", "+=", "// c", "f(1)", "[(])"}) {
    for (std::size_t extra = 0; extra < 4; ++extra) {
      std::string line = "\t\tx = ";
      while (line.size() + extra + 2 < 65535) line += "a ";
      sources.push_back("/obj/l\n\tproc/f()\n" + line + std::string(extra, 'b') + tail +
                        "\n\t\treturn\n\tvar/after = 1\n");
    }
  }
  return sources;
}

TEST(BodySkipping, DroppingTokensBetweenBracketsChangesNothing) {
  for (const std::string& source : skipping_sources()) {
    SCOPED_TRACE(source);
    EXPECT_EQ(load(source, false), load(source, true));
  }
}

// The indentation processor matches the brackets of a skipped group itself;
// the tokens around groups (those made late included), the points where it
// stops and the positions it reports are those of matching token by token.
TEST(BodySkipping, SkippingGroupsInTheSourceChangesNothing) {
  for (const std::string& source : skipping_sources()) {
    SCOPED_TRACE(source.substr(0, 200));
    EXPECT_EQ(skip_groups(source, false), skip_groups(source, true));
  }
}

}  // namespace
}  // namespace tarnwick::testing
