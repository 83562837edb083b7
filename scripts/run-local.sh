#!/usr/bin/env bash
# Starts dovreld in the foreground with a local default environment: a fresh team root under
# <build>/run with one project, demo (serving the platform project "Demo"), work copies on, process units instead of the systemd user manager, and our
# stand-in of the platform server on 127.0.0.1:8091, seeded with one workspace (unless
# TALVORA_BACKEND names another platform), and our stand-in of the GPU rental service on
# 127.0.0.1:8093 with the team root's token file (unless DOVREL_AUTODL_BASE_URL names another).
# Ctrl-C stops them all.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
run="$build/run"
rm -rf "$run"
mkdir -p "$run/home"
"$build/bin/mkteamroot" -project demo=Demo "$run/root"
sockets="/tmp/dovrel-run-$(id -u)/sessions"  # holder socket paths must stay short
mkdir -p "$sockets"

export DOVRELD_ADDR=${DOVRELD_ADDR:-127.0.0.1:8090}
fake_platform=
if [ -z "${TALVORA_BACKEND:-}" ]; then
  fake_platform=127.0.0.1:8091
  export TALVORA_BACKEND="http://$fake_platform"
fi
export DOVRELD_LOG_LEVEL=${DOVRELD_LOG_LEVEL:-info}
export LUMBRANT_ROOT="$run/root"
export HOME="$run/home"
# A fresh service key per run, shared with the stand-in platform only.
DOVREL_SERVICE_KEY=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
export DOVREL_SERVICE_KEY
export DOVREL_WORKSPACE_SLUG=local
export DOVREL_OWNER=${DOVREL_OWNER:-owner}
export DOVREL_ENTRY_URL="http://$DOVRELD_ADDR"
export DOVREL_UNITS=proc
export DOVREL_SESSION_SOCKET_DIR="$sockets"

fake_rental=
if [ -z "${DOVREL_AUTODL_BASE_URL:-}" ]; then
  fake_rental=127.0.0.1:8093
  export DOVREL_AUTODL_BASE_URL="http://$fake_rental"
fi
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
if [ -n "$fake_rental" ]; then
  mkdir -p "$run/root/etc"
  "$build/bin/fakerental" -addr "$fake_rental" -token-file "$run/root/etc/autodl-token" &
  pids+=($!)
  for _ in $(seq 50); do
    curl -s -o /dev/null -X POST "$DOVREL_AUTODL_BASE_URL/api/v1/dev/wallet/balance" && break
    sleep 0.1
  done
fi

platform_note="platform server expected at $TALVORA_BACKEND"
if [ -n "$fake_platform" ]; then
  FAKEPLATFORM_SERVICE_KEY=$DOVREL_SERVICE_KEY "$build/bin/fakeplatform" -addr "$fake_platform" \
    -workspace "$DOVREL_WORKSPACE_SLUG" -prefix DEV -credentials "$run/platform.json" &
  pids+=($!)
  for _ in $(seq 50); do
    [ -s "$run/platform.json" ] && curl -s -o /dev/null "$TALVORA_BACKEND/api/me" && break
    sleep 0.1
  done
  owner_token=$(grep -m1 '"token"' "$run/platform.json" | cut -d'"' -f4)
  issue=$(grep -m1 '"identifier"' "$run/platform.json" | cut -d'"' -f4)
  platform_note="stand-in platform on $TALVORA_BACKEND, seeded; its ids and credentials are in
  $run/platform.json (owner, member, agent task token, login cookie, service key)
  try: curl -i -H 'Authorization: Bearer $owner_token' -H 'X-Workspace-Slug: $DOVREL_WORKSPACE_SLUG' \\
         $TALVORA_BACKEND/api/dovrel/whoami"
  identity_note="
  who am I, and where the work of $issue lives (project demo):
       curl -s -H 'Authorization: Bearer $owner_token' http://$DOVRELD_ADDR/dovrel/api/whoami
       curl -s -H 'Authorization: Bearer $owner_token' 'http://$DOVRELD_ADDR/dovrel/api/context?issue=$issue'"
fi

cat <<INFO
dovreld on http://$DOVRELD_ADDR  (team root $LUMBRANT_ROOT)
  $platform_note
  try: curl -i http://$DOVRELD_ADDR/dovrel/healthz
       curl -i http://$DOVRELD_ADDR/dovrel/api/gpu/leases   (GPU machines on with the stand-in rental
                                                            service when ssh and rsync are installed)
       curl -i http://$DOVRELD_ADDR/dovrel/api/nothing      (404 not_found)${identity_note:-}
  Ctrl-C stops it.
INFO
# Not exec: the trap stops the stand-ins when dovreld ends.
"$build/bin/dovreld"
