#!/usr/bin/env bash
# Requests per second of the remote-control server against nginx, under the same load:
#   - `zorvex rcd` answering POST rc/noop (a JSON body, JSON reply), and
#   - nginx serving a static 100-byte file,
# each driven by wrk with CONNS (64) concurrent keep-alive connections on THREADS (4) threads for
# DURATION (5s), ROUNDS (4) rounds alternating between the two; the best round of each counts.
# Prints both rates and the ratio, and fails unless zorvex reaches at least 50% of nginx.
#
# Both servers listen on 127.0.0.1 and a free port, with their own settings in a temporary
# directory, and are stopped by their pids. nginx and wrk are benchmark tools, not dependencies:
# `bash scripts/deps.sh --bench` installs them.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-4}

for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done

# ZORVEX=path runs that binary instead of building one (to compare two builds in turn).
if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-rc-XXXXXX")
ZPID=""
NPID=""
cleanup() {
  [ -n "$ZPID" ] && kill "$ZPID" 2>/dev/null || true
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null || true
  [ -n "$ZPID" ] && wait "$ZPID" 2>/dev/null || true
  [ -n "$NPID" ] && wait "$NPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT


# ---- nginx with a configuration of its own ----
mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"
head -c 100 /dev/zero | tr '\0' 'x' >"$WORK/www/file"
chmod 644 "$WORK/www/file"
NPORT=$(free_port)
write_nginx_conf "$WORK" "$NPORT" "  keepalive_requests 1000000;"
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NPID=$!

# ---- zorvex rcd ----
ZPORT=$(free_port)
XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  "$Z" rcd --rc-addr "127.0.0.1:$ZPORT" </dev/null >"$WORK/rcd.out" 2>"$WORK/rcd.err" &
ZPID=$!

for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$NPORT/file" &&
    curl -sf -o /dev/null -X POST "http://127.0.0.1:$ZPORT/rc/noop" && break
  sleep 0.1
done
[ "$(curl -s "http://127.0.0.1:$NPORT/file" | wc -c)" -eq 100 ] || { echo "nginx did not start" >&2; exit 1; }
reply=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"a":1}' "http://127.0.0.1:$ZPORT/rc/noop")
[ "$reply" = $'{\n\t"a": 1\n}' ] || { echo "rcd did not answer rc/noop: $reply" >&2; cat "$WORK/rcd.err" >&2; exit 1; }

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"a":1}'
wrk.headers["Content-Type"] = "application/json"
LUA

# rate URL [SCRIPT]: requests per second of one wrk run (fails on socket errors or bad statuses).
rate() {
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" ${2:+-s "$2"} "$1")
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    echo "wrk reported errors for $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out"
}

best_n=0
best_z=0
for round in $(seq "$ROUNDS"); do
  n=$(rate "http://127.0.0.1:$NPORT/file")
  z=$(rate "http://127.0.0.1:$ZPORT/rc/noop" "$WORK/post.lua")
  printf "   round %d: nginx %8d req/s   zorvex rc/noop %8d req/s\n" "$round" "$n" "$z" >&2
  [ "$n" -gt "$best_n" ] && best_n=$n
  [ "$z" -gt "$best_z" ] && best_z=$z
done

awk -v n="$best_n" -v z="$best_z" -v c="$CONNS" 'BEGIN {
  printf "\n%d keep-alive connections, best round of each\n", c
  printf "%-32s %10d req/s\n", "nginx, static 100-byte file", n
  printf "%-32s %10d req/s\n", "zorvex rcd, POST rc/noop", z
  printf "%-32s %10.2f\n", "ratio zorvex / nginx", z / n
  ok = z >= 0.5 * n
  print (ok ? "goal met: rc/noop >= 50% of nginx" : "GOAL MISSED: rc/noop >= 50% of nginx")
  exit !ok
}'
