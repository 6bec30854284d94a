#!/usr/bin/env bash
# Builds the fuzz targets with clang (preset "fuzz") and runs each one from
# its corpus, two at a time, through CTest.
#
#   bash scripts/fuzz.sh SECONDS [TARGET...]
#
# Each target runs SECONDS on a copy of fuzz/corpus/<target> (so runs do not
# grow the repository); its findings go to build/fuzz/findings/<target>. Any
# crash, leak, sanitizer report or broken property makes the script exit
# non-zero once every target has had its turn.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SECONDS_PER_TARGET="${1:?usage: bash scripts/fuzz.sh SECONDS [TARGET...]}"
shift
selection=()
if [ $# -gt 0 ]; then
    selection=(--tests-regex "^($(IFS='|'; echo "$*"))\$")
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
started="$(mktemp)"
trap 'rm -f "$started"' EXIT
status=0
LARVESTA_FUZZ_SECONDS="$SECONDS_PER_TARGET" ctest --preset fuzz --timeout $((SECONDS_PER_TARGET + 300)) \
    "${selection[@]}" || status=$?
# What each target of this call did, from the logs run_target.sh keeps.
for log in $(find build/fuzz/runs -maxdepth 1 -name '*.log' -newer "$started" | sort); do
    echo "== $(basename "$log" .log)"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
done
exit $status
