#!/usr/bin/env bash
# Loads the example code base under examples/ with the tool, the way a user
# would run it from the directory of the environment file.
set -euo pipefail
bin=$(realpath "$1")
cd "$(dirname "$0")/../examples"
"$bin" --version
"$bin" minimap
"$bin" map-info --json maps/harbour.dmm maps/pier.dmm
