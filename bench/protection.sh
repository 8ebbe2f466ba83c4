#!/bin/sh
# Benchmark of korvane_protection: the whole report as a process, on the
# end-to-end setup (test bus, test Secret Service provider, keyring file,
# fake system tools that answer at once), run as an ordinary user so that
# all seven tool runs happen. Reports the median wall time and the peak
# resident set size of the process over RUNS runs.
#
#   bench/protection.sh [RUNS]       (root; uses a Release build in build-bench/)
#
# Prints a table and one line per row for collection:
#   ROW\t<name>\t<median ms>\t<peak RSS KiB>\t<note>
set -eu

RUNS=${1:-50}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVANE_BENCH_BUILD:-$ROOT/build-bench}

if [ "$(id -u)" != 0 ]; then
    echo "bench/protection.sh: needs root (private mount namespace, bind mounts)" >&2
    exit 2
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target korvane_protection protection_test_provider protection_test_provider_module >/dev/null

line=$(/usr/bin/python3 "$ROOT/tests/protection/e2e.py" \
    "$BUILD/src/bin/korvane_protection" "$BUILD/tests/protection/protection_test_provider" \
    "$BUILD/tests/protection/libprotection_test_provider_module.so" "bench$RUNS" \
    2>/dev/null | grep '^BENCH')
# BENCH <median ms> <peak KiB> <min ms> <max ms> <runs>
median=$(echo "$line" | cut -f2)
peak=$(echo "$line" | cut -f3)
fastest=$(echo "$line" | cut -f4)
slowest=$(echo "$line" | cut -f5)

printf '%-34s %10s %10s %10s %14s\n' "benchmark" "median ms" "min ms" "max ms" "peak RSS KiB"
printf '%-34s %10s %10s %10s %14s\n' "protection_report_seven_tools" "$median" "$fastest" "$slowest" "$peak"
printf 'goals: median <= 60 ms, peak RSS <= 8192 KiB\n'
printf 'ROW\tprotection_report_seven_tools\t%s\t%s\t%s\n' "$median" "$peak" \
    "korvane_protection whole report, $RUNS runs, fake tools, test provider, goal 60 ms / 8 MiB"
