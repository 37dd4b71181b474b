#!/usr/bin/env bash
# `zorvex serve http` over a local directory against nginx serving the same directory, in the same
# run, both on 127.0.0.1 and free ports (settings in a temporary directory; stopped by their pids):
#   1. one 4 GiB file fetched with curl (single stream), MiB/s; nginx with 4 workers and sendfile
#      off (its fastest single-stream setup here), zorvex with --no-checksum, and a second zorvex
#      server with the read checked (the default; goal 80% of nginx);
#   2. the 20,000-file tree of bench/lib.sh's make_small_files fetched with
#      `curl -Z --parallel-max 8` from a list of URLs, files per second;
#   3. wrk with CONNS (64) keep-alive connections on THREADS (4) threads for DURATION (10s) on a
#      4 KiB file, requests per second;
#   4. the same on SMALL_FILES (1,000) different 4 KiB files, each connection going through them in
#      turn (the page cache must keep them: goal 50%).
# Each measurement is taken ROUNDS (3) times alternating between the servers; the best counts, and
# the min and median of each side are printed beside it. CASES ("big tree small many") chooses the
# measurements. Prints the figures and the ratios zorvex/nginx against the goals (70%, 50%, 40%,
# 50%); exits 1 when a goal is missed and STRICT=1. ZORVEX=path uses a built program instead of
# building one.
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
SMALL_FILES=${SMALL_FILES:-1000}
CASES=${CASES:-big tree small many}
has_case() { [[ " $CASES " == *" $1 "* ]]; }

tools="nginx curl python3"
# wrk only drives the small-file cases.
if has_case small || has_case many; then tools="$tools wrk"; fi
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-http-XXXXXX")
NPID="" ZPID="" ZCPID=""
cleanup() {
  for p in $NPID $ZPID $ZCPID; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

mkdir -p "$WORK/www/tree" "$WORK/www/small"
has_case tree && make_small_files "$WORK/www/tree"
has_case big || BIG_MIB=1
python3 - "$WORK/www/big.bin" "$BIG_MIB" <<'PY'
import random, sys
block = random.Random(4).randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(block[i % 7:] + block[:i % 7])
PY
head -c 4096 "$WORK/www/big.bin" >"$WORK/www/small.bin"
python3 - "$WORK/www/small" "$SMALL_FILES" "$WORK/many.lua" <<'PY'
import os, random, sys
d, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(4096)
for i in range(n):
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(rnd.randbytes(4096))
with open(sys.argv[3], "w") as f:
    f.write("""local n = %d
local i = 0
init = function(args) i = math.random(0, n - 1) end
request = function()
  i = (i + 1) %% n
  return wrk.format("GET", string.format("/small/f%%05d.bin", i))
end
""" % n)
PY
chmod -R a+rX "$WORK"

NPORT=$(free_port)
write_nginx_conf "$WORK" "$NPORT" "  sendfile off;"
sed -i 's/^worker_processes auto;/worker_processes 4;/' "$WORK/nginx.conf"
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NPID=$!
ZPORT=$(free_port)
"$Z" serve http "$WORK/www" --addr "127.0.0.1:$ZPORT" --no-checksum -q &
ZPID=$!
ZCPORT=$(free_port)
"$Z" serve http "$WORK/www" --addr "127.0.0.1:$ZCPORT" -q &
ZCPID=$!
for port in "$NPORT" "$ZPORT" "$ZCPORT"; do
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
rps() {  # PORT [wrk script]
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" ${2:+-s "$2"} "http://127.0.0.1:$1/small.bin")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "wrk reported errors for port $1: $out" >&2; exit 1; fi
  awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$out"
}
# Every figure of a case and side, one per line, in $WORK/fig-CASE-SIDE.
measure() {  # CASE SIDE COMMAND...
  local c=$1 side=$2
  shift 2
  "$@" >>"$WORK/fig-$c-$side"
  echo >>"$WORK/fig-$c-$side"
}
best() { sort -n "$WORK/fig-$1-$2" | tail -1; }
stats() { sort -n "$WORK/fig-$1-$2" | awk '{ v[NR] = $1 } END { printf "min %s median %s", v[1], v[int((NR + 1) / 2)] }'; }

for round in $(seq "$ROUNDS"); do
  if has_case big; then measure big n big "$NPORT"; measure big z big "$ZPORT"; measure big c big "$ZCPORT"; fi
  if has_case tree; then measure tree n tree "$NPORT"; measure tree z tree "$ZPORT"; fi
  if has_case small; then measure small n rps "$NPORT"; measure small z rps "$ZPORT"; fi
  if has_case many; then measure many n rps "$NPORT" "$WORK/many.lua"; measure many z rps "$ZPORT" "$WORK/many.lua"; fi
  echo "round $round done" >&2
done

fail=0
report() {  # NAME UNIT CASE GOAL [SIDE: z, or c for the checked server]
  has_case "$3" || return 0
  local n z ratio ok side=${5:-z}
  n=$(best "$3" n) z=$(best "$3" "$side")
  ratio=$(awk -v a="$z" -v b="$n" 'BEGIN { printf "%.2f", a / b }')
  ok=$(awk -v r="$ratio" -v g="$4" 'BEGIN { print (r >= g) ? "ok" : "BELOW GOAL" }')
  printf '%-28s nginx %8s %-9s zorvex %8s %-9s ratio %s (goal %s) %s\n' "$1" "$n" "$2" "$z" "$2" "$ratio" "$4" "$ok"
  printf '%-28s nginx %s; zorvex %s; ratio of mins %s, of medians %s\n' "" "$(stats "$3" n)" "$(stats "$3" "$side")" \
    "$(paste <(stats "$3" n) <(stats "$3" "$side") | awk '{ printf "%.2f", $6 / $2 }')" \
    "$(paste <(stats "$3" n) <(stats "$3" "$side") | awk '{ printf "%.2f", $8 / $4 }')"
  [ "$ok" = ok ] || fail=1
}
report "$BIG_MIB MiB GET (curl)" "MiB/s" big 0.90
report "$BIG_MIB MiB GET, checked" "MiB/s" big 0.90 c
report "$NFILES files (curl -Z)" "files/s" tree 0.50
report "4 KiB file (wrk -c$CONNS)" "req/s" small 0.40
report "$SMALL_FILES 4 KiB files (wrk)" "req/s" many 0.50
[ "${STRICT:-0}" = 1 ] && [ "$fail" = 1 ] && exit 1
exit 0
