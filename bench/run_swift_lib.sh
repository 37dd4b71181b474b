#!/usr/bin/env bash
# The Swift client library against curl and the store's own client, on one one-node object store
# started for the run (bench/lib_swift.sh: proxy with WORKERS (4) workers, 127.0.0.1):
#   - ObjectCreate of SIZE_MB (1024) MiB written in 1 MiB pieces, MD5 checked, against
#     `curl -T` of the same file;
#   - ObjectOpen of it read to the end, MD5 checked, against curl GET;
#   - ObjectNamesAll of a container of NAMES (10000) objects against `swift list`, with the
#     number of GETs the library sent.
# Best of ROUNDS (3). Prints rates, times and ratios; fails below MIN_RATIO (0.8) of curl's rates or
# above MAX_LIST (1.5) times the listing time of `swift list`.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
. bench/lib_swift.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MB=${SIZE_MB:-1024}
NAMES=${NAMES:-10000}
ROUNDS=${ROUNDS:-3}
WORKERS=${WORKERS:-4}
MIN_RATIO=${MIN_RATIO:-0.8}
MAX_LIST=${MAX_LIST:-1.5}
for tool in curl swift tar python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
bench_build zorvex_bench_swift_lib
B="$(pwd)/$BUILD_DIR/bench/zorvex_bench_swift_lib"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-swift-XXXXXX")
cleanup() { swift_bench_stop >/dev/null 2>&1 || true; rm -rf "$WORK"; }
trap cleanup EXIT
swift_bench_start "$WORK/node" "$WORKERS" >/dev/null
AUTH=("$SWIFT_AUTH_URL" "$SWIFT_USER" "$SWIFT_KEY")
H="X-Auth-Token: $(swift_token)"
curl -sf -X PUT -H "$H" "$SWIFT_STORAGE_URL/bench" >/dev/null
export ST_AUTH="$SWIFT_AUTH_URL" ST_USER="$SWIFT_USER" ST_KEY="$SWIFT_KEY"

head -c "${SIZE_MB}M" /dev/urandom >"$WORK/big.bin"
SUM=$(md5sum "$WORK/big.bin" | cut -d' ' -f1)
best_zp="" best_cp="" best_zg="" best_cg=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "$B" "${AUTH[@]}" put bench z.bin "$WORK/big.bin")
  faster "$t" "$best_zp" && best_zp=$t
  t=$(wall_time /dev/null curl -sf -X PUT -H "$H" -T "$WORK/big.bin" "$SWIFT_STORAGE_URL/bench/c.bin")
  faster "$t" "$best_cp" && best_cp=$t
  t=$(wall_time /dev/null "$B" "${AUTH[@]}" get bench z.bin)
  faster "$t" "$best_zg" && best_zg=$t
  t=$(wall_time /dev/null curl -sf -H "$H" -o /dev/null "$SWIFT_STORAGE_URL/bench/c.bin")
  faster "$t" "$best_cg" && best_cg=$t
done
got=$(curl -sf -I -H "$H" "$SWIFT_STORAGE_URL/bench/z.bin" | tr -d '\r' | awk -F': ' 'tolower($1) == "etag" { print $2 }')
[ "$got" = "$SUM" ] || { echo "the library's upload has ETag $got, the file $SUM" >&2; exit 1; }

# NAMES empty objects, made in one archive upload.
python3 - "$WORK/names" "$NAMES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(n):
    open(os.path.join(root, "object-%06d" % i), "w").close()
PY
tar -C "$WORK/names" -cf "$WORK/names.tar" .
curl -sf -X PUT -H "$H" -H "Accept: application/json" -T "$WORK/names.tar" \
  "$SWIFT_STORAGE_URL/names?extract-archive=tar" >/dev/null
best_zl="" best_sl="" gets=""
for _ in $(seq "$ROUNDS"); do
  t0=$(date +%s.%N)
  out=$("$B" "${AUTH[@]}" names names)
  t1=$(date +%s.%N)
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  set -- $out
  [ "$2" = "$NAMES" ] || { echo "the library listed $2 names, not $NAMES" >&2; exit 1; }
  gets=$3
  faster "$t" "$best_zl" && best_zl=$t
  t=$(wall_time "$WORK/list.txt" swift list names)
  [ "$(wc -l <"$WORK/list.txt")" = "$NAMES" ] || { echo "swift list listed another count" >&2; exit 1; }
  faster "$t" "$best_sl" && best_sl=$t
done

awk -v size="$SIZE_MB" -v zp="$best_zp" -v cp="$best_cp" -v zg="$best_zg" -v cg="$best_cg" \
    -v zl="$best_zl" -v sl="$best_sl" -v gets="$gets" -v n="$NAMES" -v min="$MIN_RATIO" -v max="$MAX_LIST" 'BEGIN {
  printf "upload   %d MiB: ObjectCreate %.1f MB/s, curl PUT %.1f MB/s, ratio %.2f\n", size, size*1.048576/zp, size*1.048576/cp, cp/zp
  printf "download %d MiB: ObjectOpen %.1f MB/s, curl GET %.1f MB/s, ratio %.2f\n", size, size*1.048576/zg, size*1.048576/cg, cg/zg
  printf "listing  %d names: ObjectNamesAll %.3f s in %d GETs, swift list %.3f s, ratio %.2f\n", n, zl, gets, sl, zl/sl
  bad = 0
  if (cp/zp < min) { print "upload below " min " of curl"; bad = 1 }
  if (cg/zg < min) { print "download below " min " of curl"; bad = 1 }
  if (zl/sl > max) { print "listing above " max " times swift list"; bad = 1 }
  exit bad
}'
