#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: the Debian packages
# (only when one is missing), a Node.js >= 20.10 into build/node when the
# machine's is older (Debian 12's is 18.x), and the npm packages of the page
# and the end-to-end tests (`--demo`: the page's only). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh

npm_dirs=(web e2e)
[ "${1:-}" = "--demo" ] && npm_dirs=(web)

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  libgl1-mesa-dri libegl-mesa0 libgbm1 fonts-dejavu-core
  libspdlog-dev libfmt-dev nlohmann-json3-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  xvfb xauth x11-utils trayer xdotool imagemagick dbus dunst
  libxcb1-dev libxcb-ewmh-dev libxcb-icccm4-dev xclip openssl xdg-utils desktop-file-utils
  libicu-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another source than Debian's packages.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

fetch_project_node

for dir in "${npm_dirs[@]}"; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.quarvel-lock"
    if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
