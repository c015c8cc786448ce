#include "cli/map_commands.h"

namespace tessarine {

int run_diff_maps(const std::string&, const std::string&, std::FILE*, std::FILE* err) {
  std::fputs("diff-maps is not built yet\n", err);
  return 1;
}

int run_map_info(bool, const std::vector<std::string>&, std::FILE*, std::FILE* err) {
  std::fputs("map-info is not built yet\n", err);
  return 1;
}

}  // namespace tessarine
