#!/usr/bin/env bash
# Times `zorvex lsf -R -F hp` (MD5 and path of every entry) over a local tree of 20,000 files of
# 1-64 KiB in 200 directories against GNU md5sum run once over the same files (one process, the
# files one after the other), in the same run on a warm page cache. Checks that zorvex prints the
# same sums as md5sum, prints the ratio, and fails unless zorvex takes at most 1.2 times md5sum's
# time. `lsjson -R --hash` (every kind the local disk supports, all from one read of each file) is
# timed too, for information.
#
# Settings (environment): RUNS (3; each figure is the best of them), BUILD_DIR (build-bench),
# WORK (a fresh directory under TMPDIR, removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-lsf-hash-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT

bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
mkdir -p "$WORK/config/zorvex" && : >"$WORK/config/zorvex/zorvex.conf"  # no notice about a missing file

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

echo "== MD5 of every file (best of $RUNS)"
t_z=$(best_of "zorvex lsf -R -F hp" "$WORK/z.out" "$Z" lsf -R -F hp .)
t_m=$(best_of "md5sum (one process)" "$WORK/m.out" xargs -0 -a "$WORK/list" -s 1000000 md5sum)
t_j=$(best_of "zorvex lsjson -R --hash (6 kinds)" "$WORK/j.out" "$Z" lsjson -R --files-only --hash --no-modtime .)

# The 200 directories are listed too, without a digest.
[[ $(wc -l <"$WORK/z.out") -eq 20200 ]] || { echo "zorvex lsf: not 20,200 lines" >&2; exit 1; }
cmp -s <(awk -F';' '$1 != "" {print $1 "  " $2}' "$WORK/z.out" | sort) <(sort "$WORK/m.out") ||
  { echo "zorvex lsf: sums differ from md5sum" >&2; exit 1; }
[[ $(grep -c '"MD5"' "$WORK/j.out") -eq 20000 ]] || { echo "zorvex lsjson: not 20,000 MD5 sums" >&2; exit 1; }

awk -v z="$t_z" -v m="$t_m" -v j="$t_j" 'BEGIN {
  printf "\n%-34s %10s %10s %8s\n", "", "zorvex", "md5sum", "ratio"
  printf "%-34s %9.3fs %9.3fs %7.2fx\n", "lsf -R -F hp vs md5sum", z, m, z / m
  printf "%-34s %9.3fs %9.3fs %7.2fx\n", "lsjson -R --hash vs md5sum", j, m, j / m
  ok = (z <= 1.2 * m)
  print (ok ? "goal met: zorvex lsf -F hp <= 1.2 x md5sum" : "GOAL MISSED: zorvex lsf -F hp <= 1.2 x md5sum")
  exit !ok
}'
