#!/usr/bin/env bash
# Runs every fuzz target for a while on its seed corpus; a crash fails.
set -euo pipefail
dir=$1
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for bin in "$dir"/*_fuzzer; do
  name=$(basename "$bin")
  seeds="$root/fuzz/corpus/${name%_fuzzer}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 "$work" 2>"$work.log" || {
    tail -n 60 "$work.log"
    echo "fuzz target $name failed"
    exit 1
  }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work.log" || true
  rm -rf "$work" "$work.log"
done
