#!/usr/bin/env bash
# The mount against the same work done on the directory itself and, where it applies, through
# libfuse's passthrough example (built from the libfuse3-dev examples when they are installed), in
# the same run, as root (FUSE mounts need it here). CASES chooses the measures (all by default):
#   out   cp of one file (SIZE_MIB, 2048) out of a mount of a local directory, with --no-checksum and
#         with the read checked (the default), against cp of the file directly: goals at most 2.5
#         times the direct copy (--no-checksum) and the checked copy at most 1.1 times the
#         --no-checksum one; and cat of it to /dev/null through each mount (the read alone): the
#         checked one at most 1.1 times the --no-checksum one;
#   in    cp of the file into a mount (cache mode off), against md5sum of the file plus cp of it:
#         goal no longer;
#   tree  cp -a of a tree of 20,000 small files into a mount in each cache mode of TREE_MODES (off),
#         against cp -a directly and into the passthrough: goals at most 1.3 times the passthrough
#         in mode off and 1.6 times in writes and full (at most 5 times direct without it);
#   tar   tar -x of an archive of TAR_DIR (/usr/share/doc) into a mount, against the same directly
#         and into the passthrough: goal at most 1.3 times the passthrough;
#   find  find through a fresh mount of the tree (nothing cached yet), against find on the directory
#         and through a fresh passthrough: goal at most 1.5 times the passthrough;
#   lsr   ls -lR the same way: reported.
# Each measure runs RUNS rounds; the min and median of each are shown and the ratios of both. The
# source is read into the page cache before each run, and what earlier runs left dirty is written
# back.
#
# Settings (environment): CASES, TREE_MODES, SIZE_MIB, RUNS (3), TAR_DIR, BUILD_DIR (build-bench), JOBS,
# ZORVEX (a built program instead of building one), WORK_DIR (a fresh directory under TMPDIR,
# removed afterwards; needs three times SIZE_MIB free), KEEP=1 keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MIB=${SIZE_MIB:-2048}
RUNS=${RUNS:-3}
TAR_DIR=${TAR_DIR:-/usr/share/doc}
CASES=${CASES:-out in tree tar find lsr}
TREE_MODES=${TREE_MODES:-off}
has_case() { [[ " $CASES " == *" $1 "* ]]; }
for tool in cp md5sum find tar fusermount3 python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root: FUSE mounts need it here" >&2; exit 1; }

if [ -n "${ZORVEX:-}" ]; then
  ZX=$(realpath "$ZORVEX")
else
  BUILD_DIR=$BUILD_DIR bench_build zorvex
  ZX="$BUILD_DIR/zorvex"
fi

# libfuse's passthrough example: the whole file system mirrored, the cost of FUSE itself.
PT=
EXAMPLES=/usr/share/doc/libfuse3-dev/examples
if [ -f "$EXAMPLES/passthrough.c" ] && pkg-config --exists fuse3 && command -v cc >/dev/null; then
  mkdir -p "$BUILD_DIR"
  PT="$BUILD_DIR/fuse_passthrough"
  if [ ! -x "$PT" ]; then
    # shellcheck disable=SC2046
    cc -O2 -DHAVE_UTIMENSAT -DHAVE_POSIX_FALLOCATE -DHAVE_SETXATTR -I"$EXAMPLES" $(pkg-config --cflags fuse3) "$EXAMPLES/passthrough.c" -o "$PT" $(pkg-config --libs fuse3)
  fi
else
  echo "== no passthrough example (libfuse3-dev's examples): its figures are left out"
fi

