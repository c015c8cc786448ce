// Feeds arbitrary bytes to the map reader: it must either refuse them with a
// diagnostic or give a map whose grid matches its extents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "tools/dmm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto result = tessarine::dmm::Map::from_bytes(bytes);
  if (auto* map = std::get_if<tessarine::dmm::Map>(&result)) {
    auto [x, y, z] = map->dim_xyz();
    if (map->grid.size() != x * y * z || map->grid.size() > tessarine::dmm::read::kMaxGridTiles) std::abort();
    for (const auto& [key, list] : map->dictionary)
      if (key > tessarine::dmm::kMaxKey || list.empty()) std::abort();
  }
  return 0;
}
