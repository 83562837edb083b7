#!/usr/bin/env bash
# Runs the main job on a local default: for now, shows what each program does.
set -euo pipefail
build=${1:-build}
for p in dovreld lab lumbrantd lumbrant; do
  echo "== $p"
  "$build/bin/$p" --help || true
done
