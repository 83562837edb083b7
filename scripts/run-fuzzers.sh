#!/usr/bin/env bash
# Runs every libFuzzer target in the given build folder for a few seconds each.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-20}
shopt -s nullglob
for f in "$build"/bin/*_fuzz; do
  echo "== $(basename "$f") for ${seconds}s"
  corpus=$(mktemp -d)
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus"
  rm -rf "$corpus"
done
