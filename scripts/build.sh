#!/usr/bin/env bash
# Builds the console page, then the programs, tools and tests into build/.
# The service hosts are one build setting for the page, the host and the
# viewer: QUARVEL_PROD_HOST and QUARVEL_DEV_HOST (lower-case ASCII), beside the
# viewer's sign-in settings QUARVEL_SIGNIN_HOST and QUARVEL_HOSTED_SIGNIN_DOMAIN.
set -euo pipefail
cd "$(dirname "$0")/.."
prod_host="${QUARVEL_PROD_HOST:-app.quarvel.example}"
dev_host="${QUARVEL_DEV_HOST:-dev.quarvel.example}"
signin_host="${QUARVEL_SIGNIN_HOST:-accounts.signin.example}"
hosted_domain="${QUARVEL_HOSTED_SIGNIN_DOMAIN:-hosted.example}"
VITE_QUARVEL_PROD_HOST="$prod_host" VITE_QUARVEL_DEV_HOST="$dev_host" npm --prefix web run build --silent
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARVEL_PROD_HOST="$prod_host" -DQUARVEL_DEV_HOST="$dev_host" \
  -DQUARVEL_SIGNIN_HOST="$signin_host" -DQUARVEL_HOSTED_SIGNIN_DOMAIN="$hosted_domain" >/dev/null
cmake --build build
