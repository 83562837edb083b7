#!/usr/bin/env bash
# Starts dovreld in the foreground with a local default environment: a fresh team root under
# <build>/run with one project, demo (serving the platform project "Demo"), work copies on, process
# units instead of the systemd user manager, sessions that run this build's lab and the agent
# stand-in; our stand-in of the platform server on 127.0.0.1:8091, seeded with one workspace
# (unless TALVORA_BACKEND names another platform); our stand-in of the GPU rental service on
# 127.0.0.1:8093 with the team root's token file (unless DOVREL_AUTODL_BASE_URL names another); a
# stand-in Git host on 127.0.0.1:8094 with the demo project's repositories (unless
# DOVREL_GITEA_URL names another), its code's main holding the demo's train.py and the metrics
# module, and the project's main checkout cloned from it; and in front of dovreld, on
# 127.0.0.1:8090, the test kit's browser-terminal page, which passes /dovrel/ on to dovreld
# (itself on 127.0.0.1:8092). The ports move together with DOVREL_RUN_PORTS, and the run folder
# with them (<build>/run-<n>); DOVREL_RUN_DIR names another run folder. A run holds a lock on its
# folder while it lives: a second start on the same folder, or on ports something already listens
# on, refuses before it touches anything, and says who has them; a part that does not start after
# all stops the run there, naming it and its address. Once dovreld answers, it prints the
# newcomer's road: lines to paste into bash, in order, each of which runs as printed.
# Ctrl-C stops them all, the sessions' units and the GPU machine stand-in (its processes and its
# folder) included, so that the next run starts clean.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# Five ports from DOVREL_RUN_PORTS (8090): the front, the platform, dovreld, the rental service and
# the Git host, so that two runs on one machine can keep apart.
ports=${DOVREL_RUN_PORTS:-8090}
case "$ports" in
  '' | *[!0-9]*) echo "make run: PORTS=$ports is not a port number" >&2; exit 2 ;;
esac
if [ "$ports" -lt 1 ] || [ "$ports" -gt 65531 ]; then
  echo "make run: PORTS=$ports leaves no room for five ports ($ports..$((ports + 4)))" >&2
  exit 2
fi
if [ "$ports" = 8090 ]; then
  run=${DOVREL_RUN_DIR:-$build/run}  # emptied at every start
else
  run=${DOVREL_RUN_DIR:-$build/run-$ports}
fi
units="$run/root/var/units"
front=127.0.0.1:$ports
sockets="/tmp/dovrel-run-$(id -u)-$ports"  # holder socket paths must stay short

# The kernel's range of ephemeral ports, from which every outgoing connection takes its own.
read -r eph_lo eph_hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { eph_lo=32768 eph_hi=60999; }
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Suggests PORTS for a run beside this one: the first group of five free ports from 8100 up, in
# steps of ten, below the ephemeral range and clear of this run's.
suggest_ports() {
  local n p ok
  for ((n = 8100; n + 4 < eph_lo; n += 10)); do
    ok=1
    for p in $n $((n + 1)) $((n + 2)) $((n + 3)) $((n + 4)); do
      if { [ "$p" -ge "$ports" ] && [ "$p" -le $((ports + 4)) ]; } || port_taken "$p"; then
        ok=
        break
      fi
    done
    [ -n "$ok" ] && { echo "$n"; return; }
  done
  echo 8100
}

# Stops the run when a part did not start: names the part and the address it was to listen on,
# with the last lines of its log, and how to choose other ports. The trap stops what started.
not_started() {  # name address log
  local why
  why=$(tail -n 3 "$3" 2>/dev/null || true)
  cat >&2 <<FAILED
make run: $1 did not start on $2${why:+:
$(sed 's/^/  /' <<<"$why")}
  Another program may have taken the port since this run looked$(
    [ $((ports + 4)) -ge "$eph_lo" ] && [ "$ports" -le "$eph_hi" ] && echo " (PORTS lies in the ephemeral range)");
  stop it, or choose other ports: make run PORTS=$(suggest_ports)
FAILED
  exit 1
}

