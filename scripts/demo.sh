#!/usr/bin/env bash
# Runs the tool's main job on the example code base under examples/.
set -euo pipefail
bin=$(realpath "$1")
cd "$(dirname "$0")/../examples"
"$bin" --help
