#!/usr/bin/env bash
# Copies one local file (4 GiB by default) into another local directory with zorvex_bench_copy
# (operations::Copy over the local backend, verified by MD5 computed while copying), with
# zorvex_bench_copy --ignore-checksum, with rsync and with cp, in alternating rounds on the same
# file, and prints the best wall time of each and the ratios against the goals:
#   zorvex's wall time at most two thirds of rsync's;
#   zorvex --ignore-checksum at least 90% of cp's throughput.
# It also says which way the --ignore-checksum copy went: inside the kernel (copy_file_range, as
# cp copies) or through memory (where the kernel cannot copy between the two directories).
#
# Settings (environment): SIZE_MIB (4096), RUNS (3 rounds), BUILD_DIR (build-bench), WORK_DIR (a
# fresh directory under TMPDIR, removed afterwards; needs twice SIZE_MIB free), KEEP=1 keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MIB=${SIZE_MIB:-4096}
RUNS=${RUNS:-3}
for tool in rsync cp cmp; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (apt-get install $tool)" >&2; exit 1; }
done

BUILD_DIR=$BUILD_DIR bench_build zorvex_bench_copy
BENCH="$BUILD_DIR/bench/zorvex_bench_copy"

WORK=${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-copy-bench.XXXXXX")}
if [ -z "${KEEP:-}" ] && [ -z "${WORK_DIR:-}" ]; then trap 'rm -rf "$WORK"' EXIT; fi
mkdir -p "$WORK/src" "$WORK/dst"
SRC="$WORK/src/big"
BYTES=$((SIZE_MIB * 1024 * 1024))
if [ ! -f "$SRC" ] || [ "$(stat -c %s "$SRC")" -ne "$BYTES" ]; then
  echo "== making a $SIZE_MIB MiB file of random bytes in $WORK"
  head -c "$BYTES" /dev/urandom >"$SRC"
fi

declare -A best
# Runs one copy into an empty destination and keeps the best wall time of the tool. Before each
# run the source is read into the page cache (a copy may have advised the kernel to drop it) and
# what earlier runs left dirty is written back, so every run starts alike.
timed() {
  local name=$1
  shift
  rm -f "$WORK/dst/big"
  cat "$SRC" >/dev/null
  sync
  local t
  t=$(wall_time /dev/null "$@")
  printf '  %-28s %8.3f s\n' "$name" "$t"
  if faster "$t" "${best[$name]:-}"; then best[$name]=$t; fi
}

for round in $(seq 1 "$RUNS"); do
  echo "== round $round of $RUNS"
  timed rsync rsync "$SRC" "$WORK/dst/"
  timed cp cp "$SRC" "$WORK/dst/"
  timed zorvex "$BENCH" "$SRC" "$WORK/dst"
  timed "zorvex --ignore-checksum" "$BENCH" --ignore-checksum "$SRC" "$WORK/dst"
done
# The copy with verification once more, then compare the bytes (outside any timing).
"$BENCH" "$SRC" "$WORK/dst" | grep MD5
cmp "$SRC" "$WORK/dst/big"
rm -f "$WORK/dst/big"
# The path the copy without hashes takes, from its DEBUG lines (outside any timing).
# (Read whole before searching: a search that stops at the first match would cut the pipe.)
path_log=$("$BENCH" -v --ignore-checksum "$SRC" "$WORK/dst" 2>&1 >/dev/null)
if grep -q "inside the kernel" <<<"$path_log"; then
  echo "zorvex --ignore-checksum copied inside the kernel (copy_file_range)"
else
  echo "zorvex --ignore-checksum copied through memory (the kernel could not copy between the directories)"
fi
cmp "$SRC" "$WORK/dst/big"
rm -f "$WORK/dst/big"

awk -v bytes="$BYTES" -v rs="${best[rsync]}" -v cp="${best[cp]}" -v z="${best[zorvex]}" \
    -v zi="${best[zorvex --ignore-checksum]}" 'BEGIN {
  mb = 1e6
  printf "%-28s %10s %10s\n", "best of each", "seconds", "MB/s"
  printf "%-28s %10.3f %10.1f\n", "rsync", rs, bytes / rs / mb
  printf "%-28s %10.3f %10.1f\n", "cp", cp, bytes / cp / mb
  printf "%-28s %10.3f %10.1f\n", "zorvex (MD5 verified)", z, bytes / z / mb
  printf "%-28s %10.3f %10.1f\n", "zorvex --ignore-checksum", zi, bytes / zi / mb
  r = z / rs
  t = cp / zi
  printf "zorvex / rsync wall time:              %.3f (goal <= 0.667) %s\n", r, (r <= 2 / 3 ? "ok" : "MISSED")
  printf "zorvex --ignore-checksum / cp speed:   %.1f%% (goal >= 90%%) %s\n", 100 * t, (t >= 0.9 ? "ok" : "MISSED")
  exit !(r <= 2 / 3 && t >= 0.9)
}'
