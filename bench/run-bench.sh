#!/usr/bin/env bash
# Runs the patcher's benchmarks against their baselines and prints the figures. Not part of ./run test.
#   bench/run-bench.sh [build folder]      (BENCH_DATA: where the generated files go, default <build>/bench-data;
#                                           BENCH_CHECK_ROUNDS: rounds of the check row, default 5;
#                                           BENCH_RUNS: interleaved runs of each patch row, default 5;
#                                           BENCH_CLEANUP_ROUNDS: rounds of the clean-up row, default 3)
# Needs about 10 GiB of free disk. Everything goes into a new folder inside BENCH_DATA, which alone is removed
# at the end: whatever else BENCH_DATA holds stays.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
PARENT=${BENCH_DATA:-$BUILD/bench-data}
KEY=benchsrv
CHECK_ROUNDS=${BENCH_CHECK_ROUNDS:-5}
grep -q 'CMAKE_BUILD_TYPE:STRING=\(Release\|RelWithDebInfo\)' "$BUILD/CMakeCache.txt" ||
    echo "warning: $BUILD is not an optimised build (CMAKE_BUILD_TYPE)" >&2
cmake --build "$BUILD" --target bench_patchercheck bench_patcherrun bench_cleanup -j3 >/dev/null

mkdir -p "$PARENT"
DATA=$(mktemp -d "$(cd "$PARENT" && pwd)/run.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
export XDG_DATA_HOME="$DATA/home/data" XDG_CACHE_HOME="$DATA/home/cache" HOME="$DATA/home"
SERVER="$XDG_DATA_HOME/Brindlemoor/$KEY"

now() { date +%s.%N; }
figure() { # name start end bytes
    awk -v n="$1" -v s="$3" -v t="$2" -v b="$4" \
        'BEGIN { s -= t; printf "%-44s %8.2f s %9.1f MB/s  (%.2f GiB)\n", n, s, b / 1e6 / s, b / 1073741824 }'
}
generate() { # folder count MiB
    mkdir -p "$1"
    for i in $(seq -w 1 "$2"); do
        head -c "$(($3 * 1048576))" /dev/urandom >"$1/file$i.bin"
    done
}

echo "== (a) check: 20 required files of 100 MiB (2 GiB), all in the page cache, $CHECK_ROUNDS interleaved rounds"
generate "$SERVER" 20 100
# The hash list; this pass also brings the files into the page cache for both contenders.
(cd "$SERVER" && openssl dgst -sha256 -r ./*.bin | sed 's| \*\./| *|' >"$DATA/check.sha")
"$BUILD/bench/bench_patchercheck" "$KEY" "$DATA/check.sha" "$CHECK_ROUNDS" 2>/dev/null
rm -rf "$SERVER" "$DATA/check.sha"

# Each patch row: a launcher run in a fresh process, then the baseline, alternating which goes first; the
# baselines are one curl over one connection into a sink that hashes, writes and fsyncs each file
# ("pipeline"), and curl to the files followed by sync ("curlsync").
RUNS=${BENCH_RUNS:-5}
run_patch() { # label count KiB baseline delay-ms
    echo "== (b) patch: $1 from https://127.0.0.1 (source files in the page cache)"
    mkdir -p "$DATA/src"
    for i in $(seq -w 1 "$2"); do
        head -c "$(($3 * 1024))" /dev/urandom >"$DATA/src/file$i.bin"
    done
    (cd "$DATA/src" && sha256sum ./*.bin | sed 's|  \./|  |' >"$DATA/src.sha")
    "$BUILD/bench/bench_patcherrun" "$1" "$DATA/src.sha" "$DATA/src" "$DATA/work" "$4" "$5" "$RUNS" 2>/dev/null
    rm -rf "$DATA/src" "$DATA/work" "$DATA/src.sha"
}
run_patch "400 files of 4 MiB (1.6 GiB)" 400 4096 pipeline 0
run_patch "one file of 3 GiB" 1 3145728 curlsync 0
run_patch "200 files of 64 KiB, round trips count" 200 64 pipeline 20

echo "== (c) clean-up of unfinished files: folders one inside the other against as many side by side"
"$BUILD/bench/bench_cleanup" "$KEY" "${BENCH_CLEANUP_ROUNDS:-3}" 1000 2000 4000 2>/dev/null
rm -rf "$SERVER"
