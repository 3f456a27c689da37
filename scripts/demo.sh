#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs, and starts quarvel-desktop against a
# demo data root in build/demo/root with the simulated agent running beside it. Without a
# display it starts its own (Xvfb) with a tray host (trayer) on it. Ctrl-C (SIGINT or SIGTERM
# to the script) ends the program, the simulated agent and the display cleanly.
# QUARVEL_DEMO_DIR (default build/demo) holds the data root and the logs of the display;
# QUARVEL_DEMO_NO_BUILD=1 starts what is built without installing or building (tests).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QUARVEL_DEMO_NO_BUILD:-}" != 1 ]; then
  scripts/deps.sh --demo
  scripts/build.sh --demo
fi

demo="${QUARVEL_DEMO_DIR:-$PWD/build/demo}"
root="$demo/root"
mkdir -p "$demo"
[ -f "$root/config/config.json" ] || tools/agent-sim/agent-sim init "$root"

# Each runs in a session of its own, so that Ctrl-C reaches only this script, which then ends
# them in order: the program and the agent first, while the display they use is still there.
desktop="" agent="" trayer="" xvfb=""
stop_all() {
  trap '' INT TERM HUP
  local pid
  for pid in "$desktop" "$agent" "$trayer" "$xvfb"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM HUP

setsid tools/agent-sim/agent-sim run "$root" >>"$demo/agent-sim.out" 2>&1 &
agent=$!

export QUARVEL_DATA_ROOT="$root"
# The service behind the tray's menu: the simulated manager the agent plays.
export QUARVEL_SERVICE_MANAGER="sim:$root/tmp/agent-sim.service-manager.json"
# Chromium refuses to start as root unless its sandbox is off.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

log_dir="${XDG_DATA_HOME:-$HOME/.local/share}/app.quarvel.desktop/logs"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A display of our own on a free number, written to fd 5 once it accepts clients.
  rm -f "$demo/display"
  setsid Xvfb -displayfd 5 -screen 0 1400x900x24 -nolisten tcp 5>"$demo/display" 2>"$demo/xvfb.log" &
  xvfb=$!
  for _ in $(seq 300); do
    [ -s "$demo/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start: see $demo/xvfb.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$demo/display" ] || { echo "Xvfb named no display within 30 s: see $demo/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$demo/display")" QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
  unset XAUTHORITY  # the private Xvfb lets every local client in
  # The tray host, so that the program's tray icon has a place to live.
  setsid trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    >"$demo/trayer.log" 2>&1 &
  trayer=$!
  for _ in $(seq 200); do
    python3 e2e/harness/tray-ready.py >/dev/null 2>&1 && break
    sleep 0.1
  done
  cat <<EOF
The demo runs on its own X display $DISPLAY (Xvfb) with a tray host (trayer).
  look:        DISPLAY=$DISPLAY import -window root shot.png
  window back: the tray icon, or DISPLAY=$DISPLAY build/bin/quarvel-desktop
EOF
fi
cat <<EOF
  stop:        Ctrl-C (ends the program and the simulated agent)
  logs:        $log_dir/quarvel-desktop.log (the program)
               $root/logs/agent.log (the simulated agent)
EOF

setsid build/bin/quarvel-desktop "$@" &
desktop=$!
# Returns early when a trapped signal comes; the trap then ends the rest.
set +e
wait "$desktop"
code=$?
desktop=""
exit "$code"
