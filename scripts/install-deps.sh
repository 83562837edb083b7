#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the programs need.
# Idempotent: when everything is present it returns at once without touching apt.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache clang libclang-rt-14-dev pkg-config
  # fuzz targets: clang 16 is the first whose C++ support lets libstdc++ 12 offer std::expected
  clang-16 libclang-rt-16-dev
  # libraries
  libboost-dev libboost-system-dev libboost-context-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libyaml-cpp-dev libre2-dev libssh-dev libssl-dev libarchive-dev
  libutf8proc-dev libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev
  # programs the system runs or the tests use for real
  git openssh-server openssh-client rsync util-linux procps iproute2 wrk tmux curl
  # every person's sessions and runs run in a sandbox of their own
  bubblewrap
  # a real PROXY protocol v2 client in front of the remote listener
  haproxy
  nodejs postgresql-15
  # archives of the file page are checked with Python's zipfile; its search is measured against ripgrep
  python3 ripgrep
  # make run's printed road takes the ids it needs from the answers with jq
  jq
  # pages are tested in a real browser
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The differential test of terminal snapshots runs a browser terminal's emulator under Node; its
# packages are pinned by testkit/xtermdiff/package-lock.json.
xtermdiff="$(cd "$(dirname "$0")/.." && pwd)/testkit/xtermdiff"
if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: npm is missing; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
# Node packages pinned by a package-lock.json: the browser terminal's emulator above, the page of
# the browser terminal's end-to-end test and the driver of headless Chromium for the preview test.
testkit="$(dirname "$xtermdiff")"
for dir in "$xtermdiff" "$testkit/termweb" "$testkit/previewbrowser"; do
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.dovrel-lock.json" 2>/dev/null; then
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$dir/node_modules/.dovrel-lock.json"
  fi
done
