/*
 * Prints the broken rule to stderr, bounded by length as string_view needs no terminator, then
 * aborts.
 */
#include "interval-tree/node.h"

#include <cstdio>
#include <cstdlib>

namespace interval_tree::node {

void invariant_broken(std::string_view what) {
  std::fprintf(stderr, "interval tree: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace interval_tree::node
