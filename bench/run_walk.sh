#!/usr/bin/env bash
# Walking a tree of 100,000 entries in 1,000 directories: zorvex's walk over the local backend
# against one `find` over the same tree, both from a warm cache, best of RUNS alternating rounds.
# Prints the ratio (zorvex / find) and fails when the walk is slower per entry than find.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-5}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEX_BENCH=ON -DZORVEX_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" zorvex_bench_walk >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
# 1,000 directories (10 × 100) with 99 files each: 100,000 entries counting the directories.
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(10):
    for b in range(100):
        d = os.path.join(root, f"d{a:02d}", f"e{b:03d}")
        os.makedirs(d, exist_ok=True)
        for c in range(99):
            open(os.path.join(d, f"f{c:03d}.dat"), "w").close()
PY
now() { date +%s.%N; }
best_find=999; best_walk=999
find "$tree" >/dev/null; "$BUILD_DIR/bench/zorvex_bench_walk" "$tree" >/dev/null
for _ in $(seq "$RUNS"); do
  t0=$(now); find "$tree" -printf '%p %s %T@\n' >/dev/null; t1=$(now)
  best_find=$(python3 -c "print(min($best_find, $t1 - $t0))")
  t0=$(now); out=$("$BUILD_DIR/bench/zorvex_bench_walk" "$tree"); t1=$(now)
  best_walk=$(python3 -c "print(min($best_walk, $t1 - $t0))")
done
echo "zorvex walk: $out"
python3 - "$best_walk" "$best_find" <<'PY'
import sys
walk, find = float(sys.argv[1]), float(sys.argv[2])
print(f"walk {walk:.3f} s, find -printf {find:.3f} s, ratio {walk / find:.2f}")
sys.exit(0 if walk <= find else 1)
PY
