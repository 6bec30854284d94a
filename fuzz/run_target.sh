#!/usr/bin/env bash
# One timed run of a fuzz target, as CTest starts it (fuzz/CMakeLists.txt):
#
#   run_target.sh PROGRAM CORPUS WORK FINDINGS
#
# Runs PROGRAM for LARVESTA_FUZZ_SECONDS (60 unless set) on a copy of CORPUS
# in WORK, so runs do not grow the repository; crash inputs go to FINDINGS.
# Any crash, leak, sanitizer report or broken property fails the run.
set -euo pipefail

program="$1"
corpus="$2"
work="$3"
findings="$4"
seconds="${LARVESTA_FUZZ_SECONDS:-60}"

rm -rf "$work"
mkdir -p "$work" "$findings"
cp -R "$corpus/." "$work/"
log="$work.log"
if ! "$program" "$work" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=1024 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$findings/" 2>"$log"; then
    tail -n 40 "$log" >&2
    echo "the fuzzer found a fault (inputs in $findings)" >&2
    exit 1
fi
