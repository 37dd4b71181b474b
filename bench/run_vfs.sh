#!/usr/bin/env bash
# The VFS's directory cache over a local tree of 20,000 files in 200 directories:
# - a first walk through the VFS (Stat and ReadDirAll of every directory, size and time of every
#   node) against `find DIR -printf '%s %T@\n'` over the same tree, best of RUNS alternating rounds
#   from a warm page cache; goal: at most 1.5 times find's wall time;
# - a second walk within DirCacheTime lists nothing on the remote and is at least 10 times faster;
# - re-reading a directory of 25,000, 50,000 and 100,000 entries takes time linear in its size and
#   keeps every inode number.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-5}
bench_build zorvex_bench_vfs
prog="$BUILD_DIR/bench/zorvex_bench_vfs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree"
make_small_files "$tree" 100
find "$tree" -printf '%s %T@\n' >/dev/null
"$prog" walk "$tree" >/dev/null
best_find=""; best_first=""; best_second=""; line=""
for _ in $(seq "$RUNS"); do
  t=$(wall_time /dev/null find "$tree" -printf '%s %T@\n')
  if faster "$t" "$best_find"; then best_find=$t; fi
  out=$("$prog" walk "$tree")
  first=$(sed -E 's/^first ([0-9.]+) s.*/\1/' <<<"$out")
  second=$(sed -E 's/.*second ([0-9.]+) s.*/\1/' <<<"$out")
  if faster "$first" "$best_first"; then best_first=$first; line=$out; fi
  if faster "$second" "$best_second"; then best_second=$second; fi
done
echo "vfs walk (best first walk): $line"
status=0
awk -v w="$best_first" -v f="$best_find" -v s="$best_second" 'BEGIN {
  printf "first walk %.4f s, find -printf %.4f s, ratio %.2f (goal <= 1.5)\n", w, f, w / f
  printf "second walk %.4f s, %.0fx faster than the first (goal >= 10)\n", s, w / s
  exit !(w <= 1.5 * f && w >= 10 * s) }' || status=1
grep -q "second [0-9.]* s (0 listings)" <<<"$line" || { echo "the second walk listed the remote"; status=1; }
for n in 25000 50000 100000; do
  "$prog" reread "$n" || status=1
done | tee "$work/reread"
awk '{ gsub(/[(]/, ""); ns[NR] = $6 } END {
  printf "per-entry re-read cost at 100,000 vs 25,000 entries: %.2fx (linear: about 1)\n", ns[3] / ns[1]
  exit !(ns[3] <= 2 * ns[1]) }' "$work/reread" || status=1
exit "$status"
