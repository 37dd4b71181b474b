#!/usr/bin/env bash
# `zorvex serve http` over an s3 bucket (s3rver on 127.0.0.1 and a free port, started here and
# stopped by its pid): GET of one SIZE (1G) object with curl from a server whose reads are checked
# (the default: the digest of the bytes made beside the stream, compared with the object's ETag
# MD5 at the end) and from one with --no-checksum, ROUNDS (3) rounds alternating, best and median
# of each; goal: the checked GET takes at most MAX_RATIO (1.15) times the unchecked one. Every GET
# is compared with the source. Exits 1 when the goal is missed and STRICT=1. ZORVEX=path uses a
# built program instead of building one; s3rver comes from `bash scripts/deps.sh --bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE=${SIZE:-1G}
ROUNDS=${ROUNDS:-3}
MAX_RATIO=${MAX_RATIO:-1.15}
S3RVER="${ZORVEX_NPM_DIR:-$HOME/.cache/zorvex-npm}/node_modules/.bin/s3rver"
[ -x "$S3RVER" ] || { echo "s3rver is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
for tool in curl python3 cmp; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-s3-XXXXXX")
SPID="" ZPID="" ZCPID=""
cleanup() {
  for p in $ZPID $ZCPID $SPID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

PORT=$(free_port)
mkdir -p "$WORK/data" "$WORK/src"
"$S3RVER" -d "$WORK/data" -a 127.0.0.1 -p "$PORT" --silent >/dev/null 2>&1 &
SPID=$!
URL="http://127.0.0.1:$PORT"
for _ in $(seq 200); do curl -s -o /dev/null "$URL/" && break; sleep 0.1; done
head -c "$SIZE" /dev/urandom >"$WORK/src/big.bin"
cat >"$WORK/zorvex.conf" <<CONF
[s3b]
type = s3
provider = Other
access_key_id = S3RVER
secret_access_key = S3RVER
endpoint = $URL
upload_cutoff = 5G
CONF
ZC=("$Z" --config "$WORK/zorvex.conf")
"${ZC[@]}" mkdir s3b:bench
"${ZC[@]}" copyto "$WORK/src/big.bin" s3b:bench/big.bin

ZPORT=$(free_port) ZCPORT=$(free_port)
"${ZC[@]}" serve http s3b:bench --addr "127.0.0.1:$ZPORT" --no-checksum -q &
ZPID=$!
"${ZC[@]}" serve http s3b:bench --addr "127.0.0.1:$ZCPORT" -q &
ZCPID=$!
for p in "$ZPORT" "$ZCPORT"; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.1; done
done

get() {  # PORT: seconds of one GET, the copy compared with the source
  local t
  t=$(wall_time /dev/null curl -s -f -o "$WORK/got.bin" "http://127.0.0.1:$1/big.bin")
  cmp -s "$WORK/got.bin" "$WORK/src/big.bin" || { echo "the GET from port $1 differs" >&2; exit 1; }
  rm -f "$WORK/got.bin"
  echo "$t"
}
all_u="" all_c=""
for r in $(seq "$ROUNDS"); do
  all_u="$all_u $(get "$ZPORT")"
  all_c="$all_c $(get "$ZCPORT")"
  echo "round $r done" >&2
done
stat() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk -v w="$2" '{ v[NR] = $1 } END { print (w == "min") ? v[1] : v[int((NR + 1) / 2)] }'; }
bu=$(stat "$all_u" min) bc=$(stat "$all_c" min) mu=$(stat "$all_u" med) mc=$(stat "$all_c" med)
ratio=$(awk -v c="$bc" -v u="$bu" 'BEGIN { printf "%.2f", c / u }')
ok=$(awk -v r="$ratio" -v g="$MAX_RATIO" 'BEGIN { print (r <= g) ? "ok" : "ABOVE GOAL" }')
printf 'GET %s over s3, --no-checksum   best %7.3f s  median %7.3f s\n' "$SIZE" "$bu" "$mu"
printf 'GET %s over s3, checked         best %7.3f s  median %7.3f s\n' "$SIZE" "$bc" "$mc"
printf 'checked / --no-checksum         best %s  median %.2f (goal <= %s) %s\n' "$ratio" \
  "$(awk -v c="$mc" -v u="$mu" 'BEGIN { print c / u }')" "$MAX_RATIO" "$ok"
[ "${STRICT:-0}" = 1 ] && [ "$ok" != ok ] && exit 1
exit 0
