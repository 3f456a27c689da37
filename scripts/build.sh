#!/usr/bin/env bash
# Builds the console page, then the programs, tools and tests into build/.
#   --demo      only what the demo runs: the page, the two programs, the JSON mutex tool and
#               the sample program the simulated agent supervises (no tests, no benchmarks)
#   --werror    accepted for older command lines: every build compiles with warnings as errors
#               (CMAKE_COMPILE_WARNING_AS_ERROR), the demo's as the test script's and CI's, so
#               that one build's objects serve the other instead of all being compiled again
# The page is built again only when a file under web/ (outside node_modules) or a host setting
# changed since its last build, or desktop/dist is missing.
# The service hosts are one build setting for the page, the host and the
# viewer: QUARVEL_PROD_HOST and QUARVEL_DEV_HOST (lower-case ASCII), beside the
# viewer's sign-in settings QUARVEL_SIGNIN_HOST and QUARVEL_HOSTED_SIGNIN_DOMAIN.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
use_project_node || true

targets=()
for arg in "$@"; do
  case "$arg" in
    --demo) targets=(quarvel-desktop quarvel-kelpo-viewer quarvel-json-mutex quarvel-x11-sample) ;;
    --werror) ;;
    *) echo "usage: scripts/build.sh [--demo] [--werror]" >&2; exit 2 ;;
  esac
done

prod_host="${QUARVEL_PROD_HOST:-app.quarvel.example}"
dev_host="${QUARVEL_DEV_HOST:-dev.quarvel.example}"
signin_host="${QUARVEL_SIGNIN_HOST:-accounts.signin.example}"
hosted_domain="${QUARVEL_HOSTED_SIGNIN_DOMAIN:-hosted.example}"

mkdir -p build
page_stamp=build/page.stamp
page_sum=$( {
  echo "$prod_host $dev_host"
  find web -path web/node_modules -prune -o -type f ! -name '*.tsbuildinfo' -print0 | sort -z | xargs -0 sha256sum
} | sha256sum)
if [ -f desktop/dist/index.html ] && [ "$(cat "$page_stamp" 2>/dev/null)" = "$page_sum" ]; then
  echo "the page is up to date (desktop/dist)"
else
  rm -f "$page_stamp"
  VITE_QUARVEL_PROD_HOST="$prod_host" VITE_QUARVEL_DEV_HOST="$dev_host" npm --prefix web run build --silent
  echo "$page_sum" >"$page_stamp"
fi

# build/ is always a normal build: a development build's setting left in its cache must not
# carry over (a development build has a folder of its own, see README).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DQUARVEL_PAGE_DEV_SERVER=OFF \
  -DQUARVEL_PROD_HOST="$prod_host" -DQUARVEL_DEV_HOST="$dev_host" \
  -DQUARVEL_SIGNIN_HOST="$signin_host" -DQUARVEL_HOSTED_SIGNIN_DOMAIN="$hosted_domain" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build build --target "${targets[@]}"
else
  cmake --build build
fi
