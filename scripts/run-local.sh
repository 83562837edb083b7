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
# (itself on 127.0.0.1:8092). The ports move together with DOVREL_RUN_PORTS; DOVREL_RUN_DIR names
# another run folder than <build>/run.
# Ctrl-C stops them all, the sessions' units and the GPU machine stand-in (its processes and its
# folder) included, so that the next run starts clean.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
run=${DOVREL_RUN_DIR:-$build/run}  # wiped at every start
units="$run/root/var/units"

# Stops every process unit whose pid file still names a live process (the start time in the file
# must match, so a reused pid is left alone): SIGTERM to each supervisor, which ends its unit,
# then SIGKILL to what is left after 10 s.
stop_units() {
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
  for n in $(seq 100); do
    [ ${#left[@]} -gt 0 ] || return 0
    local still=()
    for pid in "${left[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
    left=("${still[@]+"${still[@]}"}")
    sleep 0.1
  done
  for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Five ports from DOVREL_RUN_PORTS (8090): the front, the platform, dovreld, the rental service and
# the Git host, so that two runs on one machine can keep apart.
ports=${DOVREL_RUN_PORTS:-8090}
front=127.0.0.1:$ports
sockets="/tmp/dovrel-run-$(id -u)-$ports"  # holder socket paths must stay short

# Whatever a run that was killed outright left running goes before its files.
stop_units
rm -rf "$run" "$sockets"
mkdir -p "$run/home" "$sockets"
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
mkdir -p "$HOME/.fakeagent"
printf -- '--banner=agent stand-in: type a line, it comes back\n--echo\n' >"$HOME/.fakeagent/args"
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
  stop_units
  for p in "${pids[@]+"${pids[@]}"}"; do wait "$p" 2>/dev/null || true; done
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
    -repo demo/demo-code -repo demo/demo-docs >/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$run/root/etc/gitea-token" ] && break
    sleep 0.1
  done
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
      2>"$run/machine.log" &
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
    -ssh "$machine" -password "$machine_password" &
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
  gpu_flag=
  if [ -n "$runs_note" ] && [ "${runs_note#runs go to}" != "$runs_note" ]; then gpu_flag=" --gpu $gpu_spec"; fi
  issue=$(grep -m1 '"identifier"' "$run/platform.json" | cut -d'"' -f4)
  # The training road, in a shell of your own as the owner: lab reaches dovreld through the front.
  run_road="
  a training run in the work copy of $issue, from a shell (${runs_note:-runs as DOVREL_RUNS_MODE says}):
       export PATH=\"$build/bin:\$PATH\" DOVRELD_URL=http://$front TALVORA_TOKEN=$owner_token
       cd \"\$(curl -s -H \"Authorization: Bearer \$TALVORA_TOKEN\" -d '{\"issue\":\"$issue\"}' \$DOVRELD_URL/dovrel/api/work-copies |
              python3 -c 'import json,sys; print(json.load(sys.stdin)[\"work_copy\"][\"path\"])')\"
       lab run --wait$gpu_flag -- python3 train.py   (train.py records with lumbrant_metrics.py, on main)
       lab run list
       lab results metrics <run id>         (the id that lab run printed)
       lab gpu                              (the GPU machines you hold and the pool)
  a research thread, an experiment in it with a run in the experiment's own copy, and the
  thread's results summary with that run:
       lab thread new baseline --metric val/acc --goal max
       lab exp new first-try --thread <thread issue>      (the issue that lab thread new printed)
       cd <work copy>                       (the 工作副本 that lab exp new printed)
       lab run --wait$gpu_flag -- python3 train.py
       lab results summary --thread <thread issue> --all"
  # The GPU routes are on with a rental token and ssh and rsync installed.
  leases_note=
  if [ -s "$run/root/etc/autodl-token" ] && command -v ssh >/dev/null && command -v rsync >/dev/null; then
    leases_note="
       curl -i -H 'Authorization: Bearer $owner_token' http://$front/dovrel/api/gpu/leases"
  fi
  platform_note="stand-in platform on $TALVORA_BACKEND, seeded; its ids and credentials are in
  $run/platform.json (owner, member, agent task token, login cookie, service key)
  try: curl -i -H 'Authorization: Bearer $owner_token' -H 'X-Workspace-Slug: $DOVREL_WORKSPACE_SLUG' \\
         $TALVORA_BACKEND/api/dovrel/whoami"
  identity_note="
  who am I, and where the work of $issue lives (project demo):
       curl -s -H 'Authorization: Bearer $owner_token' http://$front/dovrel/api/whoami
       curl -s -H 'Authorization: Bearer $owner_token' 'http://$front/dovrel/api/context?issue=$issue'
  a work copy of $issue, then a session in it (the agent stand-in plays Claude Code):
       curl -s -H 'Authorization: Bearer $owner_token' -d '{\"issue\":\"$issue\"}' http://$front/dovrel/api/work-copies
       curl -s -H 'Authorization: Bearer $owner_token' -d '{\"issue\":\"$issue\",\"work_copy_id\":\"<id above>\"}' \\
         http://$front/dovrel/api/sessions
  its terminal in a browser (signed in as the owner): http://$front/?session=<session id>
  end it:
       curl -s -X POST -H 'Authorization: Bearer $owner_token' http://$front/dovrel/api/sessions/<session id>/end
  the routes and the terminal's messages: docs/API.md
$run_road"
fi

if [ -n "$fake_platform" ] && [ -d "$source_dir/testkit/termweb/node_modules/@xterm" ]; then
  "$build/bin/termfront" -addr "$front" -upstream "$DOVRELD_ADDR" -files "$source_dir/testkit/termweb" \
    -cookie-file "$run/platform.json" >/dev/null &
else
  # Without the page's packages (scripts/install-deps.sh installs them) the front passes requests on only.
  "$build/bin/termfront" -addr "$front" -upstream "$DOVRELD_ADDR" -files /nonexistent >/dev/null &
fi
pids+=($!)

cat <<INFO
dovreld on http://$front  (team root $LUMBRANT_ROOT; dovreld itself on $DOVRELD_ADDR)
  $platform_note
  git host stand-in on ${DOVREL_GITEA_URL} (repositories demo/demo-code and demo/demo-docs)
  try: curl -i http://$front/dovrel/healthz${leases_note:-}${identity_note:-}
  Ctrl-C stops it all, sessions included.
INFO
# In the foreground, so that Ctrl-C reaches it (the stand-ins in the background ignore it); not
# exec: the trap stops the stand-ins and the sessions when dovreld ends.
"$build/bin/dovreld"