WORK=${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-mount-bench.XXXXXX")}
WORK=$(realpath "$WORK")
MNT="$WORK/mnt"
PMNT="$WORK/pmnt"
PID=
PPID_=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  if [ -n "$PPID_" ]; then kill -TERM "$PPID_" 2>/dev/null || true; wait "$PPID_" 2>/dev/null || true; fi
  for m in "$MNT" "$PMNT"; do
    if grep -q " $m " /proc/self/mountinfo; then fusermount3 -u -z "$m" || true; fi
  done
  if [ -z "${KEEP:-}" ] && [ -z "${WORK_DIR:-}" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
mkdir -p "$WORK/src" "$WORK/out" "$MNT" "$PMNT"
BIG="$WORK/src/big"
BYTES=$((SIZE_MIB * 1024 * 1024))
if { has_case out || has_case in; } && { [ ! -f "$BIG" ] || [ "$(stat -c %s "$BIG")" -ne "$BYTES" ]; }; then
  echo "== making a $SIZE_MIB MiB file of random bytes in $WORK"
  head -c "$BYTES" /dev/urandom >"$BIG"
fi
if [ ! -d "$WORK/tree" ]; then
  echo "== making the tree of 20,000 files"
  make_small_files "$WORK/tree"
fi
if has_case tar && [ ! -f "$WORK/doc.tar" ]; then
  # Files and directories only: a mount of a local directory does not make links.
  (cd "$(dirname "$TAR_DIR")" && find "$(basename "$TAR_DIR")" \( -type f -o -type d \) -print0 \
    | tar --null --no-recursion -T - -cf "$WORK/doc.tar")
fi

# mount_on SRC [FLAGS...]: mounts SRC on $MNT in the background and waits until it serves.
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
# The passthrough mirrors / on $PMNT: a path P is reached as $PMNT$P.
pt_mount() {
  "$PT" -f "$PMNT" >"$WORK/pt.log" 2>&1 &
  PPID_=$!
  for _ in $(seq 1 600); do
    if grep -q " $PMNT " /proc/self/mountinfo; then return 0; fi
    sleep 0.05
  done
  echo "the passthrough mount did not appear:" >&2
  cat "$WORK/pt.log" >&2
  exit 1
}
pt_unmount() {
  fusermount3 -u "$PMNT" || fusermount3 -u -z "$PMNT"
  wait "$PPID_" || true
  PPID_=
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
minimum() { sort -n | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "MISSED" }'; }
settle() { [ -f "$BIG" ] && cat "$BIG" >/dev/null; sync; }
warm_tree() { find "$WORK/tree" -type f -exec cat {} + >/dev/null; cat "$WORK/doc.tar" >/dev/null 2>&1 || true; sync; }

declare -A times
# run NAME COMMAND...: one timed run, kept under NAME.
run() {
  local name=$1 t
  shift
  t=$(wall_time /dev/null "$@")
  printf '  %-36s %8.3f s\n' "$name" "$t"
  times[$name]="${times[$name]:-} $t"
}
med() { tr ' ' '\n' <<<"${times[$1]:-}" | grep . | median; }
mn() { tr ' ' '\n' <<<"${times[$1]:-}" | grep . | minimum; }
fresh_dst() { rm -rf "$WORK/dst" && mkdir -p "$WORK/dst"; sync; }
tree_whole() { [ "$(find "$1" -type f | wc -l)" = 20000 ] || { echo "the tree copy in $1 is not whole" >&2; exit 1; }; }

for round in $(seq 1 "$RUNS"); do
  echo "== round $round of $RUNS"
  if has_case out; then
    rm -f "$WORK/out/big"; settle
    run "cp direct" cp "$BIG" "$WORK/out/big"
    rm -f "$WORK/out/big"; settle
    mount_on "$WORK/src" --no-checksum
    run "cp out of the mount --no-checksum" cp "$MNT/big" "$WORK/out/big"
    run "cat out of the mount --no-checksum" sh -c "cat '$MNT/big' >/dev/null"
    unmount
    cmp -s "$BIG" "$WORK/out/big" || { echo "the copy out of the mount differs" >&2; exit 1; }
    rm -f "$WORK/out/big"; settle
    mount_on "$WORK/src"
    run "cp out of the mount, checked" cp "$MNT/big" "$WORK/out/big"
    run "cat out of the mount, checked" sh -c "cat '$MNT/big' >/dev/null"
    unmount
    cmp -s "$BIG" "$WORK/out/big" || { echo "the checked copy out of the mount differs" >&2; exit 1; }
    rm -f "$WORK/out/big"
  fi

  if has_case in; then
    fresh_dst; settle
    run "md5sum + cp" sh -c "md5sum '$BIG' && cp '$BIG' '$WORK/dst/big'"
    fresh_dst; settle
    mount_on "$WORK/dst"
    run "cp into the mount" cp "$BIG" "$MNT/big"
    unmount
    cmp -s "$BIG" "$WORK/dst/big" || { echo "the copy into the mount differs" >&2; exit 1; }
  fi

  if has_case tree; then
    fresh_dst; warm_tree
    run "cp -a tree direct" cp -a "$WORK/tree" "$WORK/dst/tree"
    if [ -n "$PT" ]; then
      fresh_dst; pt_mount
      run "cp -a tree into the passthrough" cp -a "$WORK/tree" "$PMNT$WORK/dst/tree"
      pt_unmount
      tree_whole "$WORK/dst/tree"
    fi
    for mode in $TREE_MODES; do
      fresh_dst; rm -rf "$WORK/cache"
      mount_on "$WORK/dst" --vfs-cache-mode "$mode" --cache-dir "$WORK/cache"
      run "cp -a tree into the mount ($mode)" cp -a "$WORK/tree" "$MNT/tree"
      unmount
      tree_whole "$WORK/dst/tree"
    done
  fi

  if has_case tar; then
    fresh_dst; warm_tree
    run "tar -x direct" tar -C "$WORK/dst" -xf "$WORK/doc.tar"
    if [ -n "$PT" ]; then
      fresh_dst; pt_mount
      run "tar -x into the passthrough" tar -C "$PMNT$WORK/dst" -xf "$WORK/doc.tar"
      pt_unmount
    fi
    fresh_dst
    mount_on "$WORK/dst"
    run "tar -x into the mount" tar -C "$MNT" -xf "$WORK/doc.tar"
    unmount
    [ "$(find "$WORK/dst" -type f | wc -l)" = "$(tar -tf "$WORK/doc.tar" | grep -vc '/$')" ] \
      || { echo "the extraction into the mount is not whole" >&2; exit 1; }
  fi

  if has_case find; then
    run "find direct" find "$WORK/tree"
    if [ -n "$PT" ]; then
      pt_mount
      run "find through the passthrough" find "$PMNT$WORK/tree"
      pt_unmount
    fi
    mount_on "$WORK/tree"
    run "find through the mount" find "$MNT"
    unmount
  fi

  if has_case lsr; then
    run "ls -lR direct" ls -lR "$WORK/tree"
    if [ -n "$PT" ]; then
      pt_mount
      run "ls -lR through the passthrough" ls -lR "$PMNT$WORK/tree"
      pt_unmount
    fi
    mount_on "$WORK/tree"
    run "ls -lR through the mount" ls -lR "$MNT"
    unmount
  fi
done

echo "== min and median of $RUNS rounds"
for name in "cp direct" "cp out of the mount --no-checksum" "cp out of the mount, checked" \
  "cat out of the mount --no-checksum" "cat out of the mount, checked" "md5sum + cp" \
  "cp into the mount" "cp -a tree direct" "cp -a tree into the passthrough" "cp -a tree into the mount (off)" \
  "cp -a tree into the mount (writes)" "cp -a tree into the mount (full)" \
  "tar -x direct" "tar -x into the passthrough" "tar -x into the mount" "find direct" \
  "find through the passthrough" "find through the mount" "ls -lR direct" "ls -lR through the passthrough" \
  "ls -lR through the mount"; do
  [ -n "${times[$name]:-}" ] || continue
  printf '  %-36s min %8.3f s  median %8.3f s\n' "$name" "$(mn "$name")" "$(med "$name")"
done
# goal A B LIMIT LABEL: the ratio A/B of the mins and of the medians against LIMIT.
goal() {
  [ -n "${times[$1]:-}" ] && [ -n "${times[$2]:-}" ] || return 0
  local rmin rmed
  rmin=$(ratio "$(mn "$1")" "$(mn "$2")")
  rmed=$(ratio "$(med "$1")" "$(med "$2")")
  if [ -n "$3" ]; then
    printf '  %-58s min %6s  median %6s (goal <= %s: %s)\n' "$4" "$rmin" "$rmed" "$3" "$(verdict "$rmed" "$3")"
  else
    printf '  %-58s min %6s  median %6s (reported)\n' "$4" "$rmin" "$rmed"
  fi
}
echo "== against the goals (ratios of the mins and of the medians)"
goal "cp out of the mount --no-checksum" "cp direct" 2.5 "cp out of the mount --no-checksum / cp direct"
goal "cp out of the mount, checked" "cp out of the mount --no-checksum" 1.1 "cp out, checked / cp out --no-checksum"
goal "cat out of the mount, checked" "cat out of the mount --no-checksum" 1.1 "cat out, checked / cat out --no-checksum"
goal "cp out of the mount, checked" "cp direct" "" "cp out, checked / cp direct"
goal "cp into the mount" "md5sum + cp" 1 "cp into the mount / (md5sum + cp)"
for mode in $TREE_MODES; do
  limit=1.6
  [ "$mode" = off ] && limit=1.3
  if [ -n "$PT" ]; then
    goal "cp -a tree into the mount ($mode)" "cp -a tree into the passthrough" "$limit" "cp -a tree ($mode): mount / passthrough"
  else
    goal "cp -a tree into the mount ($mode)" "cp -a tree direct" 5 "cp -a tree ($mode): mount / direct"
  fi
  goal "cp -a tree into the mount ($mode)" "cp -a tree direct" "" "cp -a tree ($mode): mount / direct"
done
goal "cp -a tree into the passthrough" "cp -a tree direct" "" "cp -a tree: passthrough / direct"
goal "tar -x into the mount" "tar -x into the passthrough" 1.3 "tar -x: mount / passthrough"
goal "tar -x into the mount" "tar -x direct" "" "tar -x: mount / direct"
goal "tar -x into the passthrough" "tar -x direct" "" "tar -x: passthrough / direct"
goal "find through the mount" "find through the passthrough" 1.5 "cold find: mount / passthrough"
goal "find through the mount" "find direct" "" "cold find: mount / direct"
goal "find through the passthrough" "find direct" "" "cold find: passthrough / direct"
goal "ls -lR through the mount" "ls -lR through the passthrough" "" "ls -lR: mount / passthrough"
goal "ls -lR through the mount" "ls -lR direct" "" "ls -lR: mount / direct"
