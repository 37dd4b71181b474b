#!/usr/bin/env bash
# Wall time of `zorvex lsjson -R` over 100,000 local files (FILES) in 1,000 directories against
# `find -printf` printing the same fields of each entry (path, name, size, modification time with
# nanoseconds and zone, whether it is a directory), both to /dev/null on a warm cache. Best of RUNS
# (3) runs each, alternating. Prints both times and the ratio, and fails unless zorvex takes at most
# twice find's time.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
FILES=${FILES:-100000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-lsjson-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

. bench/lib.sh
BUILD_DIR=$BUILD_DIR bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
mkdir -p "$WORK/config/zorvex" && : >"$WORK/config/zorvex/zorvex.conf"  # no notice about a missing file

echo "== making $FILES files in $((FILES / 100)) directories under $WORK/tree"
python3 - "$WORK/tree" "$FILES" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    d = os.path.join(root, "dir%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, "file%03d.txt" % (i % 100)), "wb") as f:
        f.write(b"x" * (i % 500))
PY

# The entry count must agree, so both really list the same tree.
zn=$("$Z" lsjson -R "$WORK/tree" | grep -c '"Path"')
fn=$(find "$WORK/tree" -mindepth 1 | wc -l)
[ "$zn" -eq "$fn" ] || { echo "zorvex listed $zn entries, find $fn" >&2; exit 1; }

best_z=""
best_f=""
for _ in $(seq "$RUNS"); do
  t=$(wall_time /dev/null find "$WORK/tree" -mindepth 1 -printf '%P\t%f\t%s\t%TY-%Tm-%TdT%TT%Tz\t%y\n')
  if faster "$t" "$best_f"; then best_f=$t; fi
  t=$(wall_time /dev/null "$Z" lsjson -R "$WORK/tree")
  if faster "$t" "$best_z"; then best_z=$t; fi
done

awk -v z="$best_z" -v f="$best_f" -v n="$fn" 'BEGIN {
  printf "\n%d entries, best of runs\n", n
  printf "%-28s %8.3f s\n", "find -printf", f
  printf "%-28s %8.3f s\n", "zorvex lsjson -R", z
  printf "%-28s %8.2fx\n", "ratio zorvex / find", z / f
  ok = z <= 2 * f
  print (ok ? "goal met: lsjson -R <= 2x find" : "GOAL MISSED: lsjson -R <= 2x find")
  exit !ok
}'
