#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine: the
# system packages for the C++ build, tests, fuzzing and benchmarks (with the
# NATS server and C client for the cluster module, and openssl for its TLS
# tests), and the project's Python 3.13 virtualenv with pinned packages.
# Safe to run again: each step checks first and only does what is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${QUORVANE_VENV:-$root/.venv}"

say() { printf '[bootstrap] %s\n' "$*"; }

apt_packages=(
  g++ cmake ninja-build pkg-config
  libsodium-dev libwebsocketpp-dev libasio-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  python3-dev
  nats-server libnats-dev
  # the wheel's clean-root check; the system CA bundle the TLS tests expect
  debootstrap iproute2 ca-certificates
  # the benchmarks' comparison peer
  libzmq3-dev
  # the metrics test scrapes with a real Prometheus
  prometheus
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  say "installing system packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  say "system packages already installed"
fi

# Python 3.13: on PATH, or from pyenv when it is installed there but not selected.
find_python() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.13; return
  fi
  for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if [ -x "$c" ]; then echo "$c"; return; fi
  done
  return 1
}
py="$(find_python)" || { say "python3.13 not found; install Python 3.13 first"; exit 1; }

if [ ! -x "$venv/bin/python" ]; then
  say "creating virtualenv $venv with $py"
  "$py" -m venv "$venv"
fi

req="$root/scripts/requirements.txt"
stamp="$venv/.requirements.sha256"
# requirements.txt includes requirements-test.txt: a change to either reinstalls.
want="$(cat "$req" "$root/scripts/requirements-test.txt" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  say "installing pinned Python packages from $req"
  "$venv/bin/python" -m pip install -q --upgrade pip==24.3.1
  "$venv/bin/python" -m pip install -q -r "$req"
  echo "$want" > "$stamp"
else
  say "Python packages already installed"
fi
# The JavaScript client (js/): Node 20 or later, Chromium for its browser
# test, and its pinned npm packages, installed again only when the lockfile
# changed.
js_lock="$root/js/package-lock.json"
if [ -f "$js_lock" ]; then
  if ! command -v node >/dev/null 2>&1 || ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)'; then
    say "the JavaScript client needs Node.js 20 or later (with npm) on PATH"; exit 1
  fi
  if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q 'install ok installed'; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    say "installing chromium"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends chromium
  fi
  js_stamp="$root/js/node_modules/.quorvane-lock.sha256"
  js_want="$(sha256sum "$js_lock" | cut -d' ' -f1)"
  if [ ! -f "$js_stamp" ] || [ "$(cat "$js_stamp")" != "$js_want" ]; then
    say "installing pinned npm packages from $js_lock"
    (cd "$root/js" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$js_want" > "$js_stamp"
  else
    say "npm packages already installed"
  fi
fi
say "done"
