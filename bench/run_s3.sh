#!/usr/bin/env bash
# The s3 remote against curl --aws-sigv4, both talking to the same s3rver (npm, 3.7.1, installed by
# `bash scripts/deps.sh --bench` under ~/.cache/zorvex-npm) on 127.0.0.1 and a free port, started
# here and stopped by its pid:
#   - PUT of one SIZE (1G) file: `zorvex copyto` with upload_cutoff 5G (one presigned PUT) against
#     `curl -T`;
#   - GET of it: `zorvex cat --discard` against `curl -o /dev/null`;
#   - the same file as a multipart upload (upload_cutoff 200M, chunk_size 5M, upload_concurrency 4),
#     with the peak memory of the process (GNU time);
#   - `zorvex lsf -R` of a flat bucket of KEYS (10000) keys: the ListObjects requests it sent
#     (from --dump headers) and its time against curl fetching the same pages one after another.
# ROUNDS (3) rounds each; the best counts. Fails unless PUT and GET reach MIN_RATIO (0.8) of curl,
# the listing takes at most MAX_LIST_RATIO (1.5) of curl's time and sends KEYS/1000 requests.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE=${SIZE:-1G}
ROUNDS=${ROUNDS:-3}
KEYS=${KEYS:-10000}
MIN_RATIO=${MIN_RATIO:-0.8}
MAX_LIST_RATIO=${MAX_LIST_RATIO:-1.5}
S3RVER="${ZORVEX_NPM_DIR:-$HOME/.cache/zorvex-npm}/node_modules/.bin/s3rver"

[ -x "$S3RVER" ] || { echo "s3rver is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
for tool in curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done

if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-s3-XXXXXX")
SPID=""
cleanup() {
  [ -n "$SPID" ] && kill "$SPID" 2>/dev/null || true
  [ -n "$SPID" ] && wait "$SPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(free_port)
mkdir -p "$WORK/data" "$WORK/src"
"$S3RVER" -d "$WORK/data" -a 127.0.0.1 -p "$PORT" --silent >/dev/null 2>&1 &
SPID=$!
URL="http://127.0.0.1:$PORT"
for _ in $(seq 200); do curl -s -o /dev/null "$URL/" && break; sleep 0.1; done

head -c "$SIZE" /dev/urandom >"$WORK/src/big.bin" 2>/dev/null || truncate -s "$SIZE" "$WORK/src/big.bin"
BYTES=$(stat -c %s "$WORK/src/big.bin")
cat >"$WORK/zorvex.conf" <<CONF
[s3b]
type = s3
provider = Other
access_key_id = S3RVER
secret_access_key = S3RVER
endpoint = $URL
upload_cutoff = 5G

[s3m]
type = s3
provider = Other
access_key_id = S3RVER
secret_access_key = S3RVER
endpoint = $URL
CONF
ZC=("$Z" --config "$WORK/zorvex.conf")
CURL=(curl -s -f --aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
"${ZC[@]}" mkdir s3b:bench

best_zp="" best_cp="" best_zg="" best_cg="" best_zm="" peak_m=""
# Every round writes new names: a copy onto an object of the same size and time would be skipped.
for r in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "${ZC[@]}" copyto "$WORK/src/big.bin" "s3b:bench/z$r.bin")
  faster "$t" "$best_zp" && best_zp=$t
  t=$(wall_time /dev/null "${CURL[@]}" -T "$WORK/src/big.bin" "$URL/bench/c.bin")
  faster "$t" "$best_cp" && best_cp=$t
  t=$(wall_time /dev/null "${ZC[@]}" cat --discard "s3b:bench/z$r.bin")
  faster "$t" "$best_zg" && best_zg=$t
  t=$(wall_time /dev/null "${CURL[@]}" -o /dev/null "$URL/bench/c.bin")
  faster "$t" "$best_cg" && best_cg=$t
  t0=$(date +%s.%N)
  /usr/bin/time -f %M -o "$WORK/time.txt" "${ZC[@]}" copyto "$WORK/src/big.bin" "s3m:bench/m$r.bin"
  t1=$(date +%s.%N)
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  faster "$t" "$best_zm" && best_zm=$t
  m=$(cat "$WORK/time.txt")
  [[ -z $peak_m || $m -gt $peak_m ]] && peak_m=$m
done
rate() { awk -v b="$BYTES" -v t="$1" 'BEGIN { printf "%.0f", b / t / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
echo "PUT $SIZE: zorvex $(rate "$best_zp") MiB/s, curl $(rate "$best_cp") MiB/s, ratio $(ratio "$best_zp" "$best_cp")"
echo "GET $SIZE: zorvex $(rate "$best_zg") MiB/s, curl $(rate "$best_cg") MiB/s, ratio $(ratio "$best_zg" "$best_cg")"
echo "multipart PUT $SIZE (5M parts, 4 at once): zorvex $(rate "$best_zm") MiB/s, peak RSS $((peak_m / 1024)) MiB"

# A flat bucket of KEYS small keys.
python3 - "$WORK/flat" "$KEYS" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(n):
    with open(os.path.join(root, "key%05d" % i), "w") as f:
        f.write(str(i))
PY
"${ZC[@]}" copy --transfers 32 "$WORK/flat" s3b:flat
pages() {
  local marker="" n=0 body
  while :; do
    body=$("${CURL[@]}" "$URL/flat?max-keys=1000&prefix=&marker=$marker")
    n=$((n + 1))
    grep -q "<IsTruncated>true</IsTruncated>" <<<"$body" || break
    marker=$(grep -o "<Key>[^<]*</Key>" <<<"$body" | tail -1 | sed 's/<[^>]*>//g')
  done
  echo "$n"
}
best_zl="" best_cl=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "${ZC[@]}" lsf -R s3b:flat)
  faster "$t" "$best_zl" && best_zl=$t
  t=$(wall_time "$WORK/pages.txt" pages)
  faster "$t" "$best_cl" && best_cl=$t
done
"${ZC[@]}" lsf -R s3b:flat --dump headers -vv 2>"$WORK/dump.txt" >/dev/null
requests=$(grep -c "GET /flat?" "$WORK/dump.txt" || true)
echo "lsf -R of $KEYS keys: zorvex ${best_zl}s with $requests ListObjects requests, curl ${best_cl}s for $(cat "$WORK/pages.txt") pages, ratio $(ratio "$best_cl" "$best_zl")"

fail=0
awk -v a="$best_zp" -v b="$best_cp" -v m="$MIN_RATIO" 'BEGIN { exit !(b / a >= m) }' || { echo "PUT below $MIN_RATIO of curl" >&2; fail=1; }
awk -v a="$best_zg" -v b="$best_cg" -v m="$MIN_RATIO" 'BEGIN { exit !(b / a >= m) }' || { echo "GET below $MIN_RATIO of curl" >&2; fail=1; }
awk -v a="$best_zl" -v b="$best_cl" -v m="$MAX_LIST_RATIO" 'BEGIN { exit !(a / b <= m) }' || { echo "listing above $MAX_LIST_RATIO of curl" >&2; fail=1; }
[ "$requests" -eq $(((KEYS + 999) / 1000)) ] || { echo "listing sent $requests requests" >&2; fail=1; }
exit "$fail"
