#!/usr/bin/env bash
# Installs what is missing, builds, and starts quarvel-desktop against a demo
# data root in build/demo with the simulated agent running beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

demo="$PWD/build/demo"
root="$demo/root"
[ -f "$root/config/config.json" ] || tools/agent-sim/agent-sim init "$root"
tools/agent-sim/agent-sim run "$root" &
agent=$!
trap 'kill "$agent" 2>/dev/null || true' EXIT

export QUARVEL_DATA_ROOT="$root"
# The service behind the tray's menu: the simulated manager the agent plays.
export QUARVEL_SERVICE_MANAGER="sim:$root/tmp/agent-sim.service-manager.json"
# Chromium refuses to start as root unless its sandbox is off.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: starting the program under Xvfb (screenshot with: DISPLAY=:99 import -window root shot.png)"
  Xvfb :99 -screen 0 1400x900x24 >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill "$agent" "$xvfb" 2>/dev/null || true' EXIT
  export DISPLAY=:99 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
  sleep 1
fi
build/bin/quarvel-desktop "$@"
