#!/usr/bin/env bash
# Benchmark of the TPM device keys (run on demand; not part of the tests).
#
# On one private swtpm it measures korvane-tpm `generate`, `sign` and `ecdh`
# as whole processes, the same TPM work in-process (the floor: open the
# context, one operation, teardown), and tpm2-tools doing the job of `sign`
# (createprimary, load, sign, with flushes). korvane-tpm reaches swtpm through
# the test TCTI, which stands in for the device TCTI; tpm2-tools use the swtpm
# TCTI directly.
#
# Each comparison is made of pairs: a korvane-tpm process run and the run it is
# compared with (the floor, or the tpm2-tools pipeline) follow each other,
# in turn which comes first, so that both see the same machine load. The
# overhead is the median of the per-pair differences (process - floor), the
# tpm2-tools figure the median of the per-pair ratios (process / pipeline).
#
# Usage: bench/tpm.sh [build-dir] [iterations]
#   build-dir   default build-bench (configured as Release when missing)
#   iterations  default 30
# Output: a table, then lines "ROW\t<name>\t<median ms>\t<peak RSS KiB>\t<note>".
# Goals: sign <= 0.5 x the tpm2-tools pipeline; process over floor <= 5 ms;
# peak RSS <= 8 MiB (8192 KiB).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
iterations="${2:-30}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target korvane-tpm korvane_test_tcti korvane_tpm_bench >/dev/null

program="$build/src/bin/korvane-tpm"
helper="$build/tests/linux_tpm/korvane_tpm_bench"
tcti_dir="$build/tests/linux_tpm/tcti"

