#!/usr/bin/env bash
# Reading one large file from an http remote against curl, from the same nginx:
#   - `zorvex cat --discard web:big.bin` through the http backend, and
#   - `curl -s -o /dev/null URL`,
# SIZE (1G) of zeros served by nginx on 127.0.0.1 and a free port (its settings in a temporary
# directory; stopped by its pid), ROUNDS (3) rounds alternating between the two; the best round of
# each counts. Prints both rates in MiB/s and the ratio, and fails unless zorvex reaches at least
# MIN_RATIO (0.8) of curl. `bash scripts/deps.sh --bench` installs nginx and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE=${SIZE:-1G}
ROUNDS=${ROUNDS:-3}
MIN_RATIO=${MIN_RATIO:-0.8}

for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done

if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-http-XXXXXX")
NPID=""
cleanup() {
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null || true
  [ -n "$NPID" ] && wait "$NPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"
truncate -s "$SIZE" "$WORK/www/big.bin"
chmod 644 "$WORK/www/big.bin"
BYTES=$(stat -c %s "$WORK/www/big.bin")
NPORT=$(free_port)
write_nginx_conf "$WORK" "$NPORT" "  autoindex on;"
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

URL="http://127.0.0.1:$NPORT/"
printf '[web]\ntype = http\nurl = %s\n' "$URL" >"$WORK/zorvex.conf"

best_z=""
best_c=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "$Z" --config "$WORK/zorvex.conf" cat --discard web:big.bin)
  faster "$t" "$best_z" && best_z=$t
  t=$(wall_time /dev/null curl -s -o /dev/null "${URL}big.bin")
  faster "$t" "$best_c" && best_c=$t
done

awk -v b="$BYTES" -v z="$best_z" -v c="$best_c" -v min="$MIN_RATIO" 'BEGIN {
  zr = b / z / 1048576; cr = b / c / 1048576
  printf "zorvex cat (http): %.0f MiB/s (%.3f s)\ncurl:              %.0f MiB/s (%.3f s)\nratio: %.2f\n", zr, z, cr, c, zr / cr
  exit !(zr / cr >= min)
}'
