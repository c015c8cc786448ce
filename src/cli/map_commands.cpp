#include "cli/map_commands.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/error.h"
#include "tools/dmm.h"

namespace tessarine {
namespace {

using dmm::Map;
using dmm::Prefab;
using dmm::PrefabList;

// Loads one map; on failure prints the diagnostic and gives none.
std::optional<Map> load_or_report(const std::string& path, std::FILE* out, std::FILE* err) {
  auto result = Map::from_file(path);
  if (auto* error = std::get_if<tarnwick::error::DMError>(&result)) {
    std::fflush(out);
    fmt::print(err, "Failed to load {}:\n{}\n", path, error->display());
    return std::nullopt;
  }
  return std::get<Map>(std::move(result));
}

// Whatever was printed, a stream that could not be written fails the command.
int finish(std::FILE* out, std::FILE* err) {
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fputs("error writing to standard output\n", err);
    return 1;
  }
  return 0;
}

// Same path and the same overrides in the same order with equal values.
bool same_prefab(const Prefab& a, const Prefab& b) {
  if (a.path != b.path || a.vars.size() != b.vars.size()) return false;
  for (std::size_t i = 0; i < a.vars.size(); ++i) {
    const auto& [name_a, value_a] = a.vars.at_index(i);
    const auto& [name_b, value_b] = b.vars.at_index(i);
    if (name_a != name_b || !value_a.equals(value_b)) return false;
  }
  return true;
}

// A key without a dictionary entry equals only another missing entry.
bool same_content(const PrefabList* a, const PrefabList* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), same_prefab);
}

std::string triple(const std::array<std::size_t, 3>& t) { return fmt::format("({}, {}, {})", t[0], t[1], t[2]); }

}  // namespace

int run_diff_maps(const std::string& left, const std::string& right, std::FILE* out, std::FILE* err) {
  fmt::print(out, "{}\n", left);
  std::optional<Map> lhs = load_or_report(left, out, err);
  if (!lhs) return 1;
  fmt::print(out, "{}\n", right);
  std::optional<Map> rhs = load_or_report(right, out, err);
  if (!rhs) return 1;

  const auto dim_l = lhs->dim_xyz();
  const auto dim_r = rhs->dim_xyz();
  if (dim_l != dim_r) fmt::print(out, "    different size: {} {}\n", triple(dim_l), triple(dim_r));

  // y counts from the bottom row, so maps of different heights line up there.
  const std::size_t nx = std::min(dim_l[0], dim_r[0]);
  const std::size_t ny = std::min(dim_l[1], dim_r[1]);
  const std::size_t nz = std::min(dim_l[2], dim_r[2]);
  for (std::size_t z = 0; z < nz; ++z)
    for (std::size_t y = 0; y < ny; ++y) {
      auto row_l = lhs->grid.row(z, dim_l[1] - 1 - y);
      auto row_r = rhs->grid.row(z, dim_r[1] - 1 - y);
      for (std::size_t x = 0; x < nx; ++x)
        if (!same_content(lhs->entry(row_l[x]), rhs->entry(row_r[x])))
          fmt::print(out, "    different tile: ({}, {}, {})\n", x + 1, y + 1, z + 1);
    }
  return finish(out, err);
}

int run_map_info(bool json, const std::vector<std::string>& files, std::FILE* out, std::FILE* err) {
  if (!json) std::fputs("non-JSON output is not yet supported\n", err);

  // A path named twice (component by component) is one member, with the
  // facts of its last load.
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  std::unordered_map<std::string, std::string> member_of;  // path key -> member name
  for (const std::string& path : files) {
    std::optional<Map> map = load_or_report(path, out, err);
    if (!map) return 1;
    const auto [x, y, z] = map->dim_xyz();
    nlohmann::ordered_json facts = {
        {"size", {x, y, z}},
        {"key_length", map->key_length},
        {"num_keys", map->dictionary.size()},
    };
    auto [it, fresh] = member_of.try_emplace(tarnwick::error::normalise_path_key(path), path);
    report[it->second] = std::move(facts);
  }
  // Paths that are not UTF-8 are written with replacement characters.
  std::string text = report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), out);
  return finish(out, err);
}

}  // namespace tessarine
