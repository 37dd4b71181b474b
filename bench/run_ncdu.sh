#!/usr/bin/env bash
# Scans a local tree of 100,000 files (1,000 directories of 100) with the ncdu command's scan
# (zorvex_bench_ncdu: the scan package without the screen), with `du -s` and with `find`, in
# alternating rounds from the page cache, and prints the best wall time of each, the ratio of the
# scan's time to du's plus find's, and the memory the scan's tree holds per entry. Fails when the
# scan takes longer than du and find together.
#
# Settings (environment): FILES (100000), PER_DIR (100 files per directory), RUNS (5 rounds),
# BUILD_DIR (build-bench), WORK_DIR (a fresh directory under TMPDIR, removed afterwards), KEEP=1
# keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
FILES=${FILES:-100000}
PER_DIR=${PER_DIR:-100}
RUNS=${RUNS:-5}
for tool in du find python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

. bench/lib.sh
BUILD_DIR=$BUILD_DIR bench_build zorvex_bench_ncdu
BENCH="$BUILD_DIR/bench/zorvex_bench_ncdu"

WORK=${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-ncdu-bench.XXXXXX")}
if [ -z "${KEEP:-}" ] && [ -z "${WORK_DIR:-}" ]; then trap 'rm -rf "$WORK"' EXIT; fi
TREE="$WORK/tree"
if [ ! -d "$TREE" ]; then
  echo "== making $FILES files in $TREE"
  python3 - "$TREE" "$FILES" "$PER_DIR" <<'PY'
import os, sys
root, files, per_dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(files):
    d = os.path.join(root, "d%03d" % (i // per_dir // 100), "e%04d" % (i // per_dir))
    if i % per_dir == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(b"x" * (i % 4096))
PY
fi
# Warm the caches once with every tool.
du -s "$TREE" >/dev/null
find "$TREE" >/dev/null
"$BENCH" "$TREE" >/dev/null

declare -A best
timed() {
  local name=$1
  shift
  local t
  t=$(wall_time /dev/null "$@")
  printf '  %-22s %8.3f s\n' "$name" "$t"
  if faster "$t" "${best[$name]:-}"; then best[$name]=$t; fi
}

for ((r = 1; r <= RUNS; r++)); do
  echo "== round $r"
  timed "du -s" du -s "$TREE"
  timed "find" find "$TREE"
  timed "zorvex ncdu scan" "$BENCH" "$TREE"
done

out=$("$BENCH" "$TREE")
echo "== scan of the tree"
printf '%s\n' "$out" | sed 's/^/  /'
entries=$(printf '%s\n' "$out" | awk '$1 == "entries" { print $2 }')
per_entry=$(printf '%s\n' "$out" | awk '$1 == "bytes_per_entry" { print $2 }')

awk -v du="${best[du -s]}" -v fi="${best[find]}" -v z="${best[zorvex ncdu scan]}" -v e="$entries" -v pe="$per_entry" 'BEGIN {
  printf "== best of each\n"
  printf "  %-22s %8.3f s\n", "du -s", du
  printf "  %-22s %8.3f s\n", "find", fi
  printf "  %-22s %8.3f s\n", "du -s + find", du + fi
  printf "  %-22s %8.3f s\n", "zorvex ncdu scan", z
  printf "  scan / (du + find)     %7.1f%%\n", 100 * z / (du + fi)
  printf "  memory per entry       %8d bytes (%d entries)\n", pe, e
  ok = (z <= du + fi)
  print (ok ? "the scan takes no longer than du and find together" : "SLOWER than du and find together")
  exit !ok
}'
