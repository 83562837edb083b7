#!/usr/bin/env bash
# Walks the newcomer's road against the local default of `make run` (scripts/run-local.sh), line
# by printed line: every printed curl line, in order, must answer below 400 (the work copy of
# DEV-1 and the session they make fill in the lines that follow); the session's terminal is opened
# from the printed address in headless chromium (typing and seeing the echo, once more with 8 KiB
# of cookies) before the printed line ends it; the training road runs in a shell set up by the
# printed lines (a run of the demo's train.py to its end, its metrics read back, a thread, an
# experiment, a run in the experiment's own copy, and the thread's summary with a row for that
# run). A finished run's notes must not warn of what the newcomer did not do (a program that
# ended at once, a missing main checkout, a shared disk that is not mounted). A start on the
# folder of a running one must refuse and leave it whole. Ctrl-C with a second session running
# must leave no process, no stand-in's folder and no socket folder behind, and a second start
# must begin clean. As root the second start keeps the GPU machine stand-in on: a run goes to it
# over SSH, finishes, its metrics come back, and `lab gpu` shows the machine.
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
  # meanwhile: a port found free here must stay free until make run binds it. 30000-32767 is
  # ours alone; the tests that start dovreld or an instance pick theirs below 30000.
  base=$((30000 + RANDOM % 2700))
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
  DOVREL_RUN_PORTS=$ports DOVREL_RUN_DIR=$run DOVREL_RUNS_MODE=${1:-} setsid "$source_dir/scripts/run-local.sh" "$build" \
    >"$tmp/run.log" 2>&1 &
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

# printed PATTERN: the printed command line that starts with PATTERN (after its indent), with
# the line that continues it when it ends in "|".
printed() {
  awk -v p="$1" 'go { print; if ($0 !~ /[|]$/) exit; next }
                 index($0, "       " p) == 1 { print; go = ($0 ~ /[|]$/); if (!go) exit }' "$tmp/run.log"
}

# walk SCRIPT: runs SCRIPT in a shell set up as the printed lines say (the export line, then the
# line that enters the work copy of DEV-1); its output goes into $walked.
walked=
walk() {
  local setup
  setup="$(printed "export PATH=")
$(printed 'cd "')"
  [ -n "$(printed "export PATH=")" ] && [ -n "$(printed 'cd "')" ] || fail "make run does not print the training road"
  walked=$(cd "$tmp" && bash -c "set -e; $setup
$1" 2>&1) || fail "the training road: $walked"
}

# curls: the printed curl command lines of make run's output, one a line, in printed order, each
# with the lines that continue it (ending in "\") joined.
curls() {
  awk '{ line = $0 }
       cont { sub(/^ +/, "", line); cmd = cmd " " line }
       !cont && match(line, /^ +(try: )?curl /) { cmd = substr(line, RSTART + RLENGTH - 5) }
       cmd != "" { if (cmd ~ /\\$/) { sub(/ *\\$/, "", cmd); cont = 1; next } print cmd; cmd = ""; cont = 0 }' \
    "$tmp/run.log"
}

# follow CMD: runs a printed curl line, with its placeholders filled in; fails on an answer of 400
# or above. The answer goes into $answer and its status into $status.
follow() {
  local cmd=$1
  cmd=${cmd//<id above>/$wc_id}
  cmd=${cmd//<session id>/$id}
  status=$(cd "$tmp" && eval "$cmd -s -o '$tmp/answer' -w '%{http_code}'") || fail "printed line: $cmd: curl failed"
  answer=$(cat "$tmp/answer")
  [ "$status" -lt 400 ] || fail "printed line answers $status: $cmd
$answer"
}

# noWarnings TEXT: fails when a finished run's output or notes warn of what the newcomer did not do.
noWarnings() {
  case "$1" in
    *"很快就结束了"*) fail "a good run got the quick-exit note: $1" ;;
    *"主分支目录"*) fail "a run warns of the main checkout: $1" ;;
    *"不是网盘挂载点"*) fail "a run warns of the machine's shared disk: $1" ;;
  esac
}

# runOf TEXT: the id of the run that lab run started, from its output.
runOf() { printf '%s\n' "$1" | sed -n 's/^已启动运行 \([0-9a-f-]*\).*/\1/p' | head -n 1; }

# leftovers: fails when a process of the run or a stand-in's folder survived the stop.
leftovers() {
  local left
  left=$(ps -eo args | grep -F "$run" | grep -v grep || true)
  [ -z "$left" ] || fail "processes left after Ctrl-C: $left"
  left=$(find "$run" -maxdepth 1 -name 'gpu-machine-*' 2>/dev/null)
  [ -z "$left" ] || fail "the GPU machine stand-in's folder is left after Ctrl-C: $left"
  port_free "$ports" || fail "the front still listens after Ctrl-C"
  [ ! -e "/tmp/dovrel-run-$(id -u)-$ports" ] || fail "the sessions' socket folder is left after Ctrl-C"
}

# Starts with runs on this machine (as root too: the GPU machine's road comes with the second start).
start local
grep -q "$front/?session=" "$tmp/run.log" || fail "make run does not print the terminal's address"
grep -q "runs stay on this machine" "$tmp/run.log" || fail "make run does not say where runs go"
# A second start on the same folder refuses before it touches anything and names the first, which
# goes on whole: the printed lines below make their work copy and session with it.
second=$(DOVREL_RUN_PORTS=$ports DOVREL_RUN_DIR=$run "$source_dir/scripts/run-local.sh" "$build" 2>&1) &&
  fail "a second make run on the same folder started: $second"
case "$second" in
  *"another make run (pid $starter, ports $ports-$((ports + 4))) is using $run"*) ;;
  *) fail "a second make run on the same folder does not name the first: $second" ;;
