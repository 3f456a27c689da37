#!/usr/bin/env bash
# Builds the console page, then the programs, tools and tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
npm --prefix web run build --silent
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
