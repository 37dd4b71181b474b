#!/usr/bin/env bash
# Times printing a large local tree against the system's `tree` program:
#   100,000 files in 1,000 directories (100 per directory, two levels deep), printed
#   1. plainly (`zorvex tree` vs `tree`),
#   2. with sizes and dates (`zorvex tree -s -D` vs `tree -s -D`),
#   3. one flat directory of 50,000 files (`zorvex tree` vs `tree`), which shows whether the cost
#      per entry stays constant in a large directory.
# Each figure is the best wall time of RUNS runs (default 3) on a warm cache. Prints the ratios and
# fails when zorvex takes more than 3 times as long as `tree` in any of them (zorvex reads the
# whole tree through its remote layer and sorts in memory; `tree` reads the directories straight).
#
# `tree` is a benchmark tool here, not a dependency of the program: `scripts/deps.sh --bench`
# installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-tree-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT

command -v tree >/dev/null || { echo "tree is missing: apt-get install -y tree" >&2; exit 2; }

. bench/lib.sh
BUILD_DIR=$BUILD_DIR bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" TZ=UTC

echo "== making 100,000 files in 1,000 directories under $WORK/deep and 50,000 in $WORK/flat"
python3 - "$WORK" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(10):
    for b in range(100):
        d = os.path.join(root, "deep", "top%02d" % a, "dir%03d" % b)
        os.makedirs(d)
        for f in range(100):
            with open(os.path.join(d, "file%03d.txt" % f), "wb") as out:
                out.write(b"x" * f)
flat = os.path.join(root, "flat")
os.makedirs(flat)
for f in range(50000):
    open(os.path.join(flat, "f%05d" % f), "wb").close()
PY

# best_of NAME COMMAND...: times COMMAND (output discarded) RUNS times; prints the best.
best_of() {
  local name=$1; shift
  local best=""
  for _ in $(seq "$RUNS"); do
    local t
    t=$(wall_time /dev/null "$@")
    if faster "$t" "$best"; then best=$t; fi
  done
  printf "   %-30s %8.3f s\n" "$name" "$best" >&2
  echo "$best"
}

# Both print the same lines below the root, once tree's no-break spaces in the indentation are
# blanks (the root line and the closing count differ: tree counts the root as a directory).
if ! diff <("$Z" -q tree "$WORK/deep" | sed '1d;$d') <(tree "$WORK/deep" | sed '1d;$d;s/\xc2\xa0/ /g') >/dev/null; then
  echo "zorvex tree and tree print different trees" >&2
  exit 1
fi

echo "== plain listing (best of $RUNS)"
t_z1=$(best_of "zorvex tree" "$Z" -q tree "$WORK/deep")
t_t1=$(best_of "tree" tree "$WORK/deep")
echo "== sizes and dates (best of $RUNS)"
t_z2=$(best_of "zorvex tree -s -D" "$Z" -q tree -s -D "$WORK/deep")
t_t2=$(best_of "tree -s -D" tree -s -D "$WORK/deep")
echo "== one directory of 50,000 files (best of $RUNS)"
t_z3=$(best_of "zorvex tree" "$Z" -q tree "$WORK/flat")
t_t3=$(best_of "tree" tree "$WORK/flat")

awk -v z1="$t_z1" -v t1="$t_t1" -v z2="$t_z2" -v t2="$t_t2" -v z3="$t_z3" -v t3="$t_t3" 'BEGIN {
  printf "\n%-24s %10s %10s %8s\n", "", "zorvex", "tree", "ratio"
  printf "%-24s %9.3fs %9.3fs %7.2fx\n", "plain", z1, t1, z1 / t1
  printf "%-24s %9.3fs %9.3fs %7.2fx\n", "sizes and dates", z2, t2, z2 / t2
  printf "%-24s %9.3fs %9.3fs %7.2fx\n", "flat 50,000", z3, t3, z3 / t3
  ok = (z1 <= 3 * t1 && z2 <= 3 * t2 && z3 <= 3 * t3)
  print (ok ? "goal met: at most 3x tree" : "GOAL MISSED: at most 3x tree")
  exit !ok
}'
