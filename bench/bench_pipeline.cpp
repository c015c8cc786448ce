// Throughput of the whole token pipeline (lexer, preprocessor, indentation
// processor) over a generated environment held in memory: many included files
// with nested type blocks, macro definitions and uses, conditional regions,
// strings with embedded expressions and doc comments. Prints MB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tarnwick/builtins.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"
#include "tarnwick/indents.h"
#include "tarnwick/lexer.h"
#include "tarnwick/preprocessor.h"

namespace {

using namespace tarnwick;

// One generated source file of roughly `types` type blocks.
std::string make_file(int index, int types) {
  std::string s;
  // Each file defines its own macro, named after its index, so the included files don't redefine
  // one another's. File 2 gets FILE_TAG_2 with the value 14.
  fmt::format_to(std::back_inserter(s), "// generated file {}\n#define FILE_TAG_{} {}\n", index,
                 index, index * 7);
  for (int t = 0; t < types; ++t) {
    // The six arguments fill three pairs of file index and type number: the type path, the name
    // and the SCALE call. In file 2, type 5 has power = SCALE(FILE_TAG_2, 5), which expands to
    // ((14) * (5) + 1), or 71. Doubled braces come out as single ones, so desc becomes a {"..."}
    // text that spans two lines.
    fmt::format_to(std::back_inserter(s),
                   "/// A generated type.\n"
                   "/obj/item/gen{}_{}\n"
                   "\tname = \"item [FILE_TAG_{}] number {}\"\n"
                   "\tdesc = {{\"A long description\nwith two lines\"}}\n"
                   "\ticon = 'icons/obj/gen.dmi'\n"
                   "\tvar/power = SCALE(FILE_TAG_{}, {})\n"
                   "\tvar/list/flags = list(SEEMOBS | SEEOBJS, KEEP_TOGETHER)\n"
                   "#ifdef HEAVY_DEBUG\n"
                   "\tvar/debug_only = 1\n"
                   "#else\n"
                   "\tvar/debug_only = 0\n"
                   "#endif\n"
                   "\tproc/act(mob/user, amount = 1)\n"
                   "\t\tif(amount > MAX_AMOUNT)\n"
                   "\t\t\tamount = MAX_AMOUNT\n"
                   "\t\tfor(var/i in 1 to amount)\n"
                   "\t\t\tuser.visible_message(\"[user] uses [src] ([i]/[amount]).\")\n"
                   "\t\treturn power * 2.5 + 0x1F\n",
                   index, t, index, t, index, t);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The optional arguments are the number of files and then the types per file. std::atoi gives 0
  // for text that isn't a number.
  const int files = argc > 1 ? std::atoi(argv[1]) : 600;
  const int types = argc > 2 ? std::atoi(argv[2]) : 60;

  auto source = std::make_shared<preprocessor::MemoryFileSource>();
  // These macros stand ahead of the includes because the included files use SCALE and MAX_AMOUNT,
  // and a macro has to be defined before its use.
  std::string env = "#define SCALE(x, y) ((x) * (y) + 1)\n#define MAX_AMOUNT 50\n";
  std::size_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    std::string text = make_file(i, types);
    // The size is added before the text is moved into the source, since a moved-from string no
    // longer has a dependable length. The same holds for env below.
    bytes += text.size();
    std::string path = fmt::format("code/part{}/file{}.dm", i % 16, i);
    fmt::format_to(std::back_inserter(env), "#include \"{}\"\n", path);
    source->add(path, std::move(text));
  }
  bytes += env.size();
  source->add("bench.dme", std::move(env));

  // The lexer alone over the same files, for comparison.
  double lex_best = 0;
  // Every round reads and lexes the files again with a new context, and the fastest round counts.
  // The reads from memory are part of the measured time.
  for (int round = 0; round < 3; ++round) {
    error::Context context;
    std::size_t lexed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < files; ++i) {
      // This must spell the path just as the loop that added the files did, or the read asks for a
      // different file.
      std::string path = fmt::format("code/part{}/file{}.dm", i % 16, i);
      auto read = source->read(1, path);
      // The lexer takes over the text that was read. std::get throws if the read gave anything
      // other than a FileText.
      lexer::Lexer lex = lexer::Lexer::owning(context, 1, std::move(std::get<lexer::FileText>(read)));
      while (lex.next()) ++lexed;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double mbps = static_cast<double>(bytes) / 1e6 / took.count();
    if (mbps > lex_best) lex_best = mbps;
  }

  // The preprocessor alone, then with the indentation processor on top.
  double best = 0, pp_best = 0;
  std::size_t tokens = 0;
  // Even rounds run the preprocessor alone and odd rounds add the indentation processor. Six
  // rounds therefore give each variant three tries, which is the "best of 3" in the report.
  for (int round = 0; round < 6; ++round) {
    const bool with_indents = round % 2 == 1;
    error::Context context;
    // The defines are moved into the preprocessor, so each round builds a new map. That happens
    // before the clock starts.
    preprocessor::DefineMap defines;
    builtins::default_defines(defines);
    const auto start = std::chrono::steady_clock::now();
    auto created =
        preprocessor::Preprocessor::for_environment(context, "bench.dme", std::move(defines), source);
    if (!std::holds_alternative<std::unique_ptr<preprocessor::Preprocessor>>(created)) {
      std::fprintf(stderr, "cannot open the generated environment\n");
      return 1;
    }
    auto pp = std::move(std::get<std::unique_ptr<preprocessor::Preprocessor>>(created));
    std::size_t count = 0;
    if (with_indents) {
      // The preprocessor is handed over to the indentation processor, so pp must not be used after
      // this line.
      indents::IndentProcessor pipeline(context, std::move(pp));
      while (pipeline.next()) ++count;
      // The reported token count comes from the rounds with indentation processing; the count of
      // the other rounds is dropped.
      tokens = count;
    } else {
      while (pp->next()) ++count;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double mbps = static_cast<double>(bytes) / 1e6 / took.count();
    // Picks the record that belongs to this round's variant, so the two bests don't mix.
    double& slot = with_indents ? best : pp_best;
    if (mbps > slot) slot = mbps;
    // Diagnostics are printed but don't end the run: later rounds and the final report still
    // follow.
    if (!context.errors.empty()) {
      std::fprintf(stderr, "unexpected diagnostics: %zu (first: %s)\n", context.errors.size(),
                   context.errors.front().description.c_str());
    }
  }
  // The file count includes the environment file, hence files + 1.
  std::printf("pipeline: %.1f MB in %d files, %zu tokens, best of 3: %.1f MB/s"
              " (lexer alone %.1f MB/s, lexer and preprocessor %.1f MB/s)\n",
              static_cast<double>(bytes) / 1e6, files + 1, tokens, best, lex_best, pp_best);
  return 0;
}
