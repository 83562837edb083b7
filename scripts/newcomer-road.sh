#!/usr/bin/env bash
# Walks the newcomer's road against the local default of `make run` (scripts/run-local.sh): the
# road that make run prints is pasted line by printed line, verbatim and in order, into one bash
# session, and every command line must end with status 0, up to the experiment finalized. Along
# the way: the session's terminal is opened from the printed address in headless chromium (typing
# and seeing the echo, once more with 8 KiB of cookies) before the printed line ends it, and the
# ended session's page says so, as does the front without a session; a finished run's notes must
# not warn of what the newcomer did not do (a program that ended at once, a missing main checkout,
# a shared disk that is not mounted); the experiment counts its run, and the thread's summary has a
# row for it. A start on the folder of a running one must refuse and leave it whole; one whose
# dovreld cannot listen must stop and say so, printing no road. Ctrl-C with a second session
# running must leave no process, no stand-in's folder and no socket folder behind, and a second
# start must begin clean. As root the second start keeps the GPU machine stand-in on, and its road
# is walked again: its runs go to that machine over SSH, finish, their metrics come back, and
# `lab gpu` shows the machine.
#
#   scripts/newcomer-road.sh [build dir]
#
# Runs on five free ports and its own run folder, so it may run beside a `make run`.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
web="$source_dir/testkit/termweb"
[ -d "$web/node_modules/puppeteer-core" ] || { echo "FAIL: the page's packages are missing: run scripts/install-deps.sh"; exit 1; }

