#!/usr/bin/env bash
# Times `zorvex md5sum` over a local tree of 20,000 files of 1-64 KiB in 200 directories against
# GNU md5sum run once over the same files (one process, the files one after the other) and
# against `xargs -P 8 md5sum` (eight processes at once), in the same run on a warm page cache.
# Checks that zorvex prints the same sums as md5sum, in the listing's order (each directory's
# lines together, sorted by name), and prints the ratios; fails unless zorvex takes at most the time of the single md5sum.
#
# Settings (environment): RUNS (3; each figure is the best of them), BUILD_DIR (build-bench),
# WORK (a fresh directory under TMPDIR, removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-md5sum-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT

bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

echo "== making 20,000 files of 1-64 KiB in 200 directories under $WORK/src"
make_small_files "$WORK/src"
(cd "$WORK/src" && find . -type f -printf '%P\0' | sort -z) >"$WORK/list"
du -sh "$WORK/src" | awk '{print "   " $1 " in total"}'

# best_of NAME OUT COMMAND...: RUNS times, reads every file into the page cache (zorvex advises the
# kernel to drop what it has read, so each contender starts alike), then times COMMAND run in the
# source directory with its output to OUT; prints the best wall time.
best_of() {
  local name=$1 out=$2; shift 2
  local best=""
  for _ in $(seq "$RUNS"); do
    (cd "$WORK/src" && xargs -0 -a "$WORK/list" cat >/dev/null)
    local t
    t=$(cd "$WORK/src" && wall_time "$out" "$@")
    if faster "$t" "$best"; then best=$t; fi
  done
  printf "   %-34s %8.3f s\n" "$name" "$best" >&2
  echo "$best"
}

echo "== md5sum of every file (best of $RUNS)"
t_z=$(best_of "zorvex md5sum" "$WORK/z.out" "$Z" md5sum .)
cp "$WORK/z.out" "$WORK/z.first"
t_m=$(best_of "md5sum (one process)" "$WORK/m.out" xargs -0 -a "$WORK/list" -s 1000000 md5sum)
t_p=$(best_of "xargs -P 8 md5sum" "$WORK/p.out" xargs -0 -a "$WORK/list" -P 8 -n 500 md5sum)
"$Z" md5sum "$WORK/src" >"$WORK/z.again"

[[ $(wc -l <"$WORK/z.out") -eq 20000 ]] || { echo "zorvex md5sum: not 20,000 lines" >&2; exit 1; }
# The listing delivers one directory at a time, its entries sorted, and directories in the order
# its parallel walk finishes them: each directory's lines must come together and in name order.
for out in "$WORK/z.first" "$WORK/z.again"; do
  awk '{ path = $2; dir = path; sub(/\/[^\/]*$/, "", dir)
         if (dir != cur) { if (dir in seen) exit 1; seen[dir] = 1; cur = dir; prev = "" }
         if (path <= prev) exit 1; prev = path }' "$out" ||
    { echo "zorvex md5sum: the lines are not in the listing's order" >&2; exit 1; }
done
cmp -s <(sort "$WORK/z.out") <(sort "$WORK/m.out") || { echo "zorvex md5sum: sums differ from md5sum" >&2; exit 1; }

awk -v z="$t_z" -v m="$t_m" -v p="$t_p" 'BEGIN {
  printf "\n%-28s %10s %10s %8s\n", "", "zorvex", "other", "ratio"
  printf "%-28s %9.3fs %9.3fs %7.2fx\n", "md5sum vs md5sum", z, m, z / m
  printf "%-28s %9.3fs %9.3fs %7.2fx\n", "md5sum vs xargs -P 8", z, p, z / p
  ok = (z <= m)
  print (ok ? "goal met: zorvex md5sum <= md5sum" : "GOAL MISSED: zorvex md5sum <= md5sum")
  exit !ok
}'
