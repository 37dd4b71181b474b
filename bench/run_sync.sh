#!/usr/bin/env bash
# Times whole-tree transfers between two local directories against rsync and cp:
#   1. copy of 20,000 files of 1-64 KiB in 200 directories into an empty directory:
#      `zorvex copy`, `rsync -a`, `cp -a`;
#   2. a sync with nothing changed: `zorvex sync` against `rsync -a`;
#   3. a sync after 1% of the source files got a new modification time.
#   4. start-up alone: `zorvex version`, `zorvex --help` and a sync of an empty directory, against
#      `rsync --version` and rsync of an empty directory.
# Each figure is the best wall time of RUNS runs (default 3) on a warm page cache (the source is
# read into it before every run: zorvex advises the kernel to drop what it has read). Prints the
# ratios and whether the goals hold: copy at most 0.75 x rsync, no-change sync and 1%-touched sync
# at most rsync. The load average is printed before and after: on a shared machine the figures
# are only worth comparing within one run.
#
# rsync is a benchmark tool here, not a dependency of the program: install it with
# `apt-get install -y rsync` when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-3}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-sync-XXXXXX")}
trap 'rm -rf "$WORK"' EXIT

command -v rsync >/dev/null || { echo "rsync is missing: apt-get install -y rsync" >&2; exit 2; }

bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

echo "== load: $(uptime | sed 's/.*load average/load average/')"
echo "== making 20,000 files of 1-64 KiB in 200 directories under $WORK/src"
make_small_files "$WORK/src"
du -sh "$WORK/src" | awk '{print "   " $1 " in total"}'
cat "$WORK"/src/*/* >/dev/null  # warm the page cache for every contender alike

# best_of NAME PREPARE COMMAND...: runs PREPARE then times COMMAND, RUNS times; prints the best.
best_of() {
  local name=$1 prepare=$2; shift 2
  local best=""
  for _ in $(seq "$RUNS"); do
    eval "$prepare"
    cat "$WORK"/src/*/* >/dev/null
    sync
    local t
    t=$(wall_time /dev/null "$@")
    if faster "$t" "$best"; then best=$t; fi
  done
  printf "   %-34s %8.3f s\n" "$name" "$best" >&2
  echo "$best"
}

echo "== copy into an empty directory (best of $RUNS)"
t_zcopy=$(best_of "zorvex copy" 'rm -rf "$WORK/z"' "$Z" copy -q "$WORK/src" "$WORK/z")
t_rcopy=$(best_of "rsync -a" 'rm -rf "$WORK/r"' rsync -a "$WORK/src/" "$WORK/r/")
t_ccopy=$(best_of "cp -a" 'rm -rf "$WORK/c"' cp -a "$WORK/src" "$WORK/c")
diff -r "$WORK/src" "$WORK/z" >/dev/null || { echo "zorvex copy: the trees differ" >&2; exit 1; }

echo "== sync with nothing changed (best of $RUNS)"
t_zsync=$(best_of "zorvex sync" ':' "$Z" sync -q "$WORK/src" "$WORK/z")
t_rsync=$(best_of "rsync -a" ':' rsync -a "$WORK/src/" "$WORK/r/")

echo "== sync after 1% of the files were touched (best of $RUNS)"
touch_some() {  # a new modification time on every 100th file
  local stamp=$1
  find "$WORK/src" -type f -name 'file0[0-9]0.bin' -path '*dir0[0-9]?/*' -o -type f -name 'file0[0-9]0.bin' -path '*dir1[0-9]?/*' |
    head -n 200 | xargs touch -d "@$stamp"
}
stamp=1600000000
t_ztouch=$(best_of "zorvex sync" 'stamp=$((stamp + 10)); touch_some $stamp' "$Z" sync -q "$WORK/src" "$WORK/z")
t_rtouch=$(best_of "rsync -a" 'stamp=$((stamp + 10)); touch_some $stamp' rsync -a "$WORK/src/" "$WORK/r/")
diff -r "$WORK/src" "$WORK/z" >/dev/null || { echo "zorvex sync: the trees differ" >&2; exit 1; }

echo "== start-up (best of $RUNS)"
t_zver=$(best_of "zorvex version" ':' "$Z" version)
t_zhelp=$(best_of "zorvex --help" ':' "$Z" --help)
t_rver=$(best_of "rsync --version" ':' rsync --version)
mkdir -p "$WORK/empty" "$WORK/empty-z" "$WORK/empty-r"
t_zempty=$(best_of "zorvex sync of an empty directory" ':' "$Z" sync -q "$WORK/empty" "$WORK/empty-z")
t_rempty=$(best_of "rsync -a of an empty directory" ':' rsync -a "$WORK/empty/" "$WORK/empty-r/")
echo "== load: $(uptime | sed 's/.*load average/load average/')"

awk -v zv="$t_zver" -v zh="$t_zhelp" -v rv="$t_rver" -v ze="$t_zempty" -v re="$t_rempty" 'BEGIN {
  printf "\n%-28s %9.3fs\n%-28s %9.3fs\n%-28s %9.3fs\n", "zorvex version", zv, "zorvex --help", zh, "rsync --version", rv
  printf "%-28s %9.3fs\n%-28s %9.3fs\n", "zorvex sync, empty dir", ze, "rsync -a, empty dir", re
}'
awk -v zc="$t_zcopy" -v rc="$t_rcopy" -v cc="$t_ccopy" -v zs="$t_zsync" -v rs="$t_rsync" \
    -v zt="$t_ztouch" -v rt="$t_rtouch" 'BEGIN {
  printf "\n%-28s %10s %10s %8s\n", "", "zorvex", "other", "ratio"
  printf "%-28s %9.3fs %9.3fs %7.2fx\n", "copy vs rsync -a", zc, rc, zc / rc
  printf "%-28s %9.3fs %9.3fs %7.2fx\n", "copy vs cp -a", zc, cc, zc / cc
  printf "%-28s %9.3fs %9.3fs %7.2fx\n", "no-change sync vs rsync -a", zs, rs, zs / rs
  printf "%-28s %9.3fs %9.3fs %7.2fx\n", "1% touched sync vs rsync -a", zt, rt, zt / rt
  missed = ""
  if (zc > 0.75 * rc) missed = missed ", copy <= 0.75x rsync"
  if (zs > rs) missed = missed ", no-change sync <= rsync"
  if (zt > rt) missed = missed ", 1% touched sync <= rsync"
  print (missed == "" ? "goals met" : "GOALS MISSED: " substr(missed, 3))
  exit missed != ""
}'