# Beside the build, not in /tmp: a session's sandbox shows nothing of /tmp, and the agent
# stand-in's command lies in the run folder.
tmp=$(mktemp -d "$build/newcomer-road-XXXXXX")
run="$tmp/run"
starter=
shell_pid=
cleanup() {
  if [ -n "$starter" ] && kill -0 "$starter" 2>/dev/null; then
    kill -INT -- "-$starter" 2>/dev/null || true
    wait "$starter" 2>/dev/null || true
  fi
  if [ -n "$shell_pid" ]; then
    exec 7>&- || true
    kill "$shell_pid" 2>/dev/null || true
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
# Five free ports below the kernel's range of ephemeral ports, which other tests' servers and
# clients take meanwhile: a port found free here must stay free until make run binds it.
# 30000-32767 is ours alone; the tests that start dovreld or an instance pick theirs below 30000.
free_ports() {
  local base
  for _ in $(seq 50); do
    base=$((30000 + RANDOM % 2700))
    if port_free "$base" && port_free $((base + 1)) && port_free $((base + 2)) && port_free $((base + 3)) &&
       port_free $((base + 4)); then
      echo "$base"
      return
    fi
  done
}
ports=$(free_ports)
[ -n "$ports" ] || fail "no five free ports"
front="http://127.0.0.1:$ports"
token=

# Starts the local default in a session of its own (so that Ctrl-C can go to its whole group, as a
# terminal sends it) and waits until it has printed its road, which it does once dovreld answers
# through the front; the owner's token of that run goes into $token.
start() {
  DOVREL_RUN_PORTS=$ports DOVREL_RUN_DIR=$run DOVREL_RUNS_MODE=${1:-} setsid "$source_dir/scripts/run-local.sh" "$build" \
    >"$tmp/run.log" 2>&1 &
  starter=$!
  for _ in $(seq 300); do
    if grep -q '^# ---- end of the road ----$' "$tmp/run.log"; then
      token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["owner"]["token"])' "$run/platform.json")
      return 0
    fi
    kill -0 "$starter" 2>/dev/null || fail "make run ended at start"
    sleep 0.1
  done
  fail "make run never printed its road"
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

# The printed road: its lines from the first marker line to the last, as make run printed them.
road() { awk '/^# ---- the newcomer.s road/ { go = 1 } go { print } /^# ---- end of the road ----$/ { exit }' "$tmp/run.log"; }

# The shell the road is pasted into: one bash for the whole road, which reads the lines as they
# come, in a folder of no work copy. The commands' standard input is not the rest of the road.
shell_start() {
  rm -f "$tmp/road.in"
  mkfifo "$tmp/road.in"
  : >"$tmp/road.out"
  (cd "$tmp" && exec bash --norc --noprofile "$tmp/road.in" </dev/null >>"$tmp/road.out" 2>&1) &
  shell_pid=$!
  exec 7>"$tmp/road.in"
  pastes=0
}
shell_end() {
  exec 7>&-
  wait "$shell_pid" 2>/dev/null || true
  shell_pid=
}

# paste_line LINE: gives the shell one line and waits for it to end; what it wrote goes into $pasted
# and its exit status into $pasted_status. A line that leaves the shell waiting for more (an open
# quote) never ends, and fails after ten minutes.
pasted= pasted_status=
paste_line() {
  pastes=$((pastes + 1))
  local from
  from=$(($(wc -c <"$tmp/road.out") + 1))
  printf '%s\nprintf "\\n@@road %d %%d\\n" $?\n' "$1" "$pastes" >&7
  for _ in $(seq 6000); do
    grep -q "^@@road $pastes " "$tmp/road.out" && break
    kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended at: $1"
    sleep 0.1
  done
  grep -q "^@@road $pastes " "$tmp/road.out" || fail "the pasted line never ended: $1
$(tail -c +"$from" "$tmp/road.out")"
  pasted_status=$(sed -n "s/^@@road $pastes \\([0-9]*\\)\$/\\1/p" "$tmp/road.out")
  pasted=$(tail -c +"$from" "$tmp/road.out" | sed "/^@@road $pastes /d")
}
# check LINE: pastes a line of the test's own into the road's shell (with the road's variables) and
# fails unless it ends with status 0.
check() {
  paste_line "$1"
  [ "$pasted_status" = 0 ] || fail "$1 (in the road's shell) exits $pasted_status:
$pasted"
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

# walk [browser]: pastes every line of the printed road into a fresh shell, in order, and checks
# what the lines did; with browser, the session's terminal is opened in chromium too. The work
# copy of the road goes into $wc_id.
wc_id=
walk() {
  local browser=${1:-} line lines=0 session_url= first_run= exp_run= gpu_seen=
  shell_start
  while IFS= read -r line; do
    case "$line" in '#'* | '') continue ;; esac
    lines=$((lines + 1))
    case "$line" in *'!'*) fail "a printed line holds '!', which bash expands from its history when it is typed: $line" ;; esac
    if [[ "$line" =~ \<[a-z][a-z\ ]*\> ]]; then fail "a printed line has a placeholder to fill in: $line"; fi
    if [ -n "$browser" ] && [[ "$line" == *"/dovrel/api/sessions/"*"/end"* ]]; then
      [ -n "$session_url" ] || fail "the end line comes before the session's address: $line"
      node "$web/road.js" "$session_url" </dev/null || fail "the browser terminal"
    fi
    paste_line "$line"
    [ "$pasted_status" = 0 ] || fail "the printed line exits $pasted_status: $line
$pasted"
    case "$line" in
      "wc_id="*)
        check 'test -d "$wc/.git" && echo "$wc_id"'
        wc_id=$pasted
        ;;
      *"/dovrel/api/sessions)"*)
        check 'jq -e .live.running <<<"$answer"'
        ;;
      'echo "$DOVRELD_URL/?session='*)
        session_url=$pasted
        [[ "$session_url" == "$front/?session="?* ]] || fail "the session's address is $session_url"
        ;;
      *"/dovrel/api/sessions/"*"/end"*)
        [ -z "$browser" ] || node "$web/road.js" --says "这个会话已经结束。" "$session_url" </dev/null ||
          fail "the ended session's page does not say so"
        ;;
      "lab run --wait"*)
        case "$pasted" in *"done"*) ;; *) fail "the run did not finish: $pasted" ;; esac
        if [ -z "$first_run" ]; then first_run=$(runOf "$pasted"); else exp_run=$(runOf "$pasted"); fi
        check "lab run status $(runOf "$pasted")"
        noWarnings "$pasted"
        ;;
      "lab results metrics"*)
        case "$pasted" in *"$first_run"*loss*) ;; *) fail "the run's metrics were not read back: $pasted" ;; esac
        ;;
      "lab gpu"*)
        gpu_seen=$pasted
        ;;
      "lab exp status first-try"*)
        case "$pasted" in *"运行    1 次，成功 1，"*) ;; *) fail "the experiment does not count its run: $pasted" ;; esac
        ;;
      "lab results summary"*)
        case "$pasted" in *first-try*) ;; *) fail "the thread's summary does not show the experiment: $pasted" ;; esac
        case "$pasted" in *"还没有成功的运行"*) fail "the thread's summary shows no run of the experiment: $pasted" ;; esac
        [ "$(printf '%s\n' "$pasted" | grep -c first-try)" = 1 ] || fail "the thread's summary has not one row for the experiment: $pasted"
        case "$pasted" in *"| $exp_run |"*) ;; *) fail "the experiment's row does not show its run $exp_run: $pasted" ;; esac
        ;;
      "lab exp finalize"*)
        case "$pasted" in *"已定稿"*) ;; *) fail "the experiment was not finalized: $pasted" ;; esac
        ;;
    esac
  done < <(road)
  [ "$lines" -ge 25 ] || fail "make run printed $lines command lines: $(road)"
  [ -n "$first_run" ] && [ -n "$exp_run" ] || fail "the road made no run in the work copy and the experiment's"
  # The tree counts the experiment's run as the status did.
  check "curl -sS --fail-with-body -H \"Authorization: Bearer \$TALVORA_TOKEN\" \"\$DOVRELD_URL/dovrel/api/lineage/tree?project=demo\" | jq -e '.tree.experiments[0].runs | .total == 1 and .succeeded == 1'"
  shell_end
  gpu_text=$gpu_seen
}

