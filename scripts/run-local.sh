#!/usr/bin/env bash
# Starts dovreld in the foreground with a local default environment: a fresh fixture team root
# under <build>/run, work copies on, process units instead of the systemd user manager, and the
# platform server expected at 127.0.0.1:8091 (nothing answers there yet). Ctrl-C stops it.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
run="$build/run"
rm -rf "$run"
mkdir -p "$run/home"
"$build/bin/mkteamroot" "$run/root"
sockets="/tmp/dovrel-run-$(id -u)/sessions"  # holder socket paths must stay short
mkdir -p "$sockets"

export DOVRELD_ADDR=${DOVRELD_ADDR:-127.0.0.1:8090}
export TALVORA_BACKEND=${TALVORA_BACKEND:-http://127.0.0.1:8091}
export DOVRELD_LOG_LEVEL=${DOVRELD_LOG_LEVEL:-info}
export LUMBRANT_ROOT="$run/root"
export HOME="$run/home"
export DOVREL_SERVICE_KEY=local-service-key
export DOVREL_WORKSPACE_SLUG=local
export DOVREL_OWNER=${DOVREL_OWNER:-owner}
export DOVREL_ENTRY_URL="http://$DOVRELD_ADDR"
export DOVREL_UNITS=proc
export DOVREL_SESSION_SOCKET_DIR="$sockets"

cat <<INFO
dovreld on http://$DOVRELD_ADDR  (team root $LUMBRANT_ROOT)
  platform server expected at $TALVORA_BACKEND (a local stand-in comes later; nothing answers yet)
  try: curl -i http://$DOVRELD_ADDR/dovrel/healthz
       curl -i http://$DOVRELD_ADDR/dovrel/api/gpu/mine     (503 gpu_disabled: no rental token)
       curl -i http://$DOVRELD_ADDR/dovrel/api/nothing      (404 not_found)
  Ctrl-C stops it.
INFO
exec "$build/bin/dovreld"