work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-tpm-bench-XXXXXX")"
swtpm_pid=""
cleanup() {
  [[ -n "$swtpm_pid" ]] && kill "$swtpm_pid" 2>/dev/null && wait "$swtpm_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

swtpm socket --tpm2 --tpmstate dir="$work" --server type=unixio,path="$work/tpm" \
  --ctrl type=unixio,path="$work/tpm.ctrl" --flags not-need-init,startup-clear --log file="$work/swtpm.log" &
swtpm_pid=$!
for _ in $(seq 1 200); do [[ -S "$work/tpm" ]] && break; sleep 0.02; done

export LD_LIBRARY_PATH="$tcti_dir"
export KORVANE_TEST_TCTI_SWTPM="$work/tpm"
unset KORVANE_TEST_TCTI_LOG KORVANE_TEST_TCTI_FAIL_FLUSH KORVANE_TEST_TCTI_FAIL_COMMAND
tools_tcti="swtpm:path=$work/tpm"

# Device keys for sign and ecdh, and a peer point.
echo '{"v":1,"op":"generate"}' > "$work/generate.json"
"$program" < "$work/generate.json" > "$work/keys.json"
python3 - "$work" <<'PY'
import base64, json, sys
work = sys.argv[1]
keys = json.load(open(f"{work}/keys.json"))
def raw(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
open(f"{work}/sign.blob", "wb").write(raw(keys["signKey"]))
open(f"{work}/enc.blob", "wb").write(raw(keys["encKey"]))
json.dump({"v": 1, "op": "sign", "signKey": keys["signKey"], "data": "aGVsbG8"}, open(f"{work}/sign.json", "w"))
# The peer is the key-agreement key's own point: any valid P-256 point does.
json.dump({"v": 1, "op": "ecdh", "encKey": keys["encKey"], "peer": keys["encPublicKey"]}, open(f"{work}/ecdh.json", "w"))
PY

# median and max of columns 1 and 2 of "<ms> <KiB> <status>" lines; fails on a non-zero status
summarise() {
  sort -n -k1,1 | awk '{ if ($3 != 0) bad = 1; ms[NR] = $1; if ($2 > rss) rss = $2 }
       END { if (bad || NR == 0) { print "FAILED"; exit 1 }
             m = (NR % 2) ? ms[(NR + 1) / 2] : (ms[NR / 2] + ms[NR / 2 + 1]) / 2
             printf "%.2f %d\n", m, rss }'
}
# median of one number per line
median_of() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "FAILED"; exit 1 }
                                      printf "%.2f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A median rss overhead
# The program's start and exit alone: a request that never reaches the TPM.
echo '{"v":1,"op":"status!"}' > "$work/baseline.json"
read -r median[baseline] rss[baseline] < <("$helper" spawn "$iterations" "$work/baseline.json" "$program" |
  sed 's/ 1$/ 0/' | summarise)
# Each process run paired with an in-process floor run:
# "<process ms> <KiB> <status> <floor ms> <KiB> <status>" per pair.
for op in generate sign ecdh; do
  "$helper" paired "$iterations" "$op" "$work/sign.blob" "$work/enc.blob" "$work/$op.json" "$program" > "$work/$op.pairs"
  read -r median[$op.process] rss[$op.process] < <(cut -d' ' -f1-3 "$work/$op.pairs" | summarise)
  read -r median[$op.floor] rss[$op.floor] < <(cut -d' ' -f4-6 "$work/$op.pairs" | summarise)
  read -r overhead[$op] < <(awk '{ printf "%.3f\n", $1 - $4 }' "$work/$op.pairs" | median_of)
done

# tpm2-tools: a key of the same template under the same primary, then per run
# createprimary, load, sign, flushing every transient object after each tool
# (swtpm has no resource manager).
export TPM2TOOLS_TCTI="$tools_tcti"
tpm2_createprimary -Q -C o -g sha256 -G ecc256:aes128cfb -c "$work/primary.ctx"
tpm2_create -Q -C "$work/primary.ctx" -G ecc256:ecdsa-sha256 -u "$work/key.pub" -r "$work/key.priv"
tpm2_flushcontext -t
head -c 32 /dev/urandom > "$work/digest.bin"
pipeline() {
  $1 tpm2_createprimary -Q -C o -g sha256 -G ecc256:aes128cfb -c "$work/p.ctx"
  $1 tpm2_flushcontext -t
  $1 tpm2_load -Q -C "$work/p.ctx" -u "$work/key.pub" -r "$work/key.priv" -c "$work/k.ctx"
  $1 tpm2_flushcontext -t
  $1 tpm2_sign -Q -c "$work/k.ctx" -g sha256 -d -o "$work/sig.bin" "$work/digest.bin"
  $1 tpm2_flushcontext -t
}
timed_pipeline() {  # "<ms> 0 0"
  local start=$EPOCHREALTIME
  pipeline ""
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f 0 0\n", (b - a) * 1000 }'
}
# Each korvane-tpm sign run paired with a pipeline run, in turn which comes first.
: > "$work/tools.txt"
: > "$work/tools-sign.txt"
for i in $(seq 1 "$iterations"); do
  if (( i % 2 )); then
    "$helper" spawn 1 "$work/sign.json" "$program" >> "$work/tools-sign.txt"
    timed_pipeline >> "$work/tools.txt"
  else
    timed_pipeline >> "$work/tools.txt"
    "$helper" spawn 1 "$work/sign.json" "$program" >> "$work/tools-sign.txt"
  fi
done
summarise < "$work/tools-sign.txt" > /dev/null  # ends the script if a sign run failed
tools_peak=0
for _ in 1 2 3; do
  for line in $( { pipeline "/usr/bin/time -f %M -a -o $work/tools-rss.txt" ; } 2>/dev/null; cat "$work/tools-rss.txt"); do
    (( line > tools_peak )) && tools_peak=$line
  done
done
read -r median[sign.tools] _ < <(summarise < "$work/tools.txt")
rss[sign.tools]=$tools_peak

ratio=$(paste -d' ' "$work/tools-sign.txt" "$work/tools.txt" | awk '{ printf "%.4f\n", $1 / $4 }' | median_of)
note() {  # process row: overhead over the floor and the memory goal
  awk -v o="${overhead[$1]}" -v r="${rss[$1.process]}" \
    'BEGIN { printf "overhead %.2f ms (goal <= 5) %s; rss %s", o, (o <= 5 ? "ok" : "MISSED"), (r <= 8192 ? "ok" : "MISSED") }'
}

printf '\nkorvane-tpm on swtpm, %d runs each (median wall time, peak RSS)\n\n' "$iterations"
printf '%-28s %12s %14s  %s\n' "measurement" "median ms" "peak RSS KiB" "note"
rows=("tpm.start.process	${median[baseline]}	${rss[baseline]}	no TPM: start, parse, error reply, exit")
for op in generate sign ecdh; do
  rows+=("tpm.$op.process	${median[$op.process]}	${rss[$op.process]}	$(note "$op")")
  rows+=("tpm.$op.floor	${median[$op.floor]}	${rss[$op.floor]}	in-process: open, $op, teardown")
done
sign_note="sign / tpm2-tools = $ratio (goal <= 0.5) $(awk -v r="$ratio" 'BEGIN { print (r <= 0.5 ? "ok" : "MISSED") }')"
rows+=("tpm.sign.tpm2-tools	${median[sign.tools]}	${rss[sign.tools]}	$sign_note")
for row in "${rows[@]}"; do
  IFS=$'\t' read -r name ms kib text <<< "$row"
  printf '%-28s %12s %14s  %s\n' "$name" "$ms" "$kib" "$text"
done
echo
for row in "${rows[@]}"; do printf 'ROW\t%s\n' "$row"; done
