#!/usr/bin/env bash
# `zorvex serve dlna` over a local directory, inside a network namespace of its own (the server
# announces itself on every interface that can multicast: nothing leaves the sandbox; needs root):
#   1. one BIG_MIB (1024) MiB media file streamed from /res with curl, against `serve http` of the
#      same program serving the same file in the same run (both with --no-checksum), MiB/s; the
#      goal is 90% of serve http's rate;
#   2. (on a second dlna server, with -vv) paging through a directory of NFILES (10,000) media files with RequestedCount 200, and the
#      same for half as many files: seconds, and the ratio (linear time: about 2); the server's log
#      counts how often the directory was read again within --dir-cache-time (goal: never).
# Each measurement is taken ROUNDS (3) times; the best counts. ZORVEX=path uses a built program
# instead of building one. STRICT=1 exits 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

if [ -z "${ZORVEX_BENCH_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for a network namespace" >&2; exit 2; }
  if [ -n "${ZORVEX:-}" ]; then
    ZORVEX=$(realpath "$ZORVEX")
  else
    bench_build zorvex
    ZORVEX="$(pwd)/${BUILD_DIR:-build-bench}/zorvex"
  fi
  export ZORVEX ZORVEX_BENCH_NETNS=1
  exec unshare --net bash "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1

ROUNDS=${ROUNDS:-3}
BIG_MIB=${BIG_MIB:-1024}
NFILES=${NFILES:-10000}
Z=$ZORVEX
for tool in curl python3; do command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }; done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-serve-dlna-XXXXXX")
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"

mkdir -p "$WORK/media/many" "$WORK/media/half"
python3 - "$WORK/media/big.mkv" "$BIG_MIB" "$WORK/media" "$NFILES" <<'PY'
import os, random, sys
block = random.Random(4).randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(block[i % 7:] + block[:i % 7])
n = int(sys.argv[4])
for d, count in (("many", n), ("half", n // 2)):
    for i in range(count):
        with open(os.path.join(sys.argv[3], d, "track%05d.mp3" % i), "wb") as f:
            f.write(b"x" * 100)
PY

start() {  # PORT ARGS...: starts a server, waits for it
  local port=$1
  shift
  "$Z" "$@" --addr "127.0.0.1:$port" --no-checksum &
  PIDS="$PIDS $!"
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return; sleep 0.1; done
  echo "server on $port did not start" >&2
  exit 1
}
start 7880 serve http "$WORK/media" -q
start 7879 serve dlna "$WORK/media" -q
# Paging has a server of its own whose debug log shows every re-read of a directory (the debug log
# of reads would slow the streaming one).
start 7881 serve dlna "$WORK/media" --dir-cache-time 1h --name paging -vv 2>"$WORK/dlna.log"

rate() {  # URL: MiB/s of one GET
  curl -s -o /dev/null -w '%{speed_download}' "$1" | awk '{ printf "%.0f", $1 / 1048576 }'
}
page() {  # ID START: one Browse of 200 children
  curl -s -H 'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"' --data \
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>$1</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>$2</StartingIndex><RequestedCount>200</RequestedCount></u:Browse></s:Body></s:Envelope>" \
    http://127.0.0.1:7881/ctl
}
paging() {  # ID COUNT: seconds to page through the directory; checks the pages add up
  local t0 t1 got=0 i
  t0=$(date +%s.%N)
  for ((i = 0; i < $2; i += 200)); do
    n=$(page "$1" "$i" | grep -o '<NumberReturned>[0-9]*' | tr -dc 0-9)
    got=$((got + n))
  done
  t1=$(date +%s.%N)
  [ "$got" = "$2" ] || { echo "paging $1 returned $got of $2 entries" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
more() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a > b) }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }

bh="" bd="" pm="" ph=""
for round in $(seq "$ROUNDS"); do
  # Alternating which server goes first evens out what the page cache and the machine's load do.
  if ((round % 2)); then
    v=$(rate "http://127.0.0.1:7880/big.mkv"); more "$v" "$bh" && bh=$v
    v=$(rate "http://127.0.0.1:7879/res?path=%2Fbig.mkv"); more "$v" "$bd" && bd=$v
  else
    v=$(rate "http://127.0.0.1:7879/res?path=%2Fbig.mkv"); more "$v" "$bd" && bd=$v
    v=$(rate "http://127.0.0.1:7880/big.mkv"); more "$v" "$bh" && bh=$v
  fi
  v=$(paging %2Fmany "$NFILES"); less "$v" "$pm" && pm=$v
  v=$(paging %2Fhalf $((NFILES / 2))); less "$v" "$ph" && ph=$v
  echo "round $round done" >&2
done
rereads=$(grep -c "Re-reading directory" "$WORK/dlna.log" || true)

fail=0
ratio=$(awk -v a="$bd" -v b="$bh" 'BEGIN { printf "%.2f", a / b }')
ok=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.90) ? "ok" : "BELOW GOAL" }')
printf '%-40s serve http %6s MiB/s  serve dlna %6s MiB/s  ratio %s (goal 0.90) %s\n' "$BIG_MIB MiB from /res (curl)" "$bh" "$bd" "$ratio" "$ok"
[ "$ok" = ok ] || fail=1
lin=$(awk -v a="$pm" -v b="$ph" 'BEGIN { printf "%.2f", a / b }')
ok=$(awk -v r="$lin" 'BEGIN { print (r <= 3.0) ? "ok" : "BELOW GOAL" }')
printf '%-40s %s s for %d entries, %s s for %d: ratio %s (linear: ~2, goal <= 3) %s\n' "paging by 200" "$pm" "$NFILES" "$ph" $((NFILES / 2)) "$lin" "$ok"
[ "$ok" = ok ] || fail=1
printf '%-40s %s (goal 0)\n' "directory re-read within dir-cache-time" "$rereads"
[ "$rereads" = 0 ] || fail=1
[ "${STRICT:-0}" = 1 ] && [ "$fail" = 1 ] && exit 1
exit 0