# The lock on the run folder: held on its own descriptor (9) for as long as this script runs and
# let go by the kernel however it ends. The programs started below do not inherit it (9<&-), so
# that one left running cannot keep the folder locked.
made_run=
[ -d "$run" ] || made_run=1
mkdir -p "$run"
exec 9<"$run"
if ! flock -n 9; then
  other=$(cat "$run/.make-run" 2>/dev/null || true)
  other_pid=$(sed -n 's/^pid=//p' <<<"$other")
  held_ports=$(sed -n 's/^ports=//p' <<<"$other")
  stop_hint="Ctrl-C in its terminal"
  if [ -n "$other_pid" ]; then
    other_dovreld=$(pgrep -P "$other_pid" -x dovreld || true)
    stop_hint="$stop_hint, or kill -INT ${other_dovreld:-$other_pid}${other_dovreld:+ (its dovreld)}"
  fi
  free_ports=$(suggest_ports)
  beside="make run PORTS=$free_ports"
  if [ -n "${DOVREL_RUN_DIR:-}" ]; then
    beside="$beside with another DOVREL_RUN_DIR"
  else
    beside="$beside (its folder is then $build/run-$free_ports)"
  fi
  cat >&2 <<REFUSED
make run: another make run (pid ${other_pid:-unknown}, ports ${held_ports:-unknown}) is using $run;
  this one starts nothing and leaves that one alone.
  Stop that one first: $stop_hint.
  Or start this one beside it: $beside.
REFUSED
  exit 1
fi
# The ports this run will listen on: the front always, the others unless another service is named.
own_ports=("$ports")
[ -n "${TALVORA_BACKEND:-}" ] || own_ports+=($((ports + 1)))
[ -n "${DOVRELD_ADDR:-}" ] || own_ports+=($((ports + 2)))
[ -n "${DOVREL_AUTODL_BASE_URL:-}" ] || own_ports+=($((ports + 3)))
[ -n "${DOVREL_GITEA_URL:-}" ] || own_ports+=($((ports + 4)))
for p in "${own_ports[@]}"; do
  if port_taken "$p"; then
    holder=$(ss -Hltnp "sport = :$p" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -n 1 |
      sed 's/users:(("\([^"]*\)",pid=\([0-9]*\)/\1, pid \2/' || true)
    cat >&2 <<REFUSED
make run: port $p (of PORTS=$ports: $ports..$((ports + 4))) is in use already${holder:+ ($holder)};
  this one starts nothing. Stop what listens there, or choose other ports: make run PORTS=$(suggest_ports)
REFUSED
    [ -z "$made_run" ] || rmdir "$run"
    exit 1
  fi
done
if [ $((ports + 4)) -ge "$eph_lo" ] && [ "$ports" -le "$eph_hi" ]; then
  cat >&2 <<WARN
make run: warning: PORTS=$ports lies in the kernel's ephemeral range ($eph_lo-$eph_hi), from which
  outgoing connections take their local ports: one may take a port of this run before its server
  binds it. Ports below $eph_lo are safe from that, for example make run PORTS=$(suggest_ports).
WARN
fi