esac
[ -s "$run/root/etc/gitea-token" ] && [ -s "$run/platform.json" ] ||
  fail "a second make run emptied the first one's folder"

# The printed curl lines in order: the work copy's line gives the id the session's line takes,
# whose session the terminal opens before the last line ends it.
wc_id= id= wc= followed=0
while IFS= read -r cmd; do
  case "$cmd" in
    */sessions/*/end*)
      [ -n "$id" ] || fail "the end line comes before a session: $cmd"
      node "$web/road.js" "$front/?session=$id" || fail "the browser terminal"
      follow "$cmd"
      ;;
    *"/dovrel/api/sessions"*)
      follow "$cmd"
      [ "$(field "$answer" live.running)" = True ] || fail "the session is not running: $answer"
      id=$(field "$answer" session.id)
      ;;
    *"/dovrel/api/work-copies"*)
      follow "$cmd"
      wc=$answer
      wc_id=$(field "$wc" work_copy.id)
      [ -d "$(field "$wc" work_copy.path)/.git" ] || fail "the work copy has no checkout: $wc"
      ;;
    *) follow "$cmd" ;;
  esac
  followed=$((followed + 1))
done < <(curls)
[ "$followed" -ge 8 ] || fail "make run printed $followed curl lines: $(curls)"
[ -n "$id" ] && [ -n "$wc_id" ] || fail "the printed lines made no work copy or session"

# The training road as printed: a run of train.py waited for, its notes, its metrics.
train=$(printed "lab run --wait")
train=${train%%(*}
[ -n "$train" ] || fail "make run does not print the training run"
walk "$train"
case "$walked" in *"done"*) ;; *) fail "the local run did not finish: $walked" ;; esac
run_id=$(runOf "$walked")
[ -n "$run_id" ] || fail "lab run named no run: $walked"
walk "lab run status $run_id"
noWarnings "$walked"
walk "lab run list
lab results metrics $run_id"
case "$walked" in *"$run_id"*loss*) ;; *) fail "the run's metrics were not read back: $walked" ;; esac
# A thread, an experiment in it, a run in the experiment's copy and the thread's summary.
walk "$(printed 'lab thread new')"
thread=$(printf '%s\n' "$walked" | grep -o 'DEV-[0-9]*' | head -n 1)
[ -n "$thread" ] || fail "lab thread new named no issue: $walked"
exp_new=$(printed 'lab exp new')
exp_new=${exp_new%%(*}
walk "${exp_new//<thread issue>/$thread}"
exp_copy=$(printf '%s\n' "$walked" | sed -n 's/^工作副本：//p' | head -n 1)
[ -d "$exp_copy/.git" ] || fail "lab exp new named no work copy: $walked"
grep -q '^       cd <work copy> ' "$tmp/run.log" || fail "make run does not print the experiment's copy"
exp_train=$(awk 'go && /lab run --wait/ { print; exit } /^       cd <work copy> / { go = 1 }' "$tmp/run.log")
[ -n "$exp_train" ] || fail "make run does not print the experiment's run"
walk "cd '$exp_copy'
${exp_train%%(*}"
case "$walked" in *"done"*) ;; *) fail "the experiment's run did not finish: $walked" ;; esac
exp_run=$(runOf "$walked")
[ -n "$exp_run" ] || fail "lab run named no run in the experiment's copy: $walked"
walk "cd '$exp_copy'
lab run status $exp_run"
noWarnings "$walked"
summary=$(printed 'lab results summary')
walk "${summary//<thread issue>/$thread}"
case "$walked" in *first-try*) ;; *) fail "the thread's summary does not show the experiment: $walked" ;; esac
case "$walked" in *"还没有成功的运行"*) fail "the thread's summary shows no run of the experiment: $walked" ;; esac
rows=$(printf '%s\n' "$walked" | grep -c "first-try" || true)
[ "$rows" = 1 ] || fail "the thread's summary has $rows rows for the experiment: $walked"
case "$walked" in *"| $exp_run |"*) ;; *) fail "the experiment's row does not show its run $exp_run: $walked" ;; esac

# Ctrl-C with a session running stops its holder and the agent as well.
api POST /dovrel/api/sessions "{\"issue\":\"DEV-1\",\"work_copy_id\":\"$wc_id\"}"
[ "$status" = 201 ] || [ "$status" = 200 ] || fail "session: $status $answer"
id=$(field "$answer" session.id)
id2=$id
interrupt
leftovers
# The next run starts clean: no session of the last run is adopted.
start
api GET /dovrel/api/sessions
[ "$status" = 200 ] || fail "session list: $status $answer"
case "$answer" in *"$id2"*) fail "the second run still knows the first run's session: $answer" ;; esac
# As root the demo project has a GPU spec and runs go to the GPU machine stand-in over SSH.
if [ "$(id -u)" = 0 ] && grep -q "runs go to the GPU machine stand-in" "$tmp/run.log"; then
  gpu_run=$(printed "lab run --wait --gpu ")
  [ -n "$gpu_run" ] || fail "make run does not print the GPU run"
  walk "${gpu_run%%(*}"
  case "$walked" in *"done"*) ;; *) fail "the remote run did not finish: $walked" ;; esac
  run_id=$(runOf "$walked")
  walk "lab run status $run_id"
  noWarnings "$walked"
  walk "lab results metrics $run_id
lab gpu"
  case "$walked" in *loss*) ;; *) fail "the remote run's metrics did not come back: $walked" ;; esac
  case "$walked" in *4090*) ;; *) fail "lab gpu does not show the GPU machine: $walked" ;; esac
fi
interrupt
leftovers
echo "newcomer's road: ok"
