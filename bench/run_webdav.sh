#!/usr/bin/env bash
# The webdav remote against curl, both talking to the same nginx (DAV module with the dav-ext
# PROPFIND) on 127.0.0.1 and a free port, its settings in a temporary directory, stopped by its pid:
#   - read: `zorvex cat --discard dav:big.bin` against `curl -s -o /dev/null` of the file (SIZE, 1G);
#   - write: `zorvex copyto big.bin dav:up.bin` (a local file uploaded with one PUT) against
#     `curl -T big.bin`;
#   - listing: `zorvex lsjson dav:many` of a directory of FILES (10,000) files (one Depth 1
#     PROPFIND, no request per file) against curl fetching the same PROPFIND answer.
# ROUNDS (3) alternating rounds, best of each. Prints the rates or times and the ratios, and fails
# unless zorvex reaches MIN_RATIO (0.8) of curl's read and write rates and takes at most
# MAX_LIST (2.0) times curl's time for the listing. `bash scripts/deps.sh --bench` installs the peers.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE=${SIZE:-1G}
FILES=${FILES:-10000}
ROUNDS=${ROUNDS:-3}
MIN_RATIO=${MIN_RATIO:-0.8}
MAX_LIST=${MAX_LIST:-2.0}
MODULE=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so

for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/deps.sh --bench" >&2; exit 2; }
done
[ -f "$MODULE" ] || { echo "nginx's dav-ext module is missing: bash scripts/deps.sh --bench" >&2; exit 2; }

if [ -n "${ZORVEX:-}" ]; then
  Z=$(realpath "$ZORVEX")
else
  bench_build zorvex
  Z="$(pwd)/$BUILD_DIR/zorvex"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-bench-webdav-XXXXXX")
NPID=""
cleanup() {
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null || true
  [ -n "$NPID" ] && wait "$NPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www/many" "$WORK/tmp-body"
truncate -s "$SIZE" "$WORK/www/big.bin"
BYTES=$(stat -c %s "$WORK/www/big.bin")
cp "$WORK/www/big.bin" "$WORK/local.bin"
python3 - "$WORK/www/many" "$FILES" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, "file%05d.txt" % i), "wb") as f:
        f.write(b"x" * (i % 97))
PY
NPORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
load_module $MODULE;
daemon off;
user root;
worker_processes auto;
error_log $WORK/nginx-error.log;
pid $WORK/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp-body;
  proxy_temp_path $WORK/tmp-proxy;
  fastcgi_temp_path $WORK/tmp-fcgi;
  uwsgi_temp_path $WORK/tmp-uwsgi;
  scgi_temp_path $WORK/tmp-scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$NPORT;
    root $WORK/www;
    location / {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
    }
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NPID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NPORT/" && break; sleep 0.1; done

URL="http://127.0.0.1:$NPORT/"
printf '[dav]\ntype = webdav\nurl = %s\nvendor = other\n' "$URL" >"$WORK/zorvex.conf"
ZC=("$Z" --config "$WORK/zorvex.conf")

n=$("${ZC[@]}" lsjson dav:many | grep -c '"Path"')
[ "$n" -eq "$FILES" ] || { echo "lsjson listed $n of $FILES files" >&2; exit 1; }

best_rz="" best_rc="" best_wz="" best_wc="" best_lz="" best_lc=""
for _ in $(seq "$ROUNDS"); do
  t=$(wall_time /dev/null "${ZC[@]}" cat --discard dav:big.bin); faster "$t" "$best_rz" && best_rz=$t
  t=$(wall_time /dev/null curl -s -o /dev/null "${URL}big.bin"); faster "$t" "$best_rc" && best_rc=$t
  t=$(wall_time /dev/null "${ZC[@]}" copyto "$WORK/local.bin" dav:up-z.bin); faster "$t" "$best_wz" && best_wz=$t
  t=$(wall_time /dev/null curl -s -o /dev/null -T "$WORK/local.bin" "${URL}up-c.bin"); faster "$t" "$best_wc" && best_wc=$t
  curl -s -o /dev/null -X DELETE "${URL}up-z.bin"
  curl -s -o /dev/null -X DELETE "${URL}up-c.bin"
  t=$(wall_time /dev/null "${ZC[@]}" lsjson dav:many); faster "$t" "$best_lz" && best_lz=$t
  t=$(wall_time /dev/null curl -s -X PROPFIND -H "Depth: 1" "${URL}many/"); faster "$t" "$best_lc" && best_lc=$t
done

awk -v b="$BYTES" -v rz="$best_rz" -v rc="$best_rc" -v wz="$best_wz" -v wc="$best_wc" -v lz="$best_lz" -v lc="$best_lc" \
    -v min="$MIN_RATIO" -v maxl="$MAX_LIST" -v files="$FILES" 'BEGIN {
  m = 1048576
  printf "read:  zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", b / rz / m, b / rc / m, rc / rz
  printf "write: zorvex %.0f MiB/s, curl -T %.0f MiB/s, ratio %.2f\n", b / wz / m, b / wc / m, wc / wz
  printf "lsjson of %d files: zorvex %.3f s, curl PROPFIND %.3f s, ratio %.2f\n", files, lz, lc, lz / lc
  exit !(rc / rz >= min && wc / wz >= min && lz / lc <= maxl)
}'
