#!/usr/bin/env bash
# `zorvex serve http` over a local directory against nginx serving the same directory, in the same
# run, both on 127.0.0.1 and free ports (settings in a temporary directory; stopped by their pids):
#   1. one 4 GiB file fetched with curl (single stream), MiB/s; nginx with 4 workers and sendfile
#      off (its fastest single-stream setup here), zorvex with --no-checksum;
#   2. the 20,000-file tree of bench/lib.sh's make_small_files fetched with
#      `curl -Z --parallel-max 8` from a list of URLs, files per second;
#   3. wrk with CONNS (64) keep-alive connections on THREADS (4) threads for DURATION (10s) on a
#      4 KiB file, requests per second.
# Each measurement is taken ROUNDS (3) times alternating between the servers; the best counts.
# Prints the figures and the ratios zorvex/nginx against the goals (70%, 50%, 40%); exits 1 when a
# goal is missed and STRICT=1. ZORVEX=path uses a built program instead of building one.
# `bash scripts/deps.sh --bench` installs nginx, wrk and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
BIG_MIB=${BIG_MIB:-4096}

for tool in nginx curl wrk python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-http-XXXXXX")
NPID="" ZPID=""
cleanup() {
  for p in $NPID $ZPID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

mkdir -p "$WORK/www/tree"
make_small_files "$WORK/www/tree"
python3 - "$WORK/www/big.bin" "$BIG_MIB" <<'PY'
import random, sys
block = random.Random(4).randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(block[i % 7:] + block[:i % 7])
PY
head -c 4096 "$WORK/www/big.bin" >"$WORK/www/small.bin"
chmod -R a+rX "$WORK"

NPORT=$(free_port)
write_nginx_conf "$WORK" "$NPORT" "  sendfile off;"
sed -i 's/^worker_processes auto;/worker_processes 4;/' "$WORK/nginx.conf"
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NPID=$!
ZPORT=$(free_port)
"$Z" serve http "$WORK/www" --addr "127.0.0.1:$ZPORT" --no-checksum -q &
ZPID=$!
for port in "$NPORT" "$ZPORT"; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/small.bin" && break; sleep 0.1; done
done

(cd "$WORK/www/tree" && find . -type f | sed 's|^\./||' | sort) >"$WORK/files"
NFILES=$(wc -l <"$WORK/files")
for port in "$NPORT" "$ZPORT"; do
  awk -v u="http://127.0.0.1:$port/tree/" -v d="$WORK/dst-$port" \
    '{ printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", u, $0, d, $0 }' "$WORK/files" >"$WORK/curl-$port.list"
done

big() {  # MiB/s of one GET of the big file
  curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/big.bin" | awk '{ printf "%.0f", $1 / 1048576 }'
}
tree() {  # files per second of the whole tree; the copy is checked
  rm -rf "$WORK/dst-$1"
  local t
  t=$(wall_time /dev/null curl -s --no-progress-meter -Z --parallel-max 8 --create-dirs -K "$WORK/curl-$1.list")
  diff -r -q "$WORK/www/tree" "$WORK/dst-$1" >/dev/null || { echo "tree copy from port $1 differs" >&2; exit 1; }
  awk -v n="$NFILES" -v t="$t" 'BEGIN { printf "%.0f", n / t }'
}
rps() {
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1/small.bin")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "wrk reported errors for port $1: $out" >&2; exit 1; fi
  awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$out"
}
more() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a > b) }'; }

bn="" bz="" tn="" tz="" rn="" rz=""
for round in $(seq "$ROUNDS"); do
  v=$(big "$NPORT"); more "$v" "$bn" && bn=$v
  v=$(big "$ZPORT"); more "$v" "$bz" && bz=$v
  v=$(tree "$NPORT"); more "$v" "$tn" && tn=$v
  v=$(tree "$ZPORT"); more "$v" "$tz" && tz=$v
  v=$(rps "$NPORT"); more "$v" "$rn" && rn=$v
  v=$(rps "$ZPORT"); more "$v" "$rz" && rz=$v
  echo "round $round done" >&2
done

fail=0
report() {  # NAME UNIT NGINX ZORVEX GOAL
  local ratio
  ratio=$(awk -v a="$4" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
  local ok
  ok=$(awk -v r="$ratio" -v g="$5" 'BEGIN { print (r >= g) ? "ok" : "BELOW GOAL" }')
  printf '%-28s nginx %8s %-9s zorvex %8s %-9s ratio %s (goal %s) %s\n' "$1" "$3" "$2" "$4" "$2" "$ratio" "$5" "$ok"
  [ "$ok" = ok ] || fail=1
}
report "4 GiB GET (curl)" "MiB/s" "$bn" "$bz" 0.70
report "$NFILES files (curl -Z)" "files/s" "$tn" "$tz" 0.50
report "4 KiB file (wrk -c$CONNS)" "req/s" "$rn" "$rz" 0.40
[ "${STRICT:-0}" = 1 ] && [ "$fail" = 1 ] && exit 1
exit 0
