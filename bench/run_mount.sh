#!/usr/bin/env bash
# The mount against the same work done on the directory itself, as root (FUSE mounts need it here):
#   - cp of one file (4 GiB by default) out of a mount of a local directory (--no-checksum), against
#     cp of the file directly: goal at most 2.5 times the wall time;
#   - cp of the file into a mount (cache mode off), against md5sum of the file plus cp of it: goal
#     no longer;
#   - cp -a of a tree of 20,000 small files into a mount, against cp -a directly: goal at most 5
#     times;
#   - find through a mount of the tree, against find on the directory: reported.
# Each measure runs RUNS rounds (median shown); the source is read into the page cache before each
# run, and what earlier runs left dirty is written back.
#
# Settings (environment): SIZE_MIB (4096), RUNS (3), BUILD_DIR (build-bench), JOBS, WORK_DIR (a fresh
# directory under TMPDIR, removed afterwards; needs three times SIZE_MIB free), KEEP=1 keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MIB=${SIZE_MIB:-4096}
RUNS=${RUNS:-3}
for tool in cp md5sum find fusermount3 python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root: FUSE mounts need it here" >&2; exit 1; }

BUILD_DIR=$BUILD_DIR bench_build zorvex
ZX="$BUILD_DIR/zorvex"

WORK=${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-mount-bench.XXXXXX")}
MNT="$WORK/mnt"
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  if grep -q " $MNT " /proc/self/mountinfo; then fusermount3 -u -z "$MNT" || true; fi
  if [ -z "${KEEP:-}" ] && [ -z "${WORK_DIR:-}" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
mkdir -p "$WORK/src" "$WORK/out" "$MNT"
BIG="$WORK/src/big"
BYTES=$((SIZE_MIB * 1024 * 1024))
if [ ! -f "$BIG" ] || [ "$(stat -c %s "$BIG")" -ne "$BYTES" ]; then
  echo "== making a $SIZE_MIB MiB file of random bytes in $WORK"
  head -c "$BYTES" /dev/urandom >"$BIG"
fi
if [ ! -d "$WORK/tree" ]; then
  echo "== making the tree of 20,000 files"
  make_small_files "$WORK/tree"
fi

# mount SRC [FLAGS...]: mounts SRC on $MNT in the background and waits until it serves.
mount_on() {
  local src=$1
  shift
  "$ZX" mount "$src" "$MNT" "$@" >"$WORK/mount.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 600); do
    if grep -q " $MNT .* fuse.zorvex " /proc/self/mountinfo; then return 0; fi
    sleep 0.05
  done
  echo "the mount did not appear:" >&2
  cat "$WORK/mount.log" >&2
  exit 1
}
unmount() {
  kill -TERM "$PID"
  wait "$PID" || { echo "the mount ended with status $?" >&2; cat "$WORK/mount.log" >&2; exit 1; }
  PID=
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "MISSED" }'; }
settle() { cat "$BIG" >/dev/null; sync; }

declare -A times
# run NAME COMMAND...: one timed run, kept under NAME.
run() {
  local name=$1 t
  shift
  t=$(wall_time /dev/null "$@")
  printf '  %-34s %8.3f s\n' "$name" "$t"
  times[$name]="${times[$name]:-} $t"
}
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }

for round in $(seq 1 "$RUNS"); do
  echo "== round $round of $RUNS"
  # Out of the mount.
  rm -f "$WORK/out/big"; settle
  run "cp direct" cp "$BIG" "$WORK/out/big"
  rm -f "$WORK/out/big"; settle
  mount_on "$WORK/src" --no-checksum
  run "cp out of the mount" cp "$MNT/big" "$WORK/out/big"
  unmount
  cmp -s "$BIG" "$WORK/out/big" || { echo "the copy out of the mount differs" >&2; exit 1; }

  # Into the mount.
  rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"; settle
  run "md5sum + cp" sh -c "md5sum '$BIG' && cp '$BIG' '$WORK/dst/big'"
  rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"; settle
  mount_on "$WORK/dst"
  run "cp into the mount" cp "$BIG" "$MNT/big"
  unmount
  cmp -s "$BIG" "$WORK/dst/big" || { echo "the copy into the mount differs" >&2; exit 1; }

  # The tree into the mount.
  rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"; find "$WORK/tree" -type f -exec cat {} + >/dev/null; sync
  run "cp -a tree direct" cp -a "$WORK/tree" "$WORK/dst/tree"
  rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"; sync
  mount_on "$WORK/dst"
  run "cp -a tree into the mount" cp -a "$WORK/tree" "$MNT/tree"
  unmount
  [ "$(find "$WORK/dst/tree" -type f | wc -l)" = 20000 ] || { echo "the tree copy is not whole" >&2; exit 1; }

  # find over the tree.
  run "find direct" find "$WORK/tree"
  mount_on "$WORK/tree"
  run "find through the mount" find "$MNT"
  unmount
done

echo "== medians of $RUNS rounds"
for name in "cp direct" "cp out of the mount" "md5sum + cp" "cp into the mount" "cp -a tree direct" \
  "cp -a tree into the mount" "find direct" "find through the mount"; do
  printf '  %-34s %8.3f s\n' "$name" "$(med "$name")"
done
r1=$(ratio "$(med "cp out of the mount")" "$(med "cp direct")")
r2=$(ratio "$(med "cp into the mount")" "$(med "md5sum + cp")")
r3=$(ratio "$(med "cp -a tree into the mount")" "$(med "cp -a tree direct")")
r4=$(ratio "$(med "find through the mount")" "$(med "find direct")")
echo "== against the goals"
echo "  cp out of the mount / cp direct:          $r1 (goal <= 2.5: $(verdict "$r1" 2.5))"
echo "  cp into the mount / (md5sum + cp):        $r2 (goal <= 1: $(verdict "$r2" 1))"
echo "  cp -a tree into the mount / cp -a direct: $r3 (goal <= 5: $(verdict "$r3" 5))"
echo "  find through the mount / find direct:     $r4 (reported)"
