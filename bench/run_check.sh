#!/usr/bin/env bash
# Times `zorvex check` of two identical local trees (20,000 files of 1-64 KiB in 200 directories,
# compared by size and MD5) against `diff -rq` of the same trees, which compares the bytes.
# Each figure is the best wall time of RUNS runs (default 3), each on a page cache warmed just
# before (zorvex's local reads drop the pages they pass, by design). Prints the
# ratio and whether the goal holds: zorvex check takes at most as long as diff -rq.
#
# diff comes with diffutils, which every Debian system has.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
FILES_PER_DIR=${FILES_PER_DIR:-100}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-check-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT

command -v diff >/dev/null || { echo "diff is missing: apt-get install -y diffutils" >&2; exit 2; }

bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

echo "== making $((200 * FILES_PER_DIR)) files of 1-64 KiB in 200 directories under $WORK/src, copied to $WORK/dst"
make_small_files "$WORK/src" "$FILES_PER_DIR"
cp -a "$WORK/src" "$WORK/dst"
du -sh "$WORK/src" | awk '{print "   " $1 " per tree"}'

# Reading a local file through zorvex advises the kernel to drop its pages behind the reader, so
# the trees are read into the page cache again before every timed run, of either contender.
warm() { find "$WORK/src" "$WORK/dst" -type f -print0 | xargs -0 cat >/dev/null; }
# best_of NAME COMMAND...: times COMMAND RUNS times (it must succeed) on a warm page cache;
# prints the best.
best_of() {
  local name=$1; shift
  local best=""
  for _ in $(seq "$RUNS"); do
    local t
    warm
    t=$(wall_time /dev/null "$@" 2>/dev/null) || { echo "$name failed on identical trees" >&2; exit 1; }
    if faster "$t" "$best"; then best=$t; fi
  done
  printf "   %-34s %8.3f s\n" "$name" "$best" >&2
  echo "$best"
}

echo "== identical trees (best of $RUNS)"
t_zorvex=$(best_of "zorvex check" "$Z" check -q "$WORK/src" "$WORK/dst")
t_diff=$(best_of "diff -rq" diff -rq "$WORK/src" "$WORK/dst")

# Both must notice one changed byte.
printf 'X' | dd of="$WORK/dst/dir100/file050.bin" bs=1 seek=100 conv=notrunc status=none
if "$Z" check -q "$WORK/src" "$WORK/dst" >/dev/null 2>&1; then echo "zorvex check missed a change" >&2; exit 1; fi
if diff -rq "$WORK/src" "$WORK/dst" >/dev/null 2>&1; then echo "diff missed a change" >&2; exit 1; fi

awk -v z="$t_zorvex" -v d="$t_diff" 'BEGIN {
  printf "\n%-28s %10s %10s %8s\n", "", "zorvex", "diff -rq", "ratio"
  printf "%-28s %9.3fs %9.3fs %7.2fx\n", "check of identical trees", z, d, z / d
  ok = (z <= d)
  print (ok ? "goal met: zorvex check <= diff -rq" : "GOAL MISSED: zorvex check <= diff -rq")
  exit !ok
}'
