#!/usr/bin/env bash
# The VFS's read-write handle and disk cache over the local backend:
# - random 4 KiB reads and writes (half each) over a file of RANDOM_MIB (256) MiB through the
#   read-write handle against the same pattern with pread/pwrite on the cached copy directly (one
#   descriptor behind a mutex), best of 3 alternating rounds; goal: at least 80%;
# - the first open (and first read) of a file of FIRST_MIB (1024) MiB under cache mode full
#   against one verified copy of it (the same copy with the hash check); goal: one copy's cost;
# - a cleaning pass over FILES (100000) cached files against `find CACHE -printf '%A@ %s\n'` over
#   the same tree, best of RUNS (3); goal: no longer.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
RANDOM_MIB=${RANDOM_MIB:-256}
FIRST_MIB=${FIRST_MIB:-1024}
FILES=${FILES:-100000}
OPS=${OPS:-200000}
bench_build zorvex_bench_vfs_rw
prog="$BUILD_DIR/bench/zorvex_bench_vfs_rw"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

mkdir -p "$work/src" "$work/cache" "$work/out"
head -c "$((RANDOM_MIB << 20))" /dev/urandom >"$work/src/random"
"$prog" random "$work/src/random" "$work/cache" "$OPS" || status=1
rm -rf "$work/cache" "$work/src/random"

mkdir -p "$work/cache"
head -c "$((FIRST_MIB << 20))" /dev/urandom >"$work/src/big"
cat "$work/src/big" >/dev/null
"$prog" firstopen "$work/src/big" "$work/cache" "$work/out" || status=1
rm -rf "$work/cache" "$work/out" "$work/src/big"

mkdir -p "$work/clean"
out=$("$prog" cleaner "$work/clean" "$FILES" 2>/dev/null) || status=1
echo "$out" | grep -v '^root '
root=$(sed -n 's/^root //p' <<<"$out")
best_pass=$(sed -n 's/^best later pass: \([0-9.]*\) s$/\1/p' <<<"$out")
best_find=""
for _ in $(seq "$RUNS"); do
  t=$(wall_time /dev/null find "$root" -printf '%A@ %s\n')
  if faster "$t" "$best_find"; then best_find=$t; fi
done
awk -v p="$best_pass" -v f="$best_find" -v n="$FILES" 'BEGIN {
  printf "cleaning pass over %d files: %.3f s; find: %.3f s; ratio %.2f (goal <= 1)\n", n, p, f, p / f
  exit !(p <= f) }' || status=1
exit "$status"
