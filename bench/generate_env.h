// Writes a synthetic DM environment for the load benchmark: many files with
// deep type trees, nested blocks, macros, conditional regions, var
// initialisers that compute and refer to other vars, and procs with long
// bodies, so that every stage of loading has real work to do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessarine::bench {

struct GeneratedEnvironment {
  std::filesystem::path dme;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

namespace detail {

inline void append_proc(std::string& out, int file, int type, int statements) {
  out += "\tproc/work_" + std::to_string(type) + "(amount = 1, list/targets)\n";
  out += "\t\tvar/total = 0\n";
  for (int s = 0; s < statements; ++s) {
    const std::string n = std::to_string(s);
    switch (s % 5) {
      case 0:
        out += "\t\tfor(var/i = 1; i <= amount * " + n + "; i++)\n\t\t\ttotal += i % 7\n";
        break;
      case 1:
        out += "\t\tif(total > " + n + " && targets)\n\t\t\ttotal -= length(targets)\n"
               "\t\telse\n\t\t\ttotal = max(total, " + n + ")\n";
        break;
      case 2:
        out += "\t\tvar/text_" + n + " = \"step [total] of file " + std::to_string(file) +
               "\"\n\t\tworld.log << text_" + n + "\n";
        break;
      case 3:
        out += "\t\tfor(var/atom/A in targets)\n\t\t\tif(istype(A, /obj/gen))\n"
               "\t\t\t\tcontinue\n\t\t\tA.name = \"n" + n + "\"\n";
        break;
      default:
        out += "\t\twhile(total > 1000)\n\t\t\ttotal = round(total / 2) // halve\n";
        break;
    }
  }
  out += "\t\treturn total\n\n";
}

inline std::string generate_file(int file, int types_per_file, int statements) {
  std::string out;
  const std::string f = std::to_string(file);
  out += "// generated file " + f + "\n";
  out += "#define GEN_SCALE_" + f + " (" + std::to_string(file % 13 + 1) + " * 4)\n";
  out += "#define GEN_MUL_" + f + "(x) ((x) * GEN_SCALE_" + f + ")\n";
  out += "#if GEN_SCALE_" + f + " > 20\n#define GEN_BIG_" + f + " 1\n#else\n#define GEN_BIG_" + f +
         " 0\n#endif\n\n";
  // One deep chain per file: /obj/gen/fN/t0/t1/...
  std::string path = "/obj/gen/f" + f;
  out += path + "\n\tvar/base = GEN_MUL_" + f + "(3)\n\tvar/const/limit = 1 << 4\n"
         "\tvar/label = \"file " + f + "\"\n\n";
  for (int t = 0; t < types_per_file; ++t) {
    path += "/t" + std::to_string(t);
    const std::string tn = std::to_string(t);
    out += path + "\n";
    out += "\tvar/level_" + tn + " = base + " + tn + " * 2\n";
    out += "\tvar/mix_" + tn + " = (level_" + tn + " * 3 - limit) % 97\n";
    out += "\tbase = " + std::to_string(t + 1) + " + GEN_BIG_" + f + "\n";
    out += "\tname = \"t" + tn + "\" + \" of \" + \"" + f + "\"\n";
    out += "\tlayer = 3 + 0.01 * " + tn + "\n";
    out += "#if GEN_BIG_" + f + "\n\tdensity = 1\n#else\n\tdensity = 0\n#endif\n";
    // A nested block of subtypes written by indentation.
    out += "\tnested_a\n\t\tvar/inner = list(\"a\" = 1, \"b\" = level_" + tn +
           ")\n\t\tdeeper\n\t\t\tvar/extra = rgb(" + std::to_string(t % 255) + ", 10, 20)\n"
           "\t\t\tlabel = \"deep\"\n";
    out += "\tnested_b\n\t\tparent_type = /obj/gen/f" + f + "\n\t\tbase = -" + tn + "\n";
    if (t % 4 == 0) append_proc(out, file, t, statements);
  }
  out += "\n";
  return out;
}

}  // namespace detail

/// Writes `files` .dm files of about `types_per_file` types each, plus the
/// environment that includes them, under `dir`.
inline GeneratedEnvironment generate_environment(const std::filesystem::path& dir, int files,
                                                 int types_per_file, int statements) {
  namespace fs = std::filesystem;
  fs::remove_all(dir);
  fs::create_directories(dir / "code");
  GeneratedEnvironment env;
  env.dme = dir / "bench.dme";
  std::string dme = "// generated environment\n#define GEN_VERSION 3\n";
  for (int i = 0; i < files; ++i) {
    const std::string name = "code/gen_" + std::to_string(i) + ".dm";
    const std::string text = detail::generate_file(i, types_per_file, statements);
    std::ofstream(dir / name, std::ios::binary) << text;
    env.bytes += text.size();
    dme += "#include \"" + name + "\"\n";
  }
  std::ofstream(env.dme, std::ios::binary) << dme;
  env.bytes += dme.size();
  env.files = static_cast<std::size_t>(files) + 1;
  return env;
}

}  // namespace tessarine::bench
