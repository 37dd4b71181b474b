#!/usr/bin/env bash
# Peak memory of `zorvex sync` of a big tree of tiny files into an empty local directory, measured
# for two tree sizes (FILES, default 1,000,000, and a tenth of it) so that growth shows: the peak
# must stay bounded by the queues (--max-backlog, the checkers' directory listings), not grow with
# the tree. Prints the peak resident size of each run, its wall time, and the ratio of the two
# peaks; fails when the big tree needs more than twice the peak of the small one.
#
# Settings (environment): FILES (1000000), PER_DIR (1000 files a directory), BUILD_DIR
# (build-bench), WORK (a fresh directory under TMPDIR, removed afterwards; needs FILES × 2 inodes
# and about FILES × 8 KiB of disk). Needs GNU time (/usr/bin/time, package "time").
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
FILES=${FILES:-1000000}
PER_DIR=${PER_DIR:-1000}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-memory-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT
[[ -x /usr/bin/time ]] || { echo "GNU time is missing: apt-get install -y time" >&2; exit 2; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEX_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" zorvex >/dev/null
Z="$(pwd)/$BUILD_DIR/zorvex"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

make_tree() {  # make_tree DIR COUNT: COUNT files of one byte, PER_DIR to a directory
  python3 - "$1" "$2" "$PER_DIR" <<'PY'
import os, sys
root, count, per_dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    if i % per_dir == 0:
        d = os.path.join(root, "dir%05d" % (i // per_dir))
        os.makedirs(d)
    fd = os.open(os.path.join(d, "f%04d" % (i % per_dir)), os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"x")
    os.close(fd)
PY
}

# measure COUNT: prints "peak_kib seconds" of a sync of a fresh tree of COUNT files.
measure() {
  local n=$1
  rm -rf "$WORK/src" "$WORK/dst"
  make_tree "$WORK/src" "$n"
  sync
  /usr/bin/time -f "%M %e" -o "$WORK/time" "$Z" sync -q "$WORK/src" "$WORK/dst"
  local copied
  copied=$(find "$WORK/dst" -type f | wc -l)
  [[ $copied -eq $n ]] || { echo "zorvex sync copied $copied of $n files" >&2; exit 1; }
  cat "$WORK/time"
}

small=$((FILES / 10))
echo "== sync of $small files of one byte into an empty directory"
read -r peak_small secs_small < <(measure "$small")
echo "   peak resident ${peak_small} KiB in ${secs_small} s"
echo "== sync of $FILES files of one byte into an empty directory"
read -r peak_big secs_big < <(measure "$FILES")
echo "   peak resident ${peak_big} KiB in ${secs_big} s"

awk -v s="$peak_small" -v b="$peak_big" -v ns="$small" -v nb="$FILES" 'BEGIN {
  printf "\npeak %d files: %.1f MiB, %d files: %.1f MiB, ratio %.2fx for %dx the files\n", ns, s / 1024, nb, b / 1024, b / s, nb / ns
  ok = (b <= 2 * s)
  print (ok ? "goal met: the peak does not grow with the tree" : "GOAL MISSED: the peak grows with the tree")
  exit !ok
}'
