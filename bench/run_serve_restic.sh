#!/usr/bin/env bash
# restic backup and restore of the 20,000-file tree of bench/lib.sh's make_small_files, through
# `zorvex serve restic` over a local directory (rest: repository on 127.0.0.1 and a free port,
# stopped by its pid) against the same commands on a local-directory repository. Each of the two
# gets a fresh repository per round; ROUNDS (3) rounds alternate between them and the best time
# of each step counts. Every restore is compared with the source. Prints the times and the ratios
# against the goal (at most 1.3 times the local repository's time); exits 1 when it is missed and
# STRICT=1. ZORVEX=path uses a built program. Needs restic (scripts/deps.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-3}
for tool in restic python3 diff curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --test" >&2; exit 2; }
done
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-restic-XXXXXX")
ZPID=""
cleanup() {
  [ -n "$ZPID" ] && { kill "$ZPID" 2>/dev/null || true; wait "$ZPID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$WORK/restic-cache"

mkdir -p "$WORK/src" "$WORK/store"
make_small_files "$WORK/src"
ZPORT=$(free_port)
"$Z" serve restic "$WORK/store" --addr "127.0.0.1:$ZPORT" -q &
ZPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ZPORT/probe" && break; sleep 0.1; done

# run KIND REPO: prints "BACKUP RESTORE" seconds for a fresh repository.
run() {
  local repo=$2 b r
  restic -q -r "$repo" init >/dev/null
  b=$(wall_time /dev/null restic -q -r "$repo" backup "$WORK/src")
  rm -rf "$WORK/restored"
  r=$(wall_time /dev/null restic -q -r "$repo" restore latest --target "$WORK/restored")
  diff -r -q "$WORK/src" "$WORK/restored$WORK/src" >/dev/null || { echo "$1: restore differs" >&2; exit 1; }
  echo "$b $r"
}

bl="" rl="" bz="" rz=""
for round in $(seq "$ROUNDS"); do
  rm -rf "$WORK/local-repo" "$WORK/store/repo$round" "$WORK/restic-cache"
  read -r b r < <(run local "$WORK/local-repo")
  faster "$b" "$bl" && bl=$b
  faster "$r" "$rl" && rl=$r
  rm -rf "$WORK/restic-cache"
  read -r b r < <(run zorvex "rest:http://127.0.0.1:$ZPORT/repo$round/")
  faster "$b" "$bz" && bz=$b
  faster "$r" "$rz" && rz=$r
  echo "round $round done" >&2
done

fail=0
report() {
  local ratio ok
  ratio=$(awk -v a="$3" -v b="$2" 'BEGIN { printf "%.2f", a / b }')
  ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.3) ? "ok" : "ABOVE GOAL" }')
  printf '%-8s local repository %7ss  serve restic %7ss  ratio %s (goal <= 1.3) %s\n' "$1" "$2" "$3" "$ratio" "$ok"
  [ "$ok" = ok ] || fail=1
}
report backup "$bl" "$bz"
report restore "$rl" "$rz"
[ "${STRICT:-0}" = 1 ] && [ "$fail" = 1 ] && exit 1
exit 0
