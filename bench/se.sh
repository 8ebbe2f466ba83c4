#!/usr/bin/env bash
# Benchmark of korvane-se on its Linux stand-in: `status`, `sign` and
# `secretGet` as whole processes, wall time and peak memory. The stand-in is a
# development double, so these figures show the program's own cost, not that
# of a Secure Enclave or a keychain.
#
# Usage: bench/se.sh [build-dir] [runs]   (default build-bench, 30 runs)
# Output: a table, then lines "ROW\t<name>\t<median ms>\t<peak RSS KiB>\t<note>".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
runs="${2:-30}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target korvane-se >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-se-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/platform"
exec python3 - "$build/prototype/native/macos-se/korvane-se" "$work" "$runs" <<'PY'
import json, os, statistics, subprocess, sys, time
binary, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, KORVANE_SE_PLATFORM_DIR=os.path.join(work, "platform"))
rss_file = os.path.join(work, "rss")

def run(request):
    start = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file, binary], input=request.encode(),
                         stdout=subprocess.PIPE, env=env, check=True).stdout
    wall = (time.perf_counter() - start) * 1000.0
    return wall, int(open(rss_file).read().split()[-1]), json.loads(out)

_, _, keys = run('{"v":1,"op":"generate"}')
run('{"v":1,"op":"secretSet","name":"bench:agentToken","value":"v"}')
requests = {
    "se_status": '{"v":1,"op":"status"}',
    "se_sign": json.dumps({"v": 1, "op": "sign", "signKey": keys["signKey"], "data": "aGVsbG8"}),
    "se_secretGet": '{"v":1,"op":"secretGet","name":"bench:agentToken"}',
}
rows = []
for name, request in requests.items():
    run(request)  # warm-up
    walls, peaks = [], []
    for _ in range(runs):
        wall, peak, _ = run(request)
        walls.append(wall)
        peaks.append(peak)
    rows.append((name, statistics.median(walls), max(peaks)))
print("\nkorvane-se on the stand-in, %d runs each\n" % runs)
print("%-16s %10s %14s" % ("measurement", "median ms", "peak RSS KiB"))
for name, wall, peak in rows:
    print("%-16s %10.2f %14d" % (name, wall, peak))
for name, wall, peak in rows:
    print("ROW\t%s\t%.2f\t%d\t%s" % (name, wall, peak, "stand-in platform, whole process"))
PY
