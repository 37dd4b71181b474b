#!/usr/bin/env bash
# Reads through the cache remote, in the same run, page cache warm, the best of ROUNDS (3):
#   - warm: a second `zorvex cat` of a cached SIZE_MB (1024) MiB file against `cat` of its chunk
#     files to /dev/null (at least 50% of its rate), also with chunk_no_memory (reported), and
#     `zorvex cat` of the file itself for the command's own cost;
#   - cold over the local backend: `zorvex cat` through a fresh cache against `split -b 5M` of the
#     file (at most 1.25x its time);
#   - cold over the http remote reading `zorvex serve http` on 127.0.0.1: `zorvex cat` through a
#     fresh cache against `zorvex cat` straight from the http remote (at least 80% of its rate).
# Settings (environment): BUILD_DIR (build-bench), JOBS, SIZE_MB, ROUNDS, WORK (a fresh directory
# under TMPDIR, removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-build-bench}
bench_build zorvex
Z="$(pwd)/$BUILD_DIR/zorvex"

WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-cache-XXXXXX")}
SPID=""
cleanup() { [ -n "$SPID" ] && kill "$SPID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

mkdir -p "$WORK/src"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/src/big.bin"
cat "$WORK/src/big.bin" >/dev/null

PORT=$(free_port)
"$Z" serve http "$WORK/src" --addr "127.0.0.1:$PORT" >/dev/null 2>&1 &
SPID=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done

conf() {  # conf NAME REMOTE [EXTRA LINES]
  printf '[%s]\ntype = cache\nremote = %s\nchunk_total_size = 20G\ndb_path = %s\nchunk_path = %s\n%s\n' \
    "$1" "$2" "$WORK/db" "$WORK/chunks" "${3:-}"
}
{
  printf '[web]\ntype = http\nurl = http://127.0.0.1:%s/\n\n' "$PORT"
  conf cl "$WORK/src"
  conf clnm "$WORK/src" "chunk_no_memory = true"
  conf cw "web:"
} >"$WORK/zorvex.conf"
ZA=(--config "$WORK/zorvex.conf" -q)
fresh() { rm -rf "$WORK/db" "$WORK/chunks" "$WORK/split"; mkdir -p "$WORK/split"; }

best() {  # best VAR TIME: keeps the lower time in VAR
  if faster "$2" "${!1:-}"; then printf -v "$1" '%s' "$2"; fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rate() { awk -v s="$SIZE_MB" -v t="$1" 'BEGIN { printf "%.0f MiB/s", s / t }'; }

T_DIRECT="" T_SPLIT="" T_COLD_LOCAL="" T_WARM="" T_WARM_NM="" T_CHUNKS="" T_HTTP="" T_COLD_HTTP=""
for _ in $(seq "$ROUNDS"); do
  fresh
  best T_SPLIT "$(cd "$WORK/split" && wall_time /dev/null split -b 5M "$WORK/src/big.bin")"
  rm -rf "$WORK/split"
  best T_COLD_LOCAL "$(wall_time /dev/null "$Z" "${ZA[@]}" cat cl:big.bin)"
  best T_WARM "$(wall_time /dev/null "$Z" "${ZA[@]}" cat cl:big.bin)"
  best T_DIRECT "$(wall_time /dev/null "$Z" "${ZA[@]}" cat "$WORK/src/big.bin")"
  best T_CHUNKS "$(wall_time /dev/null bash -c "find '$WORK/chunks/cl' -type f -print0 | sort -z -V | xargs -0 cat")"
  "$Z" "${ZA[@]}" cat clnm:big.bin >/dev/null
  best T_WARM_NM "$(wall_time /dev/null "$Z" "${ZA[@]}" cat clnm:big.bin)"
  best T_HTTP "$(wall_time /dev/null "$Z" "${ZA[@]}" cat web:big.bin)"
  best T_COLD_HTTP "$(wall_time /dev/null "$Z" "${ZA[@]}" cat cw:big.bin)"
done

cmp <("$Z" "${ZA[@]}" cat cl:big.bin) "$WORK/src/big.bin" >/dev/null || { echo "cached read differs" >&2; exit 1; }

echo "cache read benchmark, ${SIZE_MB} MiB, best of $ROUNDS"
printf 'warm: zorvex cat (second)       %7.3f s  %s\n' "$T_WARM" "$(rate "$T_WARM")"
printf 'warm: chunk_no_memory           %7.3f s  %s\n' "$T_WARM_NM" "$(rate "$T_WARM_NM")"
printf 'warm: cat of the chunk files    %7.3f s  %s\n' "$T_CHUNKS" "$(rate "$T_CHUNKS")"
printf 'warm: zorvex cat of the file    %7.3f s  %s  (the command itself, no cache)\n' "$T_DIRECT" "$(rate "$T_DIRECT")"
printf '  rate ratio %s (target >= 0.50), chunk_no_memory %s; against zorvex cat of the file %s\n' \
  "$(ratio "$T_CHUNKS" "$T_WARM")" "$(ratio "$T_CHUNKS" "$T_WARM_NM")" "$(ratio "$T_DIRECT" "$T_WARM")"
printf 'cold local: zorvex cat          %7.3f s  %s\n' "$T_COLD_LOCAL" "$(rate "$T_COLD_LOCAL")"
printf 'cold local: split -b 5M         %7.3f s  %s\n' "$T_SPLIT" "$(rate "$T_SPLIT")"
printf '  time ratio %s (target <= 1.25)\n' "$(ratio "$T_COLD_LOCAL" "$T_SPLIT")"
printf 'cold http: zorvex cat via cache %7.3f s  %s\n' "$T_COLD_HTTP" "$(rate "$T_COLD_HTTP")"
printf 'cold http: zorvex cat direct    %7.3f s  %s\n' "$T_HTTP" "$(rate "$T_HTTP")"
printf '  rate ratio %s (target >= 0.80)\n' "$(ratio "$T_HTTP" "$T_COLD_HTTP")"
