#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one from its corpus.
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
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
    TARGETS=(fuzz_scanner fuzz_call_export fuzz_address_list fuzz_text fuzz_mail_regex)
fi

BUILD=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLARVESTA_FUZZ=ON -DLARVESTA_WINDOW=OFF -DLARVESTA_TESTS=OFF -DLARVESTA_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}"

failed=()
for target in "${TARGETS[@]}"; do
    work="$BUILD/runs/$target"
    findings="$BUILD/findings/$target"
    rm -rf "$work"
    mkdir -p "$work" "$findings"
    cp -R "fuzz/corpus/$target/." "$work/"
    echo "== $target: ${SECONDS_PER_TARGET}s"
    if ! "$BUILD/fuzz/$target" "$work" -max_total_time="$SECONDS_PER_TARGET" -timeout=20 -rss_limit_mb=1024 \
        -max_len=16384 -print_final_stats=1 -artifact_prefix="$findings/" 2>"$BUILD/runs/$target.log"; then
        tail -n 40 "$BUILD/runs/$target.log" >&2
        failed+=("$target")
    else
        grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
            "$BUILD/runs/$target.log" || true
    fi
done

echo "fuzzing: $((${#TARGETS[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzzing found a fault in: ${failed[*]} (inputs in $BUILD/findings)" >&2
    exit 1
fi
