#!/usr/bin/env bash
# Starts a whole local instance the way `lumbrant start` does on a machine: an install laid out by
# mkinstall under <build>/run-instance (this build's lumbrant, lumbrantd, dovreld and lab, Debian's
# PostgreSQL and Node, and our stand-ins of the platform server, Gitea, the web front end and the
# agent daemon), started detached and unbound, then prints the entry URL. PostgreSQL refuses to run
# as root, so as root everything runs as the user nobody. <build>/run-instance/lumbrant runs
# lumbrant on this install (status, logs, stop). A second run stops the earlier instance first.
# DOVREL_RUN_PORTS=<n> puts the instance's six ports at n..n+5 (`lumbrant start --port`); without
# it they are 18080.. or the first free group above.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
run="$build/run-instance"

as_user=()
user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  user=nobody
fi

if [ -x "$run/lumbrant" ]; then
  "$run/lumbrant" stop --all >/dev/null 2>&1 || true
fi
rm -rf "$run"
mkdir -p "$run"
if [ "$(id -u)" = 0 ]; then chown 65534:65534 "$run"; fi

# The install's own environment: nothing of ours leaks into it.
cat >"$run/lumbrant" <<SCRIPT
#!/bin/sh
# lumbrant on the install of \`make run MODE=instance\`.
cd /
exec env -i PATH=/usr/local/bin:/usr/bin:/bin HOME='$run/user' USER='$user' LANG=C.UTF-8 \\
  LUMBRANT_HOME='$run/home' LUMBRANT_ROOT='$run/data' ${as_user[*]} '$build/bin/lumbrant' "\$@"
SCRIPT
chmod 755 "$run/lumbrant"

(cd / && "${as_user[@]}" "$build/bin/mkinstall" "$run/home")
(cd / && "${as_user[@]}" mkdir -p "$run/user")
port_flag=()
if [ -n "${DOVREL_RUN_PORTS:-}" ]; then port_flag=(--port "$DOVREL_RUN_PORTS"); fi
"$run/lumbrant" start --skip-auth-check "${port_flag[@]+"${port_flag[@]}"}"

port=$(grep -o '"port": [0-9]*' "$run/home/config.json" | grep -o '[0-9]*$')
cat <<INFO

instance entry: http://127.0.0.1:$port
  dovreld through the entry: curl -i http://127.0.0.1:$port/dovrel/healthz
  the stand-in platform's seeded ids and tokens: $run/data/.system/platform.json
  status, logs, stop: $run/lumbrant status | logs [component] | stop
INFO
