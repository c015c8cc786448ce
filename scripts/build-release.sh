#!/usr/bin/env bash
# Builds the Release configuration with profile-guided and link-time
# optimisation.
#
#   scripts/build-release.sh BUILD_DIR JOBS [cmake options...]
#
# An instrumented build next to BUILD_DIR (BUILD_DIR-train) loads the small
# benchmark environment and the example code base; BUILD_DIR is then built
# with the recorded profile. Training runs again only when a source file is
# newer than the last profile, so repeated builds stay incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
jobs=$2
shift 2
train="$build-train"
profile="$(realpath -m "$build-profile")"
stamp="$profile/.trained"

if [ ! -f "$stamp" ] || [ -n "$(find src bench examples CMakeLists.txt -newer "$stamp" -print -quit)" ]; then
  cmake -S . -B "$train" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARINE_TESTS=OFF \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DTESSARINE_PGO=generate -DTESSARINE_PGO_DIR="$profile" "$@"
  cmake --build "$train" -j "$jobs" --target tessarine bench_load
  rm -rf "$profile"
  mkdir -p "$profile"
  bin=$(realpath "$train/src/cli/tessarine")
  bench=$(realpath "$train/bench/bench_load")
  echo "training the profile"
  "$bench" --small >/dev/null
  (cd examples && "$bin" minimap >/dev/null 2>&1 && "$bin" map-info --json maps/*.dmm >/dev/null) || true
  touch "$stamp"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DTESSARINE_PGO=use -DTESSARINE_PGO_DIR="$profile" "$@"
cmake --build "$build" -j "$jobs"
