#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test: the
# page's, the C++, the simulated agent's and the end-to-end tests. Every suite runs even when
# one before it failed. The output ends with one line per suite (passed, failed, skipped, time), then the
# end-to-end runner's own closing lines; each suite's whole output is kept in build/test-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh --werror
source scripts/node-env.sh
use_project_node || true

logs=build/test-logs
mkdir -p "$logs"
summary=()
status=0

# Counts from a suite's output: prints "PASSED FAILED SKIPPED", or nothing when it reported none.
counts() {
  local kind=$1 log=$2
  sed 's/\x1b\[[0-9;]*m//g' "$log" | python3 -c '
import re, sys
kind, text = sys.argv[1], sys.stdin.read()
def last(pattern):
    found = re.findall(pattern, text, re.M)
    return found[-1] if found else None
if kind == "vitest":
    line = last(r"^\s*Tests\s+(.*)$")
    if line:
        number = lambda word: int((re.search(r"(\d+) " + word, line) or [0, 0])[1])
        print(number("passed"), number("failed"), number("skipped") + number("todo"))
elif kind == "ctest":
    found = last(r"tests passed, (\d+) tests failed out of (\d+)")
    if found:
        # ctest counts a skipped test as passed and lists it under "did not run".
        tail = text[text.rfind("tests passed, "):]
        skipped = len(re.findall(r"^\s*\d+ - .* \((?:Skipped|Disabled)\)\s*$", tail, re.M))
        print(int(found[1]) - int(found[0]) - skipped, found[0], skipped)
elif kind == "unittest":
    ran, verdict = last(r"^Ran (\d+) tests?"), last(r"^(OK|FAILED).*$")
    if ran and verdict is not None:
        tail = text[[m.start() for m in re.finditer(r"^Ran \d+", text, re.M)][-1]:]
        number = lambda word: int((re.search(word + r"=(\d+)", tail) or [0, 0])[1])
        failed = number("failures") + number("errors") + number("unexpected successes")
        print(int(ran) - failed - number("skipped"), failed, number("skipped"))
elif kind == "node":
    passed, failed, cancelled = last(r"^# pass (\d+)"), last(r"^# fail (\d+)"), last(r"^# cancelled (\d+)")
    skipped, todo = last(r"^# skipped (\d+)"), last(r"^# todo (\d+)")
    if passed is not None and failed is not None:
        print(passed, int(failed) + int(cancelled or 0), int(skipped or 0) + int(todo or 0))
' "$kind"
}

# run_suite NAME KIND COMMAND...: runs the command, its output shown and kept in build/test-logs.
run_suite() {
  local name=$1 kind=$2 start=$SECONDS code=0 found
  shift 2
  echo "== $name tests"
  "$@" 2>&1 | tee "$logs/$name.log" || code=$?
  found=$(counts "$kind" "$logs/$name.log")
  local took=$((SECONDS - start))
  if [ -n "$found" ]; then
    read -r passed failed skipped <<<"$found"
    summary+=("$name: $passed passed, $failed failed, $skipped skipped ($took s)")
    [ "$failed" -eq 0 ] || [ "$code" -ne 0 ] || code=1
  else
    summary+=("$name: reported no result, exit status $code ($took s)")
    [ "$code" -ne 0 ] || code=1
  fi
  [ "$code" -eq 0 ] || status=1
}

run_suite page vitest npm --prefix web test --silent
run_suite C++ ctest ctest --test-dir build --output-on-failure -j "$(nproc)"
run_suite agent-sim unittest python3 -m unittest discover -s tools/agent-sim -p 'test_*.py'
run_suite end-to-end node npm --prefix e2e test --silent

echo "== summary"
printf '%s\n' "${summary[@]}"
# The end-to-end runner's closing lines come last, where CI reads them.
sed -n '/^# tests [0-9]/,$p' "$logs/end-to-end.log" | tail -n 20
exit "$status"