# Starts with runs on this machine (as root too: the GPU machine's road comes with the second start).
start local
grep -q "runs stay on this machine" "$tmp/run.log" || fail "make run does not say where runs go"
# A second start on the same folder refuses before it touches anything and names the first, which
# goes on whole: the road below is walked with it.
second=$(DOVREL_RUN_PORTS=$ports DOVREL_RUN_DIR=$run "$source_dir/scripts/run-local.sh" "$build" 2>&1) &&
  fail "a second make run on the same folder started: $second"
case "$second" in
  *"another make run (pid $starter, ports $ports-$((ports + 4))) is using $run"*) ;;
  *) fail "a second make run on the same folder does not name the first: $second" ;;
esac
[ -s "$run/root/etc/gitea-token" ] && [ -s "$run/platform.json" ] ||
  fail "a second make run emptied the first one's folder"
# A start whose dovreld cannot listen (here: on the first one's platform port) stops and says so;
# it prints no road.
other=$(free_ports)
[ -n "$other" ] || fail "no five more free ports"
if busy=$(DOVREL_RUN_PORTS=$other DOVREL_RUN_DIR=$tmp/busy DOVRELD_ADDR=127.0.0.1:$((ports + 1)) \
  DOVREL_AUTODL_BASE_URL=http://127.0.0.1:9 "$source_dir/scripts/run-local.sh" "$build" 2>&1); then
  fail "a make run whose dovreld cannot listen went on: $busy"
fi
case "$busy" in *"make run: dovreld did not start on 127.0.0.1:$((ports + 1))"*) ;; *) fail "a failed dovreld goes unnamed: $busy" ;; esac
case "$busy" in *"end of the road"*) fail "a make run whose dovreld failed printed its road: $busy" ;; esac
# The front without a session says what to do instead of showing a black page.
node "$web/road.js" --says "在地址后面加上 ?session=" "$front/" </dev/null || fail "the front without a session"

walk browser

# Ctrl-C with a session running stops its holder and the agent as well.
api POST /dovrel/api/sessions "{\"issue\":\"DEV-1\",\"work_copy_id\":\"$wc_id\"}"
[ "$status" = 201 ] || [ "$status" = 200 ] || fail "session: $status $answer"
id2=$(field "$answer" session.id)
interrupt
leftovers
# The next run starts clean: no session of the last run is adopted.
start
api GET /dovrel/api/sessions
[ "$status" = 200 ] || fail "session list: $status $answer"
case "$answer" in *"$id2"*) fail "the second run still knows the first run's session: $answer" ;; esac
# As root the demo project has a GPU spec and runs go to the GPU machine stand-in over SSH: the
# road as printed now, walked again.
if [ "$(id -u)" = 0 ] && grep -q "runs go to the GPU machine stand-in" "$tmp/run.log"; then
  grep -q '^lab run --wait --gpu ' "$tmp/run.log" || fail "make run does not print the GPU run"
  walk
  case "$gpu_text" in *4090*) ;; *) fail "lab gpu does not show the GPU machine: $gpu_text" ;; esac
fi
interrupt
leftovers
echo "newcomer's road: ok"
