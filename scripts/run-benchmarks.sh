#!/usr/bin/env bash
# Runs every benchmark program built under the given directory.
set -euo pipefail
dir=$1
shopt -s nullglob
for bin in "$dir"/bench_*; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin"
done