# Stops every process unit whose pid file still names a live process (the start time in the file
# must match, so a reused pid is left alone): SIGTERM to each supervisor, which ends its unit,
# then SIGKILL to what is left after 10 s. How many it stopped goes into $units_stopped.
units_stopped=0
stop_units() {
  units_stopped=0
  [ -d "$units" ] || return 0
  local f pid start rest left=() n
  for f in "$units"/*.pid; do
    [ -e "$f" ] || continue
    read -r pid start <"$f" || continue
    rest=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    set -- $rest
    [ "${20:-}" = "$start" ] && [ "$1" != Z ] || continue
    kill -TERM "$pid" 2>/dev/null && left+=("$pid")
  done
  units_stopped=${#left[@]}
  for n in $(seq 100); do
    [ ${#left[@]} -gt 0 ] || return 0
    local still=()
    for pid in "${left[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
    left=("${still[@]+"${still[@]}"}")
    sleep 0.1
  done
  for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Whatever a run that was killed outright left running goes before its files. The folder itself
# stays: this run's lock is on it.
stop_units
find "$run" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
rm -rf "$sockets"
mkdir -p "$run/home" "$sockets"
printf 'pid=%s\nports=%s-%s\n' "$$" "$ports" $((ports + 4)) >"$run/.make-run"
"$build/bin/mkteamroot" -project demo=Demo "$run/root"

export DOVRELD_ADDR=${DOVRELD_ADDR:-127.0.0.1:$((ports + 2))}
fake_platform=
if [ -z "${TALVORA_BACKEND:-}" ]; then
  fake_platform=127.0.0.1:$((ports + 1))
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
export DOVREL_ENTRY_URL="http://$front"
# Sessions run this build's lab (the unit supervisor and the hooks) and the agent stand-in, which
# echoes what is typed after a banner; the team root's own bin/ holds only placeholders.
export DOVREL_BIN_DIR="$build/bin"
export DOVREL_CLAUDE_BIN="$build/bin/fakeagent"
# Each person's sessions have a home of their own below this one (.dovrel/homes/<user id>); the
# stand-in reads its options from there, so they are written into the seeded persons' homes below.
fakeagent_args='--banner=agent stand-in: type a line, it comes back\n--echo\n'
export DOVREL_UNITS=proc
# The demo's runs take seconds, not hours: a remote run is looked at every 2 s rather than every
# minute, so that `lab run --wait` ends with it.
export DOVREL_RUN_WATCH_INTERVAL=${DOVREL_RUN_WATCH_INTERVAL:-2s}
export DOVREL_SESSION_SOCKET_DIR="$sockets"

fake_rental=
if [ -z "${DOVREL_AUTODL_BASE_URL:-}" ]; then
  fake_rental=127.0.0.1:$((ports + 3))
  export DOVREL_AUTODL_BASE_URL="http://$fake_rental"
fi
pids=()
stop_all() {
  trap - EXIT INT TERM
  local p
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  # dovreld leaves sessions running for a next dovreld to adopt; this run has none, so it ends them.
  stop_units
  if [ "$units_stopped" -gt 0 ]; then
    echo "make run: ended $units_stopped session or run unit(s) that dovreld left running for a next dovreld" >&2
  fi
  for p in "${pids[@]+"${pids[@]}"}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$sockets"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

git_host=
if [ -z "${DOVREL_GITEA_URL:-}" ]; then
  git_host=127.0.0.1:$((ports + 4))
  export DOVREL_GITEA_URL="http://$git_host"
  # The host writes its token once its repositories are made: the file is the sign it is ready.
  rm -f "$run/root/etc/gitea-token"
  "$build/bin/githost" -addr "$git_host" -root "$run/git" -token-file "$run/root/etc/gitea-token" \
    -repo demo/demo-code -repo demo/demo-docs >/dev/null 2>"$run/githost.log" 9<&- &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$run/root/etc/gitea-token" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$run/root/etc/gitea-token" ] || not_started "the Git host stand-in" "$git_host" "$run/githost.log"
  # The demo code repository gets a small training program (scripts/demo/train.py) to try
  # `lab run` with, and the metrics module it records with, as `lab results logger` writes it:
  # every copy of the code, an experiment's too, starts with both.
  seed="$run/seed-demo-code"
  git clone -q "$run/git/demo/demo-code.git" "$seed"
  cp "$source_dir/scripts/demo/train.py" "$seed/"
  "$build/bin/lab" results logger --dir "$seed" >/dev/null
  git -C "$seed" add train.py lumbrant_metrics.py
  git -C "$seed" -c user.name=demo -c user.email=demo@localhost commit -q \
    -m "A small training program and the metrics module it records with"
  git -C "$seed" push -q origin HEAD:main
  rm -rf "$seed"
  # The project's shared checkout of main, which a team root keeps and runs record the commit of.
  main_dir="$run/root/projects/demo/code/main"
  rm -rf "$main_dir"
  git clone -q -b main "$run/git/demo/demo-code.git" "$main_dir"
fi
# GPU machines. As root the stand-in rental service hands out one GPU machine stand-in, a real
# sshd on a free loopback port (testkit/sshmachine), and the demo project names a GPU spec, so runs
# go to that machine over SSH; DOVREL_RUNS_MODE=local keeps them here all the same. Without root
# (the stand-in needs a private mount namespace) or without ssh and rsync, runs stay local.
gpu_spec=4090-48G
machine_password=gpu-machine-root
runs_note=
if [ -n "$fake_rental" ]; then
  mkdir -p "$run/root/etc"
  machine_why=
  if [ "$(id -u)" != 0 ]; then
    machine_why="the GPU machine stand-in needs root"
  elif ! command -v ssh >/dev/null || ! command -v rsync >/dev/null || [ ! -x /usr/sbin/sshd ]; then
    machine_why="the GPU machine stand-in needs ssh, rsync and sshd (scripts/install-deps.sh)"
  fi
  machine=127.0.0.1:22
  if [ -z "$machine_why" ]; then
    # Its folder (the machine's /root with the runs, its sshd's configuration and log) goes under
    # the run folder, which the next start wipes should this run be killed outright.
    "$build/bin/sshmachine" -addr-file "$run/machine.addr" -password "$machine_password" -dir "$run" \
      2>"$run/machine.log" 9<&- &
    pids+=($!)
    for _ in $(seq 100); do
      [ -s "$run/machine.addr" ] && break
      kill -0 "${pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
    if [ -s "$run/machine.addr" ]; then
      machine=$(cat "$run/machine.addr")
      printf 'gpu:\n  spec: %s\n' "$gpu_spec" >>"$run/root/projects/demo/project.yaml"
    else
      machine_why="the GPU machine stand-in did not start: $(tail -n 1 "$run/machine.log")"
    fi
  fi
  if [ -n "$machine_why" ]; then
    export DOVREL_RUNS_MODE=${DOVREL_RUNS_MODE:-local}
    runs_note="runs stay on this machine: $machine_why"
  elif [ "${DOVREL_RUNS_MODE:-}" = local ]; then
    runs_note="runs stay on this machine (DOVREL_RUNS_MODE=local); lab gpu still shows the GPU machines"
  else
    runs_note="runs go to the GPU machine stand-in at $machine (an sshd of this machine) over SSH; DOVREL_RUNS_MODE=local keeps them here"
  fi
  "$build/bin/fakerental" -addr "$fake_rental" -token-file "$run/root/etc/autodl-token" \
    -ssh "$machine" -password "$machine_password" 2>"$run/fakerental.log" 9<&- &
  pids+=($!)
  rental_up=
  for _ in $(seq 50); do
    curl -s -o /dev/null -X POST "$DOVREL_AUTODL_BASE_URL/api/v1/dev/wallet/balance" && { rental_up=1; break; }
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$rental_up" ] || not_started "the GPU rental stand-in" "$fake_rental" "$run/fakerental.log"
fi

platform_note="platform server expected at $TALVORA_BACKEND"
if [ -n "$fake_platform" ]; then
  FAKEPLATFORM_SERVICE_KEY=$DOVREL_SERVICE_KEY "$build/bin/fakeplatform" -addr "$fake_platform" \
    -workspace "$DOVREL_WORKSPACE_SLUG" -prefix DEV -credentials "$run/platform.json" 2>"$run/fakeplatform.log" 9<&- &
  pids+=($!)
  platform_up=
  for _ in $(seq 50); do
    [ -s "$run/platform.json" ] && curl -s -o /dev/null "$TALVORA_BACKEND/api/me" && { platform_up=1; break; }
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$platform_up" ] || not_started "the platform stand-in" "$fake_platform" "$run/fakeplatform.log"
  owner_token=$(grep -m1 '"token"' "$run/platform.json" | cut -d'"' -f4)
  for who in owner member; do
    id=$(jq -er ".$who.id" "$run/platform.json" | tr 'A-Z' 'a-z')
    mkdir -p -m 0700 "$HOME/.dovrel" "$HOME/.dovrel/homes" "$HOME/.dovrel/homes/$id/.fakeagent"
    printf -- "$fakeagent_args" >"$HOME/.dovrel/homes/$id/.fakeagent/args"
  done
  gpu_flag=
  if [ -n "$runs_note" ] && [ "${runs_note#runs go to}" != "$runs_note" ]; then gpu_flag=" --gpu $gpu_spec"; fi
  issue=$(grep -m1 '"identifier"' "$run/platform.json" | cut -d'"' -f4)
  platform_note="stand-in platform on $TALVORA_BACKEND, seeded; its ids and credentials are in
  $run/platform.json (owner, member, agent task token, login cookie, service key)"
  # The GPU routes are on with a rental token and ssh and rsync installed.
  gpu_on=
  if [ -s "$run/root/etc/autodl-token" ] && command -v ssh >/dev/null && command -v rsync >/dev/null; then gpu_on=1; fi
  # The newcomer's road, for a shell of one's own: every line runs as printed, pasted in order
  # (notes are comments; what the road cannot know in advance, earlier lines put into variables).
  auth='-H "Authorization: Bearer $TALVORA_TOKEN"'
  road=$(
    cat <<ROAD
# ---- the newcomer's road: paste these lines into a shell of your own (bash), in order ----
# lab and curl reach dovreld through the front, as the seeded owner:
export PATH="$build/bin:\$PATH" DOVRELD_URL=http://$front TALVORA_TOKEN=$owner_token
curl -sS --fail-with-body \$DOVRELD_URL/dovrel/healthz
# who the owner is on the stand-in platform, then for dovreld, and where the work of $issue lives (project demo):
curl -sS --fail-with-body $auth -H 'X-Workspace-Slug: $DOVREL_WORKSPACE_SLUG' $TALVORA_BACKEND/api/dovrel/whoami
curl -sS --fail-with-body $auth \$DOVRELD_URL/dovrel/api/whoami
curl -sS --fail-with-body $auth "\$DOVRELD_URL/dovrel/api/context?issue=$issue"
ROAD
    if [ -n "$gpu_on" ]; then
      cat <<ROAD
# the GPU machines the owner leases:
curl -sS --fail-with-body $auth \$DOVRELD_URL/dovrel/api/gpu/leases
ROAD
    fi
    cat <<ROAD
# a work copy of $issue; its id goes into \$wc_id and its folder into \$wc:
answer=\$(curl -sS --fail-with-body $auth -d '{"issue":"$issue"}' \$DOVRELD_URL/dovrel/api/work-copies) && echo "\$answer"
wc_id=\$(jq -er .work_copy.id <<<"\$answer") && wc=\$(jq -er .work_copy.path <<<"\$answer")
# a session in it (the agent stand-in plays Claude Code); its id goes into \$session:
answer=\$(curl -sS --fail-with-body $auth -d "{\"issue\":\"$issue\",\"work_copy_id\":\"\$wc_id\"}" \$DOVRELD_URL/dovrel/api/sessions) && echo "\$answer"
session=\$(jq -er .session.id <<<"\$answer")
# its terminal in a browser, signed in as the owner: open the address this prints
echo "\$DOVRELD_URL/?session=\$session"
# end the session:
curl -sS --fail-with-body -X POST $auth \$DOVRELD_URL/dovrel/api/sessions/\$session/end
# a training run in the work copy; train.py records its metrics with lumbrant_metrics.py, both on main
# (${runs_note:-runs as DOVREL_RUNS_MODE says}):
cd "\$wc"
lab run --wait$gpu_flag -- python3 train.py
# the runs of this copy; the newest one's id goes into \$run, and its metrics:
lab run list
run=\$(lab run list --json | jq -er '.runs[0].run_id') && echo "\$run"
lab results metrics \$run
ROAD
    if [ -n "$gpu_on" ]; then
      cat <<ROAD
# the GPU machines you hold, and the pool:
lab gpu
ROAD
    fi
    cat <<ROAD
# a research thread, and an experiment in it with a work copy of its own; its folder goes into \$exp:
lab thread new baseline --metric val/acc --goal max
exp=\$(lab exp new first-try --thread baseline --json | jq -er .work_copy.path) && echo "\$exp"
# a run in the experiment's copy, which the experiment counts:
cd "\$exp"
lab run --wait$gpu_flag -- python3 train.py
lab exp status first-try
# the thread's results summary with that run:
lab results summary --thread baseline --all
# a method card of the experiment's commit, which finalizing asks for: in a session the agent writes
# it as lab card says; the demo's train.py has one ready. Its probes run, it is checked:
card=\$(lab card --json | jq -er .dir) && cp -r "$source_dir/scripts/demo/card/." "\$card"
lab probe
lab card check
# the experiment finalized, with a line on what it showed:
lab exp finalize first-try --note "演示：损失每步乘以 0.85，val/acc 随之上升"
# ---- end of the road ----
ROAD
  )
fi

if [ -n "$fake_platform" ] && [ -d "$source_dir/testkit/termweb/node_modules/@xterm" ]; then
  "$build/bin/termfront" -addr "$front" -upstream "$DOVRELD_ADDR" -files "$source_dir/testkit/termweb" \
    -cookie-file "$run/platform.json" >/dev/null 2>"$run/termfront.log" 9<&- &
else
  # Without the page's packages (scripts/install-deps.sh installs them) the front passes requests on only.
  "$build/bin/termfront" -addr "$front" -upstream "$DOVRELD_ADDR" -files /nonexistent >/dev/null \
    2>"$run/termfront.log" 9<&- &
fi
pids+=($!)
front_up=
for _ in $(seq 50); do
  port_taken "$ports" && { front_up=1; break; }
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
[ -n "$front_up" ] || not_started "the front" "$front" "$run/termfront.log"

# What runs where, and the road, once dovreld answers through the front, however long its start
# takes: a dovreld that does not start ends the run (and this) before anything of it is printed.
(
  while :; do
    if curl -sf -o /dev/null "http://$front/dovrel/healthz"; then
      cat <<INFO
dovreld on http://$front  (team root $LUMBRANT_ROOT; dovreld itself on $DOVRELD_ADDR)
  $platform_note
  git host stand-in on ${DOVREL_GITEA_URL} (repositories demo/demo-code and demo/demo-docs)
  ${runs_note:-runs as DOVREL_RUNS_MODE says}
  the stand-ins' logs: $run/*.log; the routes and the terminal's messages: docs/API.md
  Ctrl-C stops it all, sessions included.
INFO
      [ -z "${road:-}" ] || printf '\n%s\n\n' "$road"
      : >"$run/.ready"
      exit 0
    fi
    sleep 0.1
  done
) 9<&- &
pids+=($!)
# In the foreground, so that Ctrl-C reaches it (the stand-ins in the background ignore it); not
# exec: the trap stops the stand-ins and the sessions when dovreld ends.
dovreld_status=0
"$build/bin/dovreld" 9<&- || dovreld_status=$?
if [ ! -e "$run/.ready" ]; then
  echo "make run: dovreld did not start on $DOVRELD_ADDR (its last line above says why)" >&2
  [ "$dovreld_status" != 0 ] || dovreld_status=1
fi
exit "$dovreld_status"
