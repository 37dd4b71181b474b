#!/usr/bin/env bash
# Compares the download throughput of one 1 GiB file served by our HTTP server and by nginx, with
# curl on 127.0.0.1; with SMALL_KIB set (e.g. SMALL_KIB=4), instead the requests per second that 64
# keep-alive clients (wrk, 4 threads, 10 s) get for a file of that size from each. Builds an optimised binary in build-bench/. Installs Debian's nginx when it is
# missing (for this benchmark only; the project does not depend on it).
#   bench/httpserver/compare_nginx.sh [RUNS] [SIZE_MIB]
set -euo pipefail
RUNS=${1:-5}
SIZE_MIB=${2:-1024}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build-bench

if ! command -v nginx >/dev/null; then
  apt-get install -y -qq --no-install-recommends nginx >/dev/null
fi
cd "$ROOT"
. bench/lib.sh
BUILD_DIR=$BUILD bench_build httpserver_serve_file

WORK=$(mktemp -d)
OURS_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"
if [ -n "${SMALL_KIB:-}" ]; then
  dd if=/dev/urandom of="$WORK/www/file" bs=1K count="$SMALL_KIB" status=none
else
  dd if=/dev/urandom of="$WORK/www/file" bs=1M count="$SIZE_MIB" status=none
fi
chmod 644 "$WORK/www/file"
cat "$WORK/www/file" >/dev/null  # into the page cache for both servers


# Ours: the address comes back on stdout; stdin is kept open by a fifo.
mkfifo "$WORK/ours.in"
"$BUILD/bench/httpserver/httpserver_serve_file" 127.0.0.1:0 "$WORK/www/file" <"$WORK/ours.in" >"$WORK/ours.addr" &
OURS_PID=$!
exec 3>"$WORK/ours.in"
for _ in $(seq 50); do [ -s "$WORK/ours.addr" ] && break; sleep 0.1; done
OURS=$(head -1 "$WORK/ours.addr")

PORT=$(free_port)
# No per-call cap on sendfile (the default 2m only adds system calls to a single download).
write_nginx_conf "$WORK" "$PORT" "  sendfile on;
  sendfile_max_chunk 0;
  tcp_nopush on;"
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/file" -r 0-0 && break; sleep 0.1; done
NGINX=127.0.0.1:$PORT

# Best of RUNS single-stream downloads, in MiB/s.
measure() {
  local best=0
  for _ in $(seq "$RUNS"); do
    local bps
    bps=$(curl -s -o /dev/null -w '%{speed_download}' "http://$1/file")
    best=$(python3 -c "print(max($best, $bps / 1048576))")
  done
  echo "$best"
}
# Four downloads at once, in MiB/s together.
measure_parallel() {
  local start end pids=()
  start=$(date +%s.%N)
  for _ in 1 2 3 4; do
    curl -s -o /dev/null "http://$1/file" &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$(date +%s.%N)
  python3 -c "print(4 * $SIZE_MIB / ($end - $start))"
}

if [ -n "${SMALL_KIB:-}" ]; then
  rps() { wrk -t4 -c64 -d10s "http://$1/file" | awk '/Requests\/sec/ {print $2}'; }
  ours=$(rps "$OURS")
  theirs=$(rps "$NGINX")
  python3 - "$SMALL_KIB" "$ours" "$theirs" <<'PY'
import sys
size, a, b = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
print(f"file {size} KiB, 64 keep-alive clients for 10 s")
print(f"ours {a:10.0f} req/s   nginx {b:10.0f} req/s   ratio {a / b:.2f}")
PY
  exec 3>&-
  exit 0
fi
ours=$(measure "$OURS")
theirs=$(measure "$NGINX")
upload=0
for _ in $(seq "$RUNS"); do
  bps=$(curl -s -o /dev/null -T "$WORK/www/file" -H 'Expect:' -w '%{speed_upload}' "http://$OURS/up")
  upload=$(python3 -c "print(max($upload, $bps / 1048576))")
done
ours4=$(measure_parallel "$OURS")
theirs4=$(measure_parallel "$NGINX")
python3 - "$SIZE_MIB" "$RUNS" "$ours" "$theirs" "$ours4" "$theirs4" "$upload" <<'PY'
import sys
size, runs, a, b, a4, b4, up = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
print(f"file {size} MiB, best of {runs} single downloads and one round of 4 parallel downloads")
print(f"single:   ours {a:8.0f} MiB/s   nginx {b:8.0f} MiB/s   ratio {a / b:.2f}")
print(f"parallel: ours {a4:8.0f} MiB/s   nginx {b4:8.0f} MiB/s   ratio {a4 / b4:.2f}")
print(f"upload:   ours {up:8.0f} MiB/s   (PUT with Content-Length, body read and dropped; no nginx figure)")
PY
exec 3>&-
