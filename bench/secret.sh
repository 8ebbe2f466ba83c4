#!/bin/bash
# Benchmark: korvane-tpm secretGet / secretSet, each a whole process, against
# secret-tool lookup / store on the same gnome-keyring (a private session bus
# and keyring from tests/harness/session-bus.sh; needs root).
#
# Usage: bench/secret.sh [KORVANE_TPM_BINARY] [RUNS]
#   KORVANE_TPM_BINARY  default: build-release/src/bin/korvane-tpm, else build/src/bin/korvane-tpm
#   RUNS                timed runs per command (default 30), after one warm-up run
#
# Prints a table and one line per command for collecting scripts:
#   ROW<TAB>name<TAB>median wall ms<TAB>peak RSS KiB<TAB>note (ratio to secret-tool)
# Wall time is measured around fork/exec/wait of the command (through GNU time,
# for both sides alike), peak RSS is the largest maximum resident set size that
# GNU time reports over the runs. The runs go round by round, each round one
# run of every command (in reverse order every other round), so that the
# commands compared see the same machine load; the time ratio is the median
# of the per-round ratios. The goals: at most 0.9 times secret-tool's time and
# at most 1.0 times its peak RSS.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

if [[ -z "${KORVANE_TEST_BUS_PATH:-}" ]]; then
    exec "$root/tests/harness/session-bus.sh" --keyring -- "$0" "$@"
fi

binary="${1:-}"
if [[ -z "$binary" ]]; then
    for candidate in "$root/build-release/src/bin/korvane-tpm" "$root/build/src/bin/korvane-tpm"; do
        if [[ -x "$candidate" ]]; then binary="$candidate"; break; fi
    done
fi
if [[ -z "$binary" || ! -x "$binary" ]]; then
    echo "secret.sh: korvane-tpm not found; pass its path" >&2
    exit 2
fi
runs="${2:-30}"

exec /usr/bin/python3 - "$binary" "$runs" <<'PY'
import os
import statistics
import subprocess
import sys
import time

binary, runs = sys.argv[1], int(sys.argv[2])
service = "local.veltra.korvane-cli"
value = "bench-secret-value-" + "x" * 40


rss_file = os.path.join(os.environ["KORVANE_TEST_SCRATCH"], "rss")


def run(argv, data):
    """One whole process: wall ms and peak RSS KiB.

    GNU time reports the peak RSS: measured from this Python process the
    child's figure would include the pre-exec copy of Python itself. Both
    sides pay the same small cost of starting time(1)."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wall = (time.perf_counter() - start) * 1000.0
    if proc.returncode != 0:
        sys.exit("command failed: %s\n%s" % (" ".join(argv), proc.stdout.decode()))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return wall, rss, proc.stdout


def request(op, name, val=None):
    import json
    body = {"v": 1, "op": op, "name": name}
    if val is not None:
        body["value"] = val
    return json.dumps(body).encode()


commands = {
    "secretGet": ([binary], request("secretGet", "bench:agentToken")),
    "secret-tool lookup": (["secret-tool", "lookup", "service", service, "username", "bench:toolToken",
                            "target", "default"], b""),
    "secretSet": ([binary], request("secretSet", "bench:agentToken", value)),
    "secret-tool store": (["secret-tool", "store", "--label=bench:toolToken", "service", service,
                           "username", "bench:toolToken", "target", "default"], value.encode()),
}

# Both items exist before the timed runs, so every run replaces or reads one item.
for name in ("secretSet", "secret-tool store"):
    run(*commands[name])
_, _, out = run(*commands["secretGet"])
assert value.encode() in out, out
_, _, out = run(*commands["secret-tool lookup"])
assert out.strip() == value.encode(), out

samples = {name: [] for name in commands}
peaks = {name: 0 for name in commands}
for i in range(runs):
    order = list(commands) if i % 2 == 0 else list(reversed(commands))
    for name in order:
        wall, rss, _ = run(*commands[name])
        samples[name].append(wall)
        peaks[name] = max(peaks[name], rss)

median = {name: statistics.median(v) for name, v in samples.items()}
pairs = {"secretGet": "secret-tool lookup", "secretSet": "secret-tool store"}
notes = {}
time_goal, rss_goal = 0.9, 1.0
for ours, theirs in pairs.items():
    time_ratio = statistics.median(a / b for a, b in zip(samples[ours], samples[theirs]))
    rss_ratio = peaks[ours] / peaks[theirs]
    notes[ours] = "time x%.2f (goal <= %.1f) %s, rss x%.2f (goal <= %.1f) %s of %s" % (
        time_ratio, time_goal, "ok" if time_ratio <= time_goal else "MISSED",
        rss_ratio, rss_goal, "ok" if rss_ratio <= rss_goal else "MISSED", theirs)
    notes[theirs] = "baseline"

print("Secret Service: %d runs each on gnome-keyring, binary %s" % (runs, binary))
print("%-20s %12s %14s  %s" % ("command", "median ms", "peak RSS KiB", "note"))
for name in commands:
    print("%-20s %12.2f %14d  %s" % (name, median[name], peaks[name], notes[name]))
for name in commands:
    print("ROW\t%s\t%.2f\t%d\t%s" % (name, median[name], peaks[name], notes[name]))
PY
