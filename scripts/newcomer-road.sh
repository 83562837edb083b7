#!/usr/bin/env bash
# Walks the newcomer's road against the local default of `make run` (scripts/run-local.sh), as the
# printed lines tell it: a work copy of DEV-1 from the Git host stand-in, a session in it with the
# agent stand-in, its terminal opened from the printed address in headless chromium (typing and
# seeing the echo, once more with 8 KiB of cookies), the session ended; then Ctrl-C with a second
# session running must leave nothing behind, and a second start must begin clean.
#
#   scripts/newcomer-road.sh [build dir]
#
# Runs on five free ports and its own run folder, so it may run beside a `make run`.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
web="$source_dir/testkit/termweb"
[ -d "$web/node_modules/puppeteer-core" ] || { echo "FAIL: the page's packages are missing: run scripts/install-deps.sh"; exit 1; }

tmp=$(mktemp -d /tmp/newcomer-road-XXXXXX)
run="$tmp/run"
starter=
cleanup() {
  if [ -n "$starter" ] && kill -0 "$starter" 2>/dev/null; then
    kill -INT -- "-$starter" 2>/dev/null || true
    wait "$starter" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$tmp/run.log" ] && { echo "--- make run's output:"; tail -n 40 "$tmp/run.log"; }
  exit 1
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
ports=
for _ in $(seq 50); do
  # Below the kernel's range of ephemeral ports, which other tests' servers and clients take
  # meanwhile: a port found free here must stay free until make run binds it.
  base=$((20000 + RANDOM % 12000))
  if port_free "$base" && port_free $((base + 1)) && port_free $((base + 2)) && port_free $((base + 3)) &&
     port_free $((base + 4)); then
    ports=$base
    break
  fi
done
[ -n "$ports" ] || fail "no five free ports"
front="http://127.0.0.1:$ports"
token=

# Starts the local default in a session of its own (so that Ctrl-C can go to its whole group, as a
# terminal sends it) and waits until the front answers dovreld's health check; the owner's token
# of that run goes into $token.
start() {
  DOVREL_RUN_PORTS=$ports DOVREL_RUN_DIR=$run setsid "$source_dir/scripts/run-local.sh" "$build" >"$tmp/run.log" 2>&1 &
  starter=$!
  for _ in $(seq 300); do
    if curl -sf -o /dev/null "$front/dovrel/healthz"; then
      token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["owner"]["token"])' "$run/platform.json")
      return 0
    fi
    kill -0 "$starter" 2>/dev/null || fail "make run ended at start"
    sleep 0.1
  done
  fail "make run never became healthy"
}

# Sends Ctrl-C and waits for everything to end.
interrupt() {
  kill -INT -- "-$starter"
  for _ in $(seq 300); do
    kill -0 "$starter" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$starter" 2>/dev/null && fail "make run did not end after Ctrl-C"
  wait "$starter" 2>/dev/null || true
  starter=
}

# api METHOD PATH [BODY]: calls the API through the front as the owner; the answer goes into
# $answer and its status into $status.
status= answer=
api() {
  local args=(-s -o "$tmp/answer" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' -d "$3")
  status=$(curl "${args[@]}" "$front$2")
  answer=$(cat "$tmp/answer")
}
# field JSON PATH: one value of a JSON text, by a dotted path.
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])
for k in sys.argv[2].split("."): v=v[int(k)] if isinstance(v,list) else v[k]
print(v)' "$1" "$2"; }

start
grep -q "$front/?session=" "$tmp/run.log" || fail "make run does not print the terminal's address"

api POST /dovrel/api/work-copies '{"issue":"DEV-1"}'
wc=$answer
[ "$status" = 201 ] || [ "$status" = 200 ] || fail "work copy of DEV-1: $status $wc"
wc_id=$(field "$wc" work_copy.id)
[ -d "$(field "$wc" work_copy.path)/.git" ] || fail "the work copy has no checkout: $wc"

# session: starts a session in the work copy; its id goes into $id.
session() {
  api POST /dovrel/api/sessions "{\"issue\":\"DEV-1\",\"work_copy_id\":\"$wc_id\"}"
  [ "$status" = 201 ] || [ "$status" = 200 ] || fail "session: $status $answer"
  [ "$(field "$answer" live.running)" = True ] || fail "the session is not running: $answer"
  id=$(field "$answer" session.id)
}
session
node "$web/road.js" "$front/?session=$id" || fail "the browser terminal"
api POST "/dovrel/api/sessions/$id/end" '{}'
[ "$status" = 200 ] || fail "end: $status $answer"

# Ctrl-C with a session running stops its holder and the agent as well.
session
id2=$id
interrupt
left=$(ps -eo args | grep -F "$run" | grep -v grep || true)
[ -z "$left" ] || fail "processes left after Ctrl-C: $left"
port_free "$ports" || fail "the front still listens after Ctrl-C"

# The next run starts clean: no session of the last run is adopted.
start
api GET /dovrel/api/sessions
[ "$status" = 200 ] || fail "session list: $status $answer"
case "$answer" in *"$id2"*) fail "the second run still knows the first run's session: $answer" ;; esac
interrupt
echo "newcomer's road: ok"
