#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

echo "== page unit tests"
npm --prefix web test --silent
echo "== C++ tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"
echo "== simulated agent tests"
python3 -m unittest discover -s tools/agent-sim -p 'test_*.py'
echo "== end-to-end tests"
npm --prefix e2e test --silent
